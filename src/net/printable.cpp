#include "net/printable.h"

#include <cstddef>
#include <cstdio>

#include "utf8_decode.h"

namespace {

void append_escaped(std::string& out, unsigned char byte) {
    char text[5];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    out += text;
}

// Unicode's bidirectional and invisible format controls: they reorder or hide
// the text around them, so "evil\u{202E}exe.txt" would read "eviltxt.exe".
bool is_format_control(std::uint32_t point) {
    return (point >= 0x200B && point <= 0x200F) ||  // zero widths, LRM, RLM
           (point >= 0x2028 && point <= 0x202E) ||  // line and paragraph separators, embeddings
           (point >= 0x2066 && point <= 0x2069) ||  // isolates
           point == 0xFEFF;                         // zero width no-break space
}

}  // namespace

namespace net {

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        std::uint32_t point = 0;
        const std::size_t length = utf8::decode(text, at, point);
        if (length == 0 || point < 0x20 || point == 0x7F) {
            append_escaped(out, lead);
            ++at;
            continue;
        }
        if (point >= 0x80 && point <= 0x9F) {  // C1 controls, written C2 80 to C2 9F
            append_escaped(out, lead);
            append_escaped(out, static_cast<unsigned char>(text[at + 1]));
        } else if (is_format_control(point)) {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(point));
            out += escaped;
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    return out;
}

}  // namespace net
