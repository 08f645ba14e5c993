#pragma once
// Names stack traces on a thread of its own, so that whoever has a trace to log (an error answer) goes
// on at once instead of waiting for its names. The traces are named one after the other, in the order
// given, and each text is handed to the function that came with its trace, on that thread.

#include <boost/stacktrace/stacktrace.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace vq {

// Traces waiting to be named, at most: beyond, a burst of errors would hold their traces in memory
// for as long as it lasts.
inline constexpr std::size_t most_traces_waiting = 64;

// Returns at once. `then` gets the trace's text (vq::to_string), or, when `most_traces_waiting` traces
// wait already, a note that it was left out, at once and on the caller's thread. What `then` throws is
// dropped.
void name_in_background(boost::stacktrace::stacktrace trace, std::function<void(const std::string&)> then);

// Waits until every trace given so far has been named and handed on, for at most `timeout`; false when
// some is still on its way then. Before a first trace is given it returns at once, and starts no thread.
bool wait_for_named_traces(std::chrono::milliseconds timeout);

}  // namespace vq
