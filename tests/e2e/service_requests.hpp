#pragma once
// Requests to the real service, each on a connection of its own, over TCP or over the Unix socket.

#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <boost/beast/http/verb.hpp>

#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

enum class Transport { tcp, unix_socket };

struct Answer {
    int status = 0;
    std::string content_type;
    std::string location;
    std::string body;
};

inline web::test::Client connect(const ServiceProcess& service, Transport transport) {
    return transport == Transport::tcp ? web::test::Client::tcp(service.port())
                                       : web::test::Client::unix_socket(service.socket_path());
}

inline Answer ask(const ServiceProcess& service, Transport transport, boost::beast::http::verb method,
                  const std::string& target, const std::string& body = {},
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    namespace http = boost::beast::http;
    web::test::Client client = connect(service, transport);
    const auto response = client.request(method, target, body, std::move(headers));
    return Answer{.status = static_cast<int>(response.result_int()),
                  .content_type = std::string(response[http::field::content_type]),
                  .location = std::string(response[http::field::location]),
                  .body = response.body()};
}

}  // namespace vq::testing
