#pragma once
// A listening socket, TCP or Unix, that hands each accepted connection to a new session on the least
// loaded serving loop, as long as the connection limit has room; past it, connections are closed.

#include "service/web/serving_threads.hpp"
#include "service/web/session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace vq::web {

class Listener {
public:
    virtual ~Listener() = default;

    // Accepts connections until closed; the context must outlive the listener.
    virtual void start(const SessionContext& context) = 0;
    virtual void close() = 0;

    // The bound TCP port (useful after binding port 0); 0 on a Unix socket.
    virtual std::uint16_t port() const = 0;
    // "127.0.0.1:8080", "[::1]:8080" or "unix:/run/x.sock", for log lines.
    virtual const std::string& description() const = 0;
};

// Accepting runs on `accept_context`, sessions on the serving loops. On failure, the error text.
std::expected<std::unique_ptr<Listener>, std::string> listen_tcp(boost::asio::io_context& accept_context,
                                                                 ServingThreads& threads,
                                                                 const boost::asio::ip::tcp::endpoint& endpoint);
// Binds the path as it is: an existing file there makes it fail, and the caller decides what to do
// with stale sockets beforehand.
std::expected<std::unique_ptr<Listener>, std::string> listen_unix(boost::asio::io_context& accept_context,
                                                                  ServingThreads& threads,
                                                                  const std::filesystem::path& path);

}  // namespace vq::web
