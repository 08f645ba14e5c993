#pragma once
// Whether a request's header frames its body in a way this server reads for certain. A body is framed
// by Content-Length or by the one transfer coding "chunked"; anything else (another coding, which this
// server cannot decode, a list that does not end in "chunked", or both fields at once) leaves the end
// of the body in doubt, so that what the client meant as body could be read as the next request. So
// does any Transfer-Encoding in an HTTP/1.0 request (RFC 9112 section 6.1): HTTP/1.0 has no transfer
// codings, and a sender or an intermediary of that version may not have framed the body by it.

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include <optional>
#include <string>

namespace vq::web {

// Why the framing cannot be trusted, or nothing when it can.
std::optional<std::string> framing_fault(const boost::beast::http::request_header<>& header);

}  // namespace vq::web
