#include "service/web/multipart.hpp"

#include <optional>
#include <string>
#include <utility>

namespace vq::web {
namespace {

constexpr std::string_view crlf = "\r\n";

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// A parameter value as written: a token, or a quoted string whose backslashes escape the next character.
std::string unquote(std::string_view value) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
        return std::string(value);
    }
    std::string text;
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
        if (value[i] == '\\' && i + 2 < value.size()) {
            ++i;
        }
        text.push_back(value[i]);
    }
    return text;
}

// The parameter `key` of a header value such as `form-data; name="file"; filename="a;b.bit"`.
// Semicolons inside quoted strings do not separate parameters.
std::optional<std::string> header_parameter(std::string_view header, std::string_view key) {
    bool quoted = false;
    std::size_t start = 0;
    bool first = true;  // the leading value ("form-data", "multipart/form-data") is no parameter
    for (std::size_t i = 0; i <= header.size(); ++i) {
        if (i < header.size()) {
            if (quoted && header[i] == '\\') {
                ++i;
                continue;
            }
            if (header[i] == '"') {
                quoted = !quoted;
            }
            if (quoted || header[i] != ';') {
                continue;
            }
        }
        const auto parameter = header.substr(start, i - start);
        start = i + 1;
        if (std::exchange(first, false)) {
            continue;
        }
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos && iequals(trim(parameter.substr(0, equals)), key)) {
            return unquote(trim(parameter.substr(equals + 1)));
        }
    }
    return std::nullopt;
}

// A part's header lines up to the blank line that ends them, then its content. Only the name is kept:
// nothing else of the headers is read, and keeping every line would cost more than the body it lies in.
MultipartPart read_part(std::string_view text) {
    MultipartPart part;
    std::size_t lines = 0;
    while (!text.starts_with(crlf)) {
        const auto end = text.find(crlf);
        if (end == std::string_view::npos) {
            throw MultipartError("Malformed part headers in multipart message");
        }
        if (++lines > MultipartMessage::part_header_limit) {
            throw MultipartError("A part of the multipart message has more than " +
                                 std::to_string(MultipartMessage::part_header_limit) + " header lines");
        }
        if (end > MultipartMessage::header_line_limit) {
            throw MultipartError("A part of the multipart message has a header line longer than " +
                                 std::to_string(MultipartMessage::header_line_limit) + " bytes");
        }
        const auto line = text.substr(0, end);
        text.remove_prefix(end + crlf.size());
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            throw MultipartError("Malformed part headers in multipart message");
        }
        if (iequals(line.substr(0, colon), "Content-Disposition") && part.name.empty()) {
            part.name = header_parameter(trim(line.substr(colon + 1)), "name").value_or("");
        }
    }
    part.content = text.substr(crlf.size());
    if (part.name.empty()) {
        throw MultipartError("Part without a name in multipart message");
    }
    return part;
}

}  // namespace

MultipartMessage::MultipartMessage(const Request& request) {
    const std::optional<std::string_view> content_type = request.header("Content-Type");
    if (!content_type || trim(*content_type).empty()) {
        throw MultipartError("No Content-Type for a multipart message");
    }
    // Only a multipart type says that the body is split at the boundary: any other body would be read
    // as parts that its sender never meant.
    const std::string_view media_type = trim(content_type->substr(0, content_type->find(';')));
    if (constexpr std::string_view multipart = "multipart/";
        media_type.size() <= multipart.size() || !iequals(media_type.substr(0, multipart.size()), multipart)) {
        throw MultipartError("Content-Type '" + std::string(media_type) + "' where a multipart message was expected");
    }
    const auto boundary = header_parameter(*content_type, "boundary");
    if (!boundary || boundary->empty()) {
        throw MultipartError("Empty boundary in multipart message");
    }
    const std::string delimiter = "--" + *boundary;
    const std::string separator = std::string(crlf) + delimiter;
    const std::string_view body = request.body;

    if (body.empty()) {
        throw MultipartError("Empty body where a multipart message was expected");
    }

    // The first delimiter may open the body or follow a preamble.
    std::size_t position = 0;
    if (!body.starts_with(delimiter)) {
        position = body.find(separator);
        if (position == std::string_view::npos) {
            throw MultipartError("Unable to find delimiter in multipart message");
        }
        position += crlf.size();
    }
    position += delimiter.size();

    // After each delimiter: "--" closes the message, otherwise optional blanks and a line break open a part.
    while (body.substr(position, 2) != "--") {
        while (position < body.size() && (body[position] == ' ' || body[position] == '\t')) {
            ++position;
        }
        if (body.substr(position, crlf.size()) != crlf) {
            throw MultipartError("Malformed delimiter line in multipart message");
        }
        position += crlf.size();
        const auto end = body.find(separator, position);
        if (end == std::string_view::npos) {
            throw MultipartError("Unable to find the delimiter that ends a part in multipart message");
        }
        if (parts_.size() == part_limit) {
            throw MultipartError("The multipart message has more than " + std::to_string(part_limit) + " parts");
        }
        parts_.push_back(read_part(body.substr(position, end - position)));
        position = end + separator.size();
    }
}

const MultipartPart* MultipartMessage::find(std::string_view name) const {
    for (const auto& part : parts_) {
        if (iequals(part.name, name)) {
            return &part;
        }
    }
    return nullptr;
}

std::string_view MultipartMessage::content(std::string_view name) const {
    const auto* part = find(name);
    return part != nullptr ? part->content : std::string_view{};
}

}  // namespace vq::web
