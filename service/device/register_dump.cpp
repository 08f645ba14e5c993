/*
 * Turns the register map, which exists only as lists of types, into run-time records. Each walk
 * expands at compile time over a list, and dump_register does the actual reads for one register
 * type. The full dump goes through the single-group function for every group, so both give records
 * of the same form and order.
 */
#include "service/device/register_dump.hpp"

#include <boost/mp11/algorithm.hpp>

#include <stdexcept>
#include <type_traits>

namespace vq::device {
namespace {

namespace mp = boost::mp11;

// Dump readers take gt and mng at base 0; their records carry absolute offsets all the same.
template <class Group>
constexpr std::uint64_t reported_base() {
    if constexpr (std::is_same_v<Group, registers::gt::Group> || std::is_same_v<Group, registers::mng::Group>) {
        return 0;
    } else {
        return Group::start;
    }
}

template <class Group>
void dump_group_registers(const registers::Accessor& registers, RegisterGroupDump& dump) {
    dump.base_address = reported_base<Group>();
    // mp_for_each creates a value of each list element; the mp_identity wrapper means that only an
    // empty tag is created, never a register type itself.
    mp::mp_for_each<mp::mp_transform<mp::mp_identity, typename Group::registers>>([&](auto identity) {
        using R = typename decltype(identity)::type;
        for (RegisterStateDump& record : dump_register<R>(registers)) {
            dump.registers.push_back(std::move(record));
        }
    });
}

}  // namespace

std::string to_register_bytes(const std::vector<std::uint32_t>& words) {
    std::string bytes;
    bytes.reserve(words.size() * registers::word_bytes);
    for (const std::uint32_t word : words) {
        // Shifting makes the result independent of the host's byte order: 0x11223344 gives the
        // bytes 44, 33, 22, 11.
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<char>((word >> shift) & 0xFFu));
        }
    }
    return bytes;
}

RegisterGroupDump dump_register_group(const registers::Accessor& registers, std::string_view group) {
    RegisterGroupDump dump{std::string(group), 0, {}};
    bool known = false;
    // The name is known only at run time, so each group type is compared in turn. The walk cannot
    // be broken off; `known` makes the remaining steps do nothing after the first match.
    mp::mp_for_each<mp::mp_transform<mp::mp_identity, registers::Groups>>([&](auto identity) {
        using Group = typename decltype(identity)::type;
        if (!known && group == Group::name) {
            known = true;
            dump_group_registers<Group>(registers, dump);
        }
    });
    if (!known) {
        throw std::runtime_error("Unknown register group: " + std::string(group));
    }
    return dump;
}

RegistersDump dump_register_block(const registers::Accessor& registers) {
    RegistersDump dump{registers::block_bar_offset, registers::block_size, {}};
    mp::mp_for_each<mp::mp_transform<mp::mp_identity, registers::Groups>>([&](auto identity) {
        using Group = typename decltype(identity)::type;
        // The name comes from the same list that the lookup searches, so the unknown-group error
        // cannot arise here.
        dump.groups.push_back(dump_register_group(registers, Group::name));
    });
    return dump;
}

}  // namespace vq::device
