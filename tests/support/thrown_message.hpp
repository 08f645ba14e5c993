#pragma once
// The message of the error of type E that a call throws; a failure of the test when it throws none.

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vq::testing {

template <class E>
std::string thrown_message(const std::function<void()>& call) {
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

}  // namespace vq::testing
