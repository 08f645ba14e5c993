// The real program's wait for a card held by a long operation (an FPGA update erasing the first card's
// flash): a request on the Unix socket, whose callers give up after their own limit, waits within the
// synchronisation's budget counted from the request's arrival and then hears what holds the card, having
// done nothing; a person's request on TCP waits until the card is free. The emulation's speed-up makes
// the budget (300 s) seconds. The first card's erase goes on until the test lets the card go (an erase
// hold), so that no outcome depends on how fast the machine runs the update.

#include "emu/sync_speedup.hpp"
#include "service/api/json/writer.hpp"
#include "service/api/stream_models.hpp"
#include "tests/e2e/service_requests.hpp"
#include "tests/support/erase_hold.hpp"
#include "tests/support/program_launch.hpp"
#include "tests/support/service_process.hpp"
#include "tests/web/client.hpp"

#include <unistd.h>

#include <boost/json/parse.hpp>

#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vq {
namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ServiceProcess;
using testing::Transport;
using ::testing::HasSubstr;

// Hang guards. While the test holds the card: within the minute that the service polls an erase, after
// which the update would fail. Every other wait, an answer's read included: within ctest's time for the test.
constexpr auto held_bound = std::chrono::seconds(40);
constexpr auto answer_limit = std::chrono::seconds(120);
// The update's image: the little that it writes after the test lets the card go takes no time to speak of.
constexpr std::size_t bitstream_size = 4096;

class InternalBudgetTest : public ::testing::Test {
protected:
    // The budget is 300 s / `speedup`. The first card's erase, and so the update's hold on it, lasts until
    // release_card.
    void start(unsigned speedup) {
        budget = std::chrono::milliseconds(300'000 / speedup);
        service = std::make_unique<ServiceProcess>(testing::ServiceSettings{
            .environment = {{emu::sync_speedup_variable, std::to_string(speedup)}},
            .card_settings = testing::quick_flash_settings + testing::EraseHold::setting()});
        hold = std::make_unique<testing::EraseHold>(service->emulation_directory());
        ASSERT_TRUE(service->wait_until_serving()) << service->out() << service->err();
        const auto info = boost::json::parse(ask(Transport::unix_socket, http::verb::get, "/v1/info/").body);
        // The update erases this card first.
        serial = std::string(info.at("devices").at(0).at("serial").as_string());
        streams = "/v1/streams/" + serial;
    }

    // The erase ends, and the update writes the card and goes on to the next, whose erase is not held.
    void release_card() { hold->release(); }

    web::test::Client connect(Transport transport) const {
        web::test::Client client = testing::connect(*service, transport);
        client.set_timeout(answer_limit);
        return client;
    }

    testing::Answer ask(Transport transport, http::verb method, const std::string& target,
                        const std::string& body = {}) const {
        const auto response = connect(transport).request(method, target, body);
        testing::Answer answer;
        answer.status = static_cast<int>(response.result_int());
        answer.body = response.body();
        return answer;
    }

    // A registration of one outgoing stream of this process, never wired, so the card never reads it.
    std::string registration(const std::string& name) const {
        return json::write_json(RegisterStreamRequest{
            ::getpid(),
            {{name, RegisterStream{StreamDirection::OUTGOING, DmaType::CPU, {{VariableType::INT, 4}},
                                   DmaConfig{64, 64, 4096, {{0x40000000, 4096}}, std::nullopt}}}}});
    }

    // The management stream and a stream of this process, for a synchronisation whose far end never
    // answers.
    void prepare_sync() {
        const std::string calibration = "/v1/calibration/" + serial;
        ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, calibration + "/gt/latency/delay").status, 200);
        ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, streams + "/register", registration("synced")).status,
                  200);
    }

    // An FPGA update over TCP, not awaited, once it erases the first card.
    void start_update() {
        update = std::make_unique<web::test::Client>(
            testing::send_fpga_update(*service, Transport::tcp, "VQ-5", bitstream_size));
        ASSERT_TRUE(service->wait_for_output("Erasing flash...")) << service->out() << service->err();
    }

    bool first_card_written() const {
        return service->out().find("Image written to flash successfully") != std::string::npos;
    }

    std::string sync_body() const { return R"({"pid":)" + std::to_string(::getpid()) + "}"; }

    static std::string detail_of(const std::string& body) {
        return std::string(boost::json::parse(body).at("problem").at("detail").as_string());
    }

    // A 503 that names what holds the card, with Retry-After and the busy card's problem type. Requests
    // that change or read the stream records and are sent together may find them held by another of
    // them, which waits for the card with them: that one is named then.
    void expect_busy(const web::test::HttpResponse& response) const {
        EXPECT_EQ(response.result_int(), 503u) << response.body();
        EXPECT_FALSE(response[http::field::retry_after].empty());
        const auto problem = boost::json::parse(response.body()).at("problem");
        EXPECT_EQ(problem.at("type").as_string(), "urn:problem-type:VQ:CardBusy") << response.body();
        const std::string detail(problem.at("detail").as_string());
        EXPECT_THAT(detail, ::testing::AnyOf("card " + serial + " is busy: FPGA update in progress",
                                             ::testing::MatchesRegex("the stream registry is busy: stream "
                                                                     "(un)?registration on card " +
                                                                     serial + " in progress")));
    }

    std::chrono::milliseconds budget{};
    std::unique_ptr<ServiceProcess> service;
    std::unique_ptr<testing::EraseHold> hold;
    std::string serial;
    std::string streams;
    std::unique_ptr<web::test::Client> update;
};

template <class Call>
auto timed(Call call) {
    const auto started = Clock::now();
    auto result = call();
    return std::pair{std::move(result), Clock::now() - started};
}

// A registration and an unregistration on the socket behind a card held past the budget are refused
// within the budget, while the card is still held, and change nothing; a listing on TCP waits for the
// card and is answered once the update has left it.
TEST_F(InternalBudgetTest, SocketCallsBehindAHeldCardHearWhatHoldsItAndTcpWaitsForTheCard) {
    start(100);  // a budget of 3 s
    ASSERT_EQ(ask(Transport::unix_socket, http::verb::post, streams + "/register", registration("kept")).status, 200);
    start_update();

    const auto on_socket = [&](http::verb method, const std::string& target, std::string body = {}) {
        return std::async(std::launch::async, [this, method, target, body] {
            return timed([&] { return connect(Transport::unix_socket).request(method, target, body); });
        });
    };
    auto registering = on_socket(http::verb::post, streams + "/register", registration("new"));
    auto unregistering =
        on_socket(http::verb::delete_, streams + "/register?pid=" + std::to_string(::getpid()) + "&name=kept");
    auto listing = std::async(std::launch::async, [&] { return ask(Transport::tcp, http::verb::get, streams); });

    // Watched while the card is held; the card is let go before anything can end the test, so that a
    // call still waiting for it ends too.
    const bool socket_answered = registering.wait_for(held_bound) == std::future_status::ready &&
                                 unregistering.wait_for(held_bound) == std::future_status::ready;
    // Given as long again as the socket calls had: a listing with their budget would be answered by then.
    const bool listing_waited = listing.wait_for(budget) == std::future_status::timeout;
    release_card();

    ASSERT_TRUE(socket_answered) << "the socket calls waited for the card";
    EXPECT_TRUE(listing_waited) << "the TCP listing did not wait for the card";
    for (auto* answer : {&registering, &unregistering}) {
        const auto [response, took] = answer->get();
        expect_busy(response);
        EXPECT_GE(took, budget - 500ms);
    }

    ASSERT_EQ(listing.wait_for(answer_limit), std::future_status::ready);
    EXPECT_TRUE(first_card_written());
    const testing::Answer listed = listing.get();
    EXPECT_EQ(listed.status, 200);
    const auto names = boost::json::parse(listed.body).as_object();
    EXPECT_EQ(names.size(), 1u) << listed.body;
    EXPECT_TRUE(names.contains("kept")) << listed.body;
}

// Behind a card held for half the budget after it was sent, a synchronisation whose far end never answers
// ends at about its arrival plus the budget: its wait for the far end counts from its arrival, the wait
// for the card included, not anew once it has the card, which would end it half a budget later at least.
TEST_F(InternalBudgetTest, TheFarEndWaitCountsFromTheSynchronisationsArrival) {
    start(10);  // a budget of 30 s
    prepare_sync();
    start_update();
    const auto started = Clock::now();
    auto syncing = std::async(std::launch::async, [&] {
        auto response = connect(Transport::unix_socket).request(http::verb::post, streams + "/sync", sync_body());
        return std::pair{std::move(response), Clock::now() - started};
    });
    std::this_thread::sleep_until(started + budget / 2);
    const bool held_through = !first_card_written();
    release_card();

    ASSERT_EQ(syncing.wait_for(answer_limit), std::future_status::ready);
    const auto [response, took] = syncing.get();
    EXPECT_TRUE(held_through);
    // A 503 CardBusy here would say that the update took the other half of the budget to write a few pages.
    EXPECT_EQ(response.result_int(), 500u) << response.body();
    EXPECT_EQ(detail_of(response.body()), "Timed out waiting for the chip signature response");
    EXPECT_TRUE(first_card_written());
    EXPECT_GE(took, budget - 500ms);
    // The program promises the budget from arrival; a full budget after the card was had would end past
    // this bound, whatever the machine's speed, as the card was had after its release.
    EXPECT_LT(took, budget + budget / 2);
}

// Requests whose headers arrive long before their bodies, and so before their handlers start: their
// budget counts from the header's arrival. Counted from the handler's start, it would end 0.9 budget
// later at least, past the bound below, whatever the machine's speed.
TEST_F(InternalBudgetTest, TheBudgetCountsFromTheRequestsArrivalNotFromItsHandlersStart) {
    start(20);  // a budget of 15 s
    prepare_sync();
    start_update();
    const std::string registering = registration("late");
    const std::string syncing = sync_body();
    web::test::Client clients[] = {connect(Transport::unix_socket), connect(Transport::unix_socket)};
    const auto started = Clock::now();
    clients[0].send("POST " + streams + "/register HTTP/1.1\r\nHost: velna\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(registering.size()) + "\r\n\r\n");
    clients[1].send("POST " + streams + "/sync HTTP/1.1\r\nHost: velna\r\nContent-Type: application/json\r\n" +
                    "Content-Length: " + std::to_string(syncing.size()) + "\r\n\r\n");
    const auto late = budget * 9 / 10;
    std::this_thread::sleep_until(started + late);
    clients[0].send(registering);
    clients[1].send(syncing);

    // Read while the card is held, so that the only answer the card leaves is that it is busy.
    for (web::test::Client& client : clients) {
        const web::test::HttpResponse response = client.read();
        const auto took = Clock::now() - started;
        expect_busy(response);
        EXPECT_LT(took, budget + late);
    }
    release_card();
    // Once the update has left the first card, the one whose streams these are.
    ASSERT_TRUE(service->wait_for_output("Image written to flash successfully")) << service->out() << service->err();
    const auto names = boost::json::parse(ask(Transport::unix_socket, http::verb::get, streams).body).as_object();
    EXPECT_FALSE(names.contains("late"));
}

}  // namespace
}  // namespace vq
