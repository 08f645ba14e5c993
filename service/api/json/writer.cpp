#include "service/api/json/writer.hpp"

#include "service/api/json/utf8.hpp"

#include <cmath>
#include <cstdlib>

namespace vq::json {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The text for a shortest-form significand (`digits`, no point) times ten to `exponent`, the exponent
// being that of the first digit.
void layout_float(std::string& out, bool negative, std::string_view digits, int exponent) {
    if (negative) out += '-';
    if (exponent < -4 || exponent > 6) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'E';
        write_integer(out, exponent);
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
    } else {
        const auto whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out.append(digits);
            out.append(whole - digits.size(), '0');
        } else {
            out.append(digits.substr(0, whole));
            out += '.';
            out.append(digits.substr(whole));
        }
    }
}

template <class F>
void write_floating(std::string& out, F value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0" : "0";
        return;
    }
    // Scientific form gives the shortest digits that read back, "-d.ddde-XX", and their exponent.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, std::abs(value), std::chars_format::scientific);
    const std::string_view scientific(text, static_cast<std::size_t>(result.ptr - text));
    const std::size_t e = scientific.find('e');
    char digits[32];
    std::size_t count = 0;
    for (const char c : scientific.substr(0, e)) {
        if (c != '.') digits[count++] = c;
    }
    std::string_view exponent_text = scientific.substr(e + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    layout_float(out, std::signbit(value), std::string_view(digits, count), exponent);
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Texts from the cards, the files and the request itself can hold any bytes; a client's
            // JSON parser may refuse the whole answer for one ill-formed sequence.
            const Utf8Sequence sequence = utf8_sequence(text, i);
            if (!sequence.well_formed) {
                out.append(text.substr(run, i - run));
                out += "\\ufffd";
                run = i + sequence.length;
            }
            i += sequence.length - 1;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += hex_digits[c >> 4];
                out += hex_digits[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

void write_float(std::string& out, float value) { write_floating(out, value); }
void write_float(std::string& out, double value) { write_floating(out, value); }

}  // namespace vq::json
