#pragma once
// The member table of the shared pin record, for the service's JSON codec. Kept apart from the record,
// which the client libraries install without Boost.

#include "service/hal/physical_entry.hpp"

#include <boost/describe/class.hpp>

BOOST_DESCRIBE_STRUCT(PhysicalEntry, (), (physical_address, length))
