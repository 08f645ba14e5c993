/*
 * Runs the web application on a thread of its own while the test thread sends it requests. Routes
 * are registered before that thread starts, and SetUp returns once both sockets are up. Each
 * request opens a fresh client.
 */
#include "tests/app/routes/routes_fixture.hpp"

#include "service/app/routes/dev_routes.hpp"
#include "service/app/routes/stream_routes.hpp"

#include <chrono>
#include <thread>

namespace vq::testing {

using namespace std::chrono_literals;

void RoutesTest::SetUp() {
    ServiceTest::SetUp();
    build(1);
    serial = serials().at(0);
    application = std::make_unique<Application>("127.0.0.1", 0, unix_socket_path());
    route_streams_service(*application, *service);
    route_dev_service(*application, *developer);
    running = std::async(std::launch::async, [this] { return application->run_forever(); });
    // A nonzero port shows that TCP is up; the probe shows the same for the Unix socket, whatever
    // its status. The waits add up to at least 20 seconds before the test fails.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (application->tcp_port() != 0) {
            try {
                unix_request(boost::beast::http::verb::get, "/");
                return;
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "the servers did not start";
}

void RoutesTest::TearDown() {
    // The stop must precede the wait, which would otherwise never return.
    application->request_stop();
    running.wait();
    application.reset();
    ServiceTest::TearDown();
}

web::test::HttpResponse RoutesTest::unix_request(boost::beast::http::verb method, const std::string& target,
                                                 const std::string& body) {
    return web::test::Client::unix_socket(unix_socket_path()).request(method, target, body);
}

web::test::HttpResponse RoutesTest::tcp_request(boost::beast::http::verb method, const std::string& target,
                                                const std::string& body) {
    return web::test::Client::tcp(application->tcp_port()).request(method, target, body);
}

}  // namespace vq::testing
