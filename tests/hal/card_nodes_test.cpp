// Which names are cards': the index must read back as the very name the client libraries open again.

#include "service/hal/card_nodes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vq {
namespace {

TEST(CardNodesTest, ANameIsACardsOnlyAsTheDriverWritesTheIndex) {
    struct Case {
        std::string_view name;
        std::optional<int> index;
    };
    for (const auto& [name, index] : {
             Case{"velna0", 0},
             Case{"velna12", 12},
             Case{"velna2147483647", 2147483647},
             // Overflow, signs, leading zeros (two names of one index), anything around the digits.
             Case{"velna2147483648", std::nullopt},
             Case{"velna-1", std::nullopt},
             Case{"velna-0", std::nullopt},
             Case{"velna+1", std::nullopt},
             Case{"velna007", std::nullopt},
             Case{"velna00", std::nullopt},
             Case{"velna", std::nullopt},
             Case{"velna1a", std::nullopt},
             Case{"velna 1", std::nullopt},
             Case{"xvelna1", std::nullopt},
             Case{".velna1.unfinished", std::nullopt},
         }) {
        EXPECT_EQ(hal::card_node_index(name), index) << name;
    }
}

}  // namespace
}  // namespace vq
