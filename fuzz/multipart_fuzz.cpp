// The multipart/form-data reader. The input's first line is the Content-Type header, the rest the body.
// A malformed message throws std::runtime_error; anything read must be views of the body, each part
// named and found again by its name, and no more held than the reader's limits allow.

#include "service/web/multipart.hpp"
#include "service/web/request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// An empty view (a header with an empty value) points nowhere in particular.
bool inside(std::string_view view, std::string_view body) {
    if (view.empty()) return true;
    const std::less_equal<const char*> not_after;
    return not_after(body.data(), view.data()) && not_after(view.data() + view.size(), body.data() + body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line_end = input.find('\n');
    vq::web::Request request;
    request.method = "POST";
    request.headers.emplace_back("Content-Type", std::string(input.substr(0, line_end)));
    request.body = line_end == std::string_view::npos ? std::string() : std::string(input.substr(line_end + 1));
    try {
        using vq::web::MultipartMessage;
        const MultipartMessage message(request);
        if (message.parts().size() > MultipartMessage::part_limit) fault("more parts were read than the limit");
        for (const auto& part : message.parts()) {
            if (part.name.empty()) fault("a part without a name was read");
            if (part.name.size() > MultipartMessage::header_line_limit) fault("a name longer than a header line");
            if (!inside(part.content, request.body)) fault("a part's content lies outside the body");
            const auto* found = message.find(part.name);
            if (found == nullptr || !vq::web::iequals(found->name, part.name)) fault("a part is not found by its name");
        }
    } catch (const std::runtime_error&) {
        // A malformed message: its text becomes a 400 answer.
    }
    return 0;
}
