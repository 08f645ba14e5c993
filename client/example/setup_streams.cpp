// Sets up an incoming and an outgoing stream on port 1 of the card whose serial is given (of the only
// card without one), synchronises them with the DOV controller and tears them down.
#include <velna.hpp>

#include <sys/mman.h>

#include <cstdio>

constexpr std::uint64_t ring_bytes = 64 * 1024;
// The card reaches these pages while the streams exist: they live as long as the program.
alignas(4096) std::uint32_t incoming_ring[ring_bytes / 4];
alignas(4096) std::uint32_t outgoing_ring[ring_bytes / 4];
alignas(4096) std::uint32_t producer_index[1024];

int main(int argc, char** argv) {
    std::printf("libvelna %s\n", velna_get_version());
    const std::string serial = argc > 1 ? argv[1] : "";  // "" picks the only card
    try {
        vq::stream::DeviceHandlers card = vq::stream::make_device_handlers(serial);
        const std::vector<vq::signature::SignatureEntry> signature{{vq::signature::ValueType::INT, 16}};

        card.configurator->setup_incoming_stream(1, vq::StreamType::CPU, producer_index, incoming_ring, ring_bytes,
                                                 64, 4096, signature);
        vq::stream::OutgoingStream outgoing = card.configurator->setup_outgoing_stream(
            1, vq::StreamType::CPU, outgoing_ring, ring_bytes, 64, 4096, signature);
        card.configurator->sync();
        // ... packets arrive in incoming_ring; write outgoing_ring and ring outgoing.doorbell ...
        card.configurator->teardown_stream(1, vq::StreamDirection::INCOMING);
        card.configurator->teardown_stream(1, vq::StreamDirection::OUTGOING);
        munmap(outgoing.doorbell_mapping, outgoing.doorbell_mapping_length);
        munmap(outgoing.state_mapping, outgoing.state_mapping_length);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
