#pragma once
// The JSON form of the developer dumps: the register block (whole or one group) and the card's seven
// descriptor tables (all of them, or one alone as a bare array). A register's raw bytes are written as
// padded base64; every other member as its number.
//
// Write the dumps through this header's functions: the base64 form of a register's bytes is declared
// here, and a writer that does not see it would put the raw bytes into a JSON string instead.

#include "service/api/base64.hpp"
#include "service/api/json/model.hpp"
#include "service/device/register_dump_records.hpp"
#include "service/memory/bar_mapping.hpp"
#include "service/api/responses.hpp"

#include <string>

template <>
struct vq::json::MemberWriter<&vq::RegisterStateDump::value> {
    static void write(std::string& out, const std::string& bytes) {
        out += '"';
        vq::append_base64(out, bytes);
        out += '"';
    }
};

namespace vq {

JsonReturnable to_json(const RegistersDump& dump);
JsonReturnable to_json(const RegisterGroupDump& group);

// About a megabyte of text, written straight from the record into one string.
JsonReturnable to_json(const BarMapping::BarDump& dump);

// The table of one region alone, with all its entries; UnknownRegionError for a value outside the
// enumeration.
JsonReturnable to_json(const BarMapping::BarDump& dump, BarMapping::DeviceMemoryRegion region);

}  // namespace vq
