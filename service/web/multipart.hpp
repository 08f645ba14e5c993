#pragma once
// Reads a multipart/form-data body into its parts. Binary-safe: part contents are views of the request
// body, byte for byte, whatever they hold. Malformed messages throw MultipartError (a std::runtime_error)
// with a text that says what is wrong.
//
// Reading a form costs a small, bounded amount beyond its body, whatever its shape: of a part's headers
// only its name is kept, and a form with more parts, more header lines in a part or longer header lines
// than any client sends is refused as malformed.

#include "service/web/request.hpp"

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vq::web {

// A body that is no multipart message this reader can split: the sender's fault, whatever its text.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MultipartPart {
    std::string name;  // the "name" parameter of its Content-Disposition
    std::string_view content;
};

class MultipartMessage {
public:
    // Limits far above what curl, a browser or a script sends, so that no real form meets them. Together
    // they cap what the reader holds beside the body at about part_limit * header_line_limit bytes (a
    // part's name lies within one header line): 2 MiB, where a body of many parts or many header lines
    // would otherwise cost several times its own size.
    // A form carries one part per field; the upload routes read two.
    static constexpr std::size_t part_limit = 256;
    // Clients send Content-Disposition and Content-Type, at most a few more headers that a user adds.
    static constexpr std::size_t part_header_limit = 64;
    // A Content-Disposition with a field name and a file name: file names end at 255 bytes on Linux,
    // and even escaped or percent-encoded three times over they fit several times in this.
    static constexpr std::size_t header_line_limit = 8192;

    // The boundary comes from the request's Content-Type header. The parts refer to the request's body,
    // which must outlive the message.
    explicit MultipartMessage(const Request& request);
    explicit MultipartMessage(const Request&& request) = delete;

    // The first part of that name, compared without regard to case; nullptr when there is none.
    const MultipartPart* find(std::string_view name) const;
    // The content of `find(name)`, empty when there is no such part.
    std::string_view content(std::string_view name) const;

    const std::vector<MultipartPart>& parts() const { return parts_; }

private:
    std::vector<MultipartPart> parts_;
};

}  // namespace vq::web
