#pragma once
// A stream manager over the real device memory manager of an emulated card, and stream entries over
// buffers pinned on that card.

#include "service/stream/stream_manager.hpp"
#include "tests/support/card_memory_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vq::testing {

class StreamManagerTest : public CardMemoryTest {
protected:
    void SetUp() override {
        CardMemoryTest::SetUp();
        manager = std::make_unique<StreamManager>(*memory, node.string(),
                                                  [this](const std::string&, DeviceMemoryManager&) {
                                                      ++factory_calls;
                                                      return std::unique_ptr<IMgmtStream>();
                                                  });
    }

    // A stream of 64-byte packets in 64-byte allocations over a freshly pinned ring of `buffer` bytes.
    StreamEntry incoming(std::uint64_t buffer = 4096, std::vector<Variable> signature = {{VariableType::INT, 4}}) {
        const PinnedBuffer ring = pin(buffer);
        const PinnedBuffer pi = pin(4096);
        return StreamEntry{DmaType::CPU, std::move(signature), 64, 64, buffer,
                           IncomingDma{ring.entries, pi.entries.at(0).physical_address}, std::nullopt};
    }
    StreamEntry outgoing(std::uint64_t buffer = 4096, std::vector<Variable> signature = {{VariableType::REAL, 8}}) {
        const PinnedBuffer ring = pin(buffer);
        return StreamEntry{DmaType::GPU, std::move(signature), 64, 64, buffer, OutgoingDma{ring.entries}, std::nullopt};
    }

    void register_streams(StreamRegistry request) {
        const StreamResult registered = manager->register_streams(std::move(request));
        ASSERT_TRUE(registered.has_value());
    }

    std::optional<std::uint16_t> port_of(const std::string& name) const {
        const StreamEntry* entry = manager->get_stream(name);
        if (entry == nullptr || !entry->wire) return std::nullopt;
        return entry->wire->port;
    }

    int factory_calls = 0;
    std::unique_ptr<StreamManager> manager;
};

}  // namespace vq::testing
