#pragma once
// Why a request got no answer from the service, in the words the application is given: the socket,
// the cause, and where the cause has one, what to do about it.

#include "client/detail/deadline_http_client.hpp"
#include "client/detail/request_limits.hpp"

#include <chrono>
#include <string>

namespace vq::stream::detail {

// For a request whose last attempt ended as `attempt` says.
std::string no_answer_message(const Attempt& attempt, const std::string& socket, const RequestLimits& limits);

// For a request that the service closed without answering, each time it went, until its limit ran out.
std::string kept_closing_message(const std::string& socket, std::chrono::milliseconds whole);

}  // namespace vq::stream::detail
