#pragma once
// One connection: reads requests one after the other (keep-alive), each with the body limit of the
// route it goes to, a deadline for the whole body and a least rate for it past its first part, answers
// "Expect: 100-continue", runs the handler through the dispatcher and writes the answer. A request that
// cannot be read, or whose framing leaves the end of its body in doubt, gets its 4xx answer, one whose
// body does not fit the server's memory for bodies a 503; either way the connection closes. When its
// serving loop winds down (a stop), a connection that waits for a request ends at once, and one whose
// request is in its handler sends the answer and then ends, as soon as the client has taken it.

#include "service/web/answer_tally.hpp"
#include "service/web/body_memory.hpp"
#include "service/web/connection_limit.hpp"
#include "service/web/dispatcher.hpp"
#include "service/web/serving_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <cstddef>
#include <string>

namespace vq::web {

struct SessionContext {
    const Dispatcher& dispatcher;
    ConnectionLimit& connections;                           // the listener takes a slot for each session
    BodyMemory& body_memory;                                // shared by the bodies of every session
    AnswerTally& answers;                                   // what every session is answering
    std::size_t body_limit;                                 // for routes without a limit of their own
    std::size_t header_limit;                               // request line and headers together
    std::chrono::steady_clock::duration idle_timeout;       // waiting for the client, never for a handler
    std::chrono::steady_clock::duration body_idle_timeout;  // waiting for more of a body
    std::chrono::steady_clock::duration transfer_timeout;   // for a body: this plus its size at the rate,
    std::size_t transfer_rate;                              // in bytes per second; answers alike
    std::size_t min_transfer_rate;                          // a body's least rate, kept within the transfer timeout
    std::chrono::steady_clock::duration linger_time;        // after the last answer, at most
};

// A connection's socket, bound to its serving loop's io_context.
template <class Protocol>
using SessionSocket =
    typename Protocol::socket::template rebind_executor<boost::asio::io_context::executor_type>::other;

// "127.0.0.1:8080" or "[::1]:8080".
std::string to_string(const boost::asio::ip::tcp::endpoint& endpoint);

// The socket must belong to the loop's io_context; the session runs there and only there. The context
// must outlive the session; the session holds the slot until the connection ends.
void start_session(SessionSocket<boost::asio::ip::tcp> socket, const boost::asio::ip::tcp::endpoint& peer,
                   const SessionContext& context, ServingLoop& loop, ConnectionLimit::Slot slot);
// Records the connecting process's credentials in every request of the connection.
void start_session(SessionSocket<boost::asio::local::stream_protocol> socket,
                   const boost::asio::local::stream_protocol::endpoint& peer, const SessionContext& context,
                   ServingLoop& loop, ConnectionLimit::Slot slot);

}  // namespace vq::web
