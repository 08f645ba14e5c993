#pragma once
// Reads a multipart/form-data body into its parts. Binary-safe: part contents are views of the request
// body, byte for byte, whatever they hold. Malformed messages throw MultipartError (a std::runtime_error)
// with a text that says what is wrong.

#include "service/web/request.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::web {

// A body that is no multipart message this reader can split: the sender's fault, whatever its text.
class MultipartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct MultipartPart {
    std::vector<std::pair<std::string_view, std::string_view>> headers;
    std::string name;  // the "name" parameter of its Content-Disposition
    std::string_view content;
};

class MultipartMessage {
public:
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
