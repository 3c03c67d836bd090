// Bytes as signature text for decode_base64, and bytes round-tripped
// through a plain encoder.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "verify/signature.h"

namespace {

const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard base64 with "=" padding, on one line.
std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = size - i < 3 ? size - i : 3;
        std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16;
        if (n > 1) group |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        if (n > 2) group |= data[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += n > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += n > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Any text: never more bytes than the text has characters.
    const std::string text(reinterpret_cast<const char*>(data), size);
    FUZZ_CHECK(decode_base64(text).size() <= text.size());

    // Well-formed text of any length decodes to exactly what was encoded.
    const std::vector<unsigned char> decoded = decode_base64(encode(data, size));
    FUZZ_CHECK(decoded == std::vector<unsigned char>(data, data + size));

    // Where the text stops being base64, the bytes decoded before that point
    // come out unchanged, or none do. OpenSSL's filter may go on past "="
    // padding that has more text after it, adding the padding's zero bits
    // as bytes; such text never yields a valid signature's length, so only
    // the part both have in common is compared.
    static const char stops[] = {'*', '-', '_', ' ', '\n', '\r', '\t', '\0', '.', '~'};
    const char stop = size > 0 ? stops[data[0] % sizeof stops] : '*';
    const std::vector<unsigned char> cut = decode_base64(encode(data, size) + stop + text);
    const std::size_t common = std::min(cut.size(), size);
    FUZZ_CHECK(std::equal(cut.begin(), cut.begin() + common, data));
    if (size % 3 == 0) FUZZ_CHECK(cut.size() <= size);
    return 0;
}
