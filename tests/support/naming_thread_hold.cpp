#include "tests/support/naming_thread_hold.hpp"

#include "service/base/trace_naming.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace vq::testing {
namespace {

// Only ends a hold that a test forgot, or a wait for a naming thread that never comes to the hold.
constexpr auto hang_guard = std::chrono::minutes(2);

}  // namespace

NamingThreadHold::NamingThreadHold() {
    // Shared with the function handed in, which outlives a hold whose wait failed.
    const auto holds = std::make_shared<std::promise<void>>();
    std::future<void> held = holds->get_future();
    name_in_background(boost::stacktrace::stacktrace(),
                       [holds, until = released.get_future().share()](const std::string&) {
                           holds->set_value();
                           until.wait_for(hang_guard);
                       });
    EXPECT_EQ(held.wait_for(hang_guard), std::future_status::ready) << "the naming thread did not come to the hold";
}

NamingThreadHold::~NamingThreadHold() { release(); }

void NamingThreadHold::release() {
    if (!holding) return;
    holding = false;
    released.set_value();
}

}  // namespace vq::testing
