#pragma once

#include <boost/describe/class.hpp>

#include <string>

namespace vq {

// One QSFP module's status as the health interface reports it.
struct QsfpStatus {
    std::string module_name;  // vendor name, all 16 characters, fill kept
    std::string serial;       // vendor serial number, all 16 characters, fill kept
    float temperature = 0;    // degrees Celsius
    // The module's raw count (units of 100 uV) divided by 100: a 3.3 V supply reads 330.0. Clients of
    // the health interface read this scale, so it stays.
    float voltage = 0;
    std::string base_address;  // left empty
    std::string identifier;    // left empty
};
BOOST_DESCRIBE_STRUCT(QsfpStatus, (), (module_name, serial, temperature, voltage, base_address, identifier))

}  // namespace vq
