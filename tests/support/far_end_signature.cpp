/*
 * Hashes the text with OpenSSL and packs the leading digest bytes into an integer.
 */
#include "tests/support/far_end_signature.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>

namespace vq::testing {

std::uint32_t far_end_signature(const std::string& text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    EXPECT_EQ(EVP_Digest(text.data(), text.size(), digest.data(), nullptr, EVP_sha256(), nullptr), 1);
    // Shifts fix the order whatever the host's: bytes 01 02 03 04 give 0x01020304.
    return (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) | (std::uint32_t{digest[2]} << 8) |
           std::uint32_t{digest[3]};
}

}  // namespace vq::testing
