#pragma once
// The service's web application with the stream and developer routes, serving
// the service objects over one emulated card on a free TCP port and on a Unix
// socket of the test's own. The test process itself is the client: on the Unix
// socket the service sees its pid.

#include "service/app/application.hpp"
#include "tests/api/service_fixture.hpp"
#include "tests/web/client.hpp"

#include <boost/beast/http/verb.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <string>

namespace vq::testing {

class RoutesTest : public ServiceTest {
protected:
    void SetUp() override;
    void TearDown() override;

    web::test::HttpResponse unix_request(boost::beast::http::verb method, const std::string& target,
                                         const std::string& body = {});
    web::test::HttpResponse tcp_request(boost::beast::http::verb method, const std::string& target,
                                        const std::string& body = {});

    std::filesystem::path unix_socket_path() const { return folder.path() / "run" / "velna.sock"; }

    std::string serial;
    std::unique_ptr<Application> application;

private:
    std::future<bool> running;
};

}  // namespace vq::testing
