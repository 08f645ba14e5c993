/*
 * Checks how ServiceConfigurator sets up and takes down streams, against an emulated card and a
 * fake service. A setup pins the memory, registers the stream, wires it to its port and, when
 * outgoing, also maps two windows of the card; the tests make each of these steps fail and look at
 * what is left behind. The evidence is the card's record of pins and the service's record of
 * requests. Streams whose handlers are dropped without a teardown are followed until their node
 * closes.
 */
#include "client/service_configurator.hpp"

#include "client/detail/device_handlers.hpp"
#include "emu/pin_responder.hpp"
#include "tests/client/fake_service.hpp"
#include "tests/client/mapping_protection.hpp"
#include "tests/support/emulated_card_fixture.hpp"
#include "tests/support/host_pages.hpp"
#include "tests/support/thrown_message.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace vq::stream {
namespace {

using testing::FakeService;
using testing::mapping_protection;
using testing::thrown_message;

constexpr std::uint64_t page = 4096;
const std::string serial = "VELNA-abc123";
const std::string pid = std::to_string(::getpid());
const std::vector<signature::SignatureEntry> signature_of_two{{signature::ValueType::INT, 4},
                                                               {signature::ValueType::REAL, 2}};

// Members are destroyed in reverse order, so the configurator goes before the context it was
// given, and both go before the memory and the service. Keep that order when adding members.
class ServiceConfiguratorTest : public testing::EmulatedCardTest {
protected:
    void SetUp() override {
        EmulatedCardTest::SetUp();
        context = std::make_unique<DriverFileContext>(node);
        configurator = std::make_unique<ServiceConfigurator>(get_service_client(), *context, serial);
    }

    std::uint32_t* data() const { return static_cast<std::uint32_t*>(memory.address()); }
    // The word just past the four pages of data: 4 * 4096 / 4 = 4096 elements of 4 bytes, so 16384
    // bytes after data(), at the start of the fifth page of `memory`.
    std::uint32_t* pi() const { return data() + 4 * page / 4; }

    // The one stream of a registration body.
    static nlohmann::json registered(const FakeService::Request& request, const std::string& name) {
        const auto body = nlohmann::json::parse(request.body);
        EXPECT_EQ(body.at("pid"), ::getpid());
        return body.at("streams").at(name);
    }

    std::vector<std::string> targets() const {
        std::vector<std::string> seen;
        for (const auto& request : service.requests()) seen.push_back(request.method + " " + request.target);
        return seen;
    }

    FakeService service;
    testing::HostPages memory{5 * page};
    std::unique_ptr<DriverFileContext> context;
    std::unique_ptr<ServiceConfigurator> configurator;
};

TEST_F(ServiceConfiguratorTest, SetsUpAnIncomingStreamWithItsProducerIndex) {
    const IncomingStream stream = configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), 4 * page, 64,
                                                                      page, signature_of_two);
    EXPECT_EQ(stream.data, data());
    EXPECT_EQ(stream.pi, pi());

    // Both areas are pinned in one call: the four pages of data first, then the 4 bytes at pi().
    const auto pins = card->pins().received();
    ASSERT_EQ(pins.size(), 1u);
    ASSERT_EQ(pins[0].count, 2u);
    EXPECT_EQ(pins[0].records[0].address, reinterpret_cast<std::uint64_t>(data()));
    EXPECT_EQ(pins[0].records[0].size, 4 * page);
    EXPECT_EQ(pins[0].records[1].address, reinterpret_cast<std::uint64_t>(pi()));
    EXPECT_EQ(pins[0].records[1].size, 4u);
    EXPECT_EQ(pins[0].records[1].kind, pins[0].records[0].kind);

    EXPECT_EQ(targets(), (std::vector<std::string>{"POST /v1/streams/VELNA-abc123/register",
                                                   "POST /v1/streams/VELNA-abc123/wire"}));
    const auto registration = registered(service.requests()[0], "d2h3");
    EXPECT_EQ(registration.at("direction"), "Incoming");
    EXPECT_EQ(registration.at("dma_type"), "CPU");
    EXPECT_EQ(registration.at("signature").dump(), R"([{"size":4,"type":"INT"},{"size":2,"type":"REAL"}])");
    const auto& dma = registration.at("dma");
    EXPECT_EQ(dma.at("packet_size"), 64);
    EXPECT_EQ(dma.at("allocation_size"), page);
    EXPECT_EQ(dma.at("buffer_size"), 4 * page);
    // The address sent to the service is a physical one; translating it back must give the very
    // pointer that was passed in.
    EXPECT_EQ(card->pins().to_virtual(dma.at("pi").get<std::uint64_t>(), 4),
              std::optional(reinterpret_cast<std::byte*>(pi())));
    // The buffer may come in several pieces, so each must lie in pinned memory and the lengths
    // must add up to 4 * 4096 = 16384.
    std::uint64_t pinned = 0;
    for (const auto& piece : dma.at("buffer")) {
        EXPECT_TRUE(card->pins().is_pinned(piece.at("physical_address"), piece.at("length")));
        pinned += piece.at("length").get<std::uint64_t>();
    }
    EXPECT_EQ(pinned, 4 * page);
    EXPECT_EQ(service.requests()[1].body, R"({"streams":{"d2h3":3}})");
}

TEST_F(ServiceConfiguratorTest, SetsUpAnOutgoingStreamWithItsDoorbellAndStateWindows) {
    struct Case {
        std::uint16_t port;
        std::uint64_t doorbell_length;
        std::uint64_t state_length;
    };
    // Each window begins at the slot of port 0 and ends 8 bytes into the stream's own slot. For
    // port 1023 that makes 1023 * 4096 + 8 = 4190216 bytes for the doorbell and 1023 * 16 + 8 =
    // 16376 for the state; for port 0 both are 8.
    for (const Case c : {Case{0, 8, 8}, Case{1023, 4190216, 16376}}) {
        SCOPED_TRACE(c.port);
        const std::size_t before = service.requests().size();
        const OutgoingStream stream = configurator->setup_outgoing_stream(c.port, StreamType::CPU, data(), 4 * page, 64,
                                                                          page, signature_of_two);
        const std::string name = "h2d" + std::to_string(c.port);
        ASSERT_EQ(service.requests().size(), before + 2);
        const auto registration = registered(service.requests()[before], name);
        EXPECT_EQ(registration.at("direction"), "Outgoing");
        EXPECT_TRUE(registration.at("dma").at("pi").is_null());
        EXPECT_EQ(service.requests()[before + 1].body, R"({"streams":{")" + name + R"(":)" + std::to_string(c.port) + "}}");

        EXPECT_EQ(stream.data, data());
        // The mappings belong to the caller, who needs their start and length to unmap them, as
        // the end of this loop does. `doorbell` and `state` point port * 4096 and port * 16 bytes
        // further in, so they cannot stand in for the start.
        EXPECT_EQ(stream.doorbell_mapping_length, c.doorbell_length);
        EXPECT_EQ(stream.state_mapping_length, c.state_length);
        EXPECT_EQ(static_cast<std::byte*>(stream.doorbell) - static_cast<std::byte*>(stream.doorbell_mapping),
                  c.port * 4096);
        EXPECT_EQ(static_cast<std::byte*>(stream.state) - static_cast<std::byte*>(stream.state_mapping), c.port * 16);
        // Both mappings are shared, but only the doorbell may be written.
        EXPECT_EQ(mapping_protection(stream.doorbell), "rw-s");
        EXPECT_EQ(mapping_protection(stream.state), "r--s");
        ::munmap(stream.doorbell_mapping, stream.doorbell_mapping_length);
        ::munmap(stream.state_mapping, stream.state_mapping_length);
    }
}

TEST_F(ServiceConfiguratorTest, TearsDownAndSynchronisesByTheStreamsName) {
    // Nothing was set up before, and a teardown sends its request all the same. The direction
    // picks the prefix, d2h for incoming and h2d for outgoing, so port 3 can name two different
    // streams.
    configurator->teardown_stream(3, StreamDirection::INCOMING);
    configurator->teardown_stream(3, StreamDirection::OUTGOING);
    configurator->sync();
    EXPECT_EQ(targets(), (std::vector<std::string>{"DELETE /v1/streams/VELNA-abc123/register?pid=" + pid + "&name=d2h3",
                                                   "DELETE /v1/streams/VELNA-abc123/register?pid=" + pid + "&name=h2d3",
                                                   "POST /v1/streams/VELNA-abc123/sync"}));
}

TEST_F(ServiceConfiguratorTest, FailsBeforeAnyRequestWhenTheProducerIndexIsNotPinned) {
    // With this fault, pinning reports no entries, so there is no address to register. Setup must
    // throw then, before the service hears of the stream.
    card->pins().inject(emu::PinResponder::Fault::ReportNone);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), page, 64, page, {});
              }),
              "pinning the pi returned no physical entries");
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(ServiceConfiguratorTest, RefusesSizesAbove32BitsBeforePinning) {
    // Cut down to 32 bits, 2^32 + 64 = 4294967360 would become 64, a size that looks right, so a
    // silent narrowing would register something other than what the caller asked for. The empty
    // pin record at the end shows that the sizes are checked first.
    constexpr std::uint64_t too_large = (std::uint64_t{1} << 32) + 64;
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), page, too_large, page, {});
              }),
              "packet size 4294967360 is larger than 4294967295");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  configurator->setup_outgoing_stream(3, StreamType::CPU, data(), page, 64, too_large, {});
              }),
              "allocation size 4294967360 is larger than 4294967295");
    EXPECT_TRUE(card->pins().received().empty());
    EXPECT_TRUE(service.requests().empty());
}

// 4294967295 is the largest size a registration holds: it goes to the service as it is, one more is refused.
TEST_F(ServiceConfiguratorTest, SizesUpTo4294967295GoToTheServiceAndLargerOnesAreRefused) {
    constexpr std::uint64_t largest = 4294967295;
    configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), page, largest, largest, {});
    ASSERT_EQ(service.requests().size(), 2u);
    const auto dma = registered(service.requests()[0], "d2h3").at("dma");
    EXPECT_EQ(dma.at("packet_size"), largest);
    EXPECT_EQ(dma.at("allocation_size"), largest);

    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  configurator->setup_outgoing_stream(3, StreamType::CPU, data(), page, largest + 1, page, {});
              }),
              "packet size 4294967296 is larger than 4294967295");
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                  configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), page, 64, largest + 1, {});
              }),
              "allocation size 4294967296 is larger than 4294967295");
    EXPECT_EQ(service.requests().size(), 2u);
}

TEST_F(ServiceConfiguratorTest, UnregistersAStreamWhoseWiringFails) {
    // Registration goes through and only the wiring is refused. The stream would stay registered,
    // so setup must unregister it before the caller gets the wiring's own error. The DELETE is not
    // refused, as its target does not end in /wire.
    service.answer_with([](const FakeService::Request& request) {
        return request.target.ends_with("/wire") ? FakeService::Answer{409, R"({"d2h3":"PORT_TAKEN"})"}
                                                 : FakeService::Answer{};
    });
    EXPECT_EQ(thrown_message<StreamIdInUseError>([&] {
                  configurator->setup_incoming_stream(3, StreamType::CPU, pi(), data(), page, 64, page, {});
              }),
              R"({"d2h3":"PORT_TAKEN"})");
    EXPECT_EQ(targets(), (std::vector<std::string>{"POST /v1/streams/VELNA-abc123/register",
                                                   "POST /v1/streams/VELNA-abc123/wire",
                                                   "DELETE /v1/streams/VELNA-abc123/register?pid=" + pid + "&name=d2h3"}));
}

TEST_F(ServiceConfiguratorTest, LeavesNothingToUndoWhenTheRegistrationIsRefused) {
    service.answer_with([](const FakeService::Request&) { return FakeService::Answer{409, R"({"h2d3":"INVALID_DMA"})"}; });
    EXPECT_THROW(configurator->setup_outgoing_stream(3, StreamType::CPU, data(), page, 64, page, {}), StreamIdInUseError);
    // A refused registration leaves no stream behind, so there is one request in all: no wiring
    // and no DELETE.
    EXPECT_EQ(targets(), std::vector<std::string>{"POST /v1/streams/VELNA-abc123/register"});
}

// The card's node, but the state window cannot be mapped.
class StateWindowFails : public Context {
public:
    explicit StateWindowFails(Context& card) : card(card) {}
    bool is_valid() const override { return card.is_valid(); }
    internal::BaseGpuAlignedMemory& gpu_memory_allocate(std::uint64_t size) override {
        return card.gpu_memory_allocate(size);
    }
    std::vector<std::vector<PhysicalEntry>> pin_buffers(const std::vector<PinRequest>& requests) override {
        return card.pin_buffers(requests);
    }
    void* mmap_bar(std::uint64_t offset, std::uint64_t length, MemoryAccess access) override {
        // The doorbell window is the one mapped at offset 0, so refusing other offsets lets that
        // mapping through and fails on the state window.
        if (offset != 0) throw std::runtime_error("Failed to mmap BAR region: No such device");
        doorbell = card.mmap_bar(offset, length, access);
        doorbell_length = length;
        return doorbell;
    }

    // Borrowed: the wrapped context must outlive this object.
    Context& card;
    void* doorbell = nullptr;
    std::uint64_t doorbell_length = 0;
};

TEST_F(ServiceConfiguratorTest, UnmapsAndUnregistersWhenAWindowCannotBeMapped) {
    StateWindowFails failing(*context);
    ServiceConfigurator on_failing(get_service_client(), failing, serial);
    EXPECT_EQ(thrown_message<std::runtime_error>([&] {
                  on_failing.setup_outgoing_stream(5, StreamType::CPU, data(), page, 64, page, {});
              }),
              "Failed to mmap BAR region: No such device");
    // Shows that the doorbell window was mapped before the failure; without that, finding it
    // unmapped would prove nothing.
    ASSERT_NE(failing.doorbell, nullptr);
    EXPECT_FALSE(emu::PinResponder::is_mapped(static_cast<std::byte*>(failing.doorbell), failing.doorbell_length));
    EXPECT_EQ(targets().back(), "DELETE /v1/streams/VELNA-abc123/register?pid=" + pid + "&name=h2d5");
}

// Handlers dropped without a teardown: their streams are unregistered while the node, and with it the
// pins, is still open, and only those that are still set up over this context; what another context of
// the same card set up stays until that one is dropped.
TEST_F(ServiceConfiguratorTest, DroppedHandlersUnregisterTheirStreamsBeforeTheirNodeCloses) {
    // Both values are shared between the test and the service's answer, which runs on another
    // thread, hence the atomics.
    std::atomic<std::uint64_t> ring{0};
    std::atomic<int> unregistered_while_pinned{0};
    service.answer_with([&](const FakeService::Request& request) {
        // Asked while the DELETE is being answered, because later nothing would tell whether the
        // pins were still there at that moment.
        if (request.method == "DELETE" && card->pins().is_pinned(ring.load(), 2 * page)) ++unregistered_while_pinned;
        return FakeService::Answer{};
    });
    auto handlers = detail::device_handlers_over(std::make_unique<DriverFileContext>(node), get_service_client(), serial);
    // A second context that opens the same node for itself. Its requests carry the same pid and
    // serial as the first one's, so each side has to keep track of its own streams.
    auto other = detail::device_handlers_over(std::make_unique<DriverFileContext>(node), get_service_client(), serial);
    for (const std::uint16_t port : {std::uint16_t{3}, std::uint16_t{4}}) {
        handlers.configurator->setup_incoming_stream(port, StreamType::CPU, pi(), data(), 2 * page, 64, page,
                                                     signature_of_two);
    }
    ring = registered(service.requests().front(), "d2h3").at("dma").at("buffer").at(0).at("physical_address");
    // 2 * 4096 / 4 = 2048 elements on is 8192 bytes, so this stream's data takes the third and
    // fourth pages and its pins do not cover the two pages that `ring` stands for.
    other.configurator->setup_incoming_stream(7, StreamType::CPU, pi(), data() + 2 * page / 4, 2 * page, 64, page,
                                              signature_of_two);
    // Torn down by hand, so the drop further down must not unregister d2h4 a second time.
    handlers.configurator->teardown_stream(4, StreamDirection::INCOMING);
    const std::string unregister = "DELETE /v1/streams/VELNA-abc123/register?pid=" + pid + "&name=";
    EXPECT_EQ(targets().back(), unregister + "d2h4");
    const std::size_t before = targets().size();

    // The copy keeps the context alive past the handlers: dropping them sends nothing yet, and the
    // count of 1 below comes from the teardown of d2h4.
    auto kept = handlers.context;
    handlers = {};
    EXPECT_EQ(targets().size(), before) << "a copy of the context still holds the node";
    EXPECT_TRUE(card->pins().is_pinned(ring, 2 * page));
    ASSERT_EQ(unregistered_while_pinned, 1);

    // The last holder goes: d2h3 is unregistered first, and only then does the node close and its
    // pins end.
    kept.reset();
    // Exactly one request has come since `before`, so neither d2h4, already gone, nor the other
    // context's d2h7 was touched.
    const std::vector<std::string> after = targets();
    EXPECT_EQ(std::vector<std::string>(after.begin() + static_cast<std::ptrdiff_t>(before), after.end()),
              std::vector<std::string>{unregister + "d2h3"});
    EXPECT_EQ(unregistered_while_pinned, 2) << "unregistered after the node closed";
    EXPECT_FALSE(card->pins().is_pinned(ring, 2 * page));

    other = {};
    EXPECT_EQ(targets().back(), unregister + "d2h7");
}

TEST(MakeDeviceHandlers, FailsForAnUnknownCardOrAMissingNode) {
    FakeService service;
    // No node exists for this index. The first call fails earlier, at the lookup of the serial;
    // the second, whose empty serial picks the only card, gets as far as opening the node and
    // fails there.
    service.list_cards({{"VELNA-00000a", 999999}});
    EXPECT_EQ(thrown_message<StreamError>([] { make_device_handlers("VELNA-00000b"); }),
              "no velna card with serial VELNA-00000b");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(thrown_message<std::runtime_error>([] { make_device_handlers(""); }),
              "Cannot open /dev/velna999999: No such file or directory");
    // The exception alone reports the failure; nothing is printed beside it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace vq::stream
