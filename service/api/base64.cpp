#include "service/api/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace vq {

void append_base64(std::string& out, std::string_view bytes) {
    // EVP_EncodeBlock takes an int length; a chunk of whole three-byte groups keeps the padding at the
    // very end, so the chunks join into one encoding.
    constexpr std::size_t chunk = 3 * 1024;
    while (!bytes.empty()) {
        const std::size_t length = std::min(bytes.size(), chunk);
        const std::size_t encoded = (length + 2) / 3 * 4;
        const std::size_t start = out.size();
        out.resize(start + encoded + 1);  // EVP_EncodeBlock writes a terminating NUL
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(length));
        out.resize(start + encoded);
        bytes.remove_prefix(length);
    }
}

}  // namespace vq
