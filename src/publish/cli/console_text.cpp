#include "publish/cli/console_text.h"

#include "utf8_decode.h"

StreamKind stream_kind(HandleType type, bool answers_console_mode) {
    return type == HandleType::character && answers_console_mode ? StreamKind::console
                                                                 : StreamKind::bytes;
}

std::size_t complete_utf8_prefix(std::string_view text) {
    // A sequence is at most four bytes: look back at most three for its lead.
    const std::size_t size = text.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(text[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
        const std::size_t length = utf8::announced_length(byte);
        return length > back ? size - back : size;
    }
    return size;
}
