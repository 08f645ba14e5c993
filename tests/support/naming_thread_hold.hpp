#pragma once
// A test's hold on the thread that names stack traces (service/base/trace_naming.hpp): it names a trace
// of the hold's own and stays in handing it on until released, so that the traces given meanwhile wait,
// however fast or slow the machine runs.

#include <future>

namespace vq::testing {

class NamingThreadHold {
public:
    // Returns once the naming thread holds; a failure of the test when it does not come to it.
    NamingThreadHold();
    NamingThreadHold(const NamingThreadHold&) = delete;
    NamingThreadHold& operator=(const NamingThreadHold&) = delete;
    // Releases.
    ~NamingThreadHold();

    // The naming thread goes on to the traces that wait.
    void release();

private:
    std::promise<void> released;
    bool holding = true;
};

}  // namespace vq::testing
