// Text from the network as the publisher's tool prints it (net::printable).

#include <string>

#include <gtest/gtest.h>

#include "net/printable.h"

namespace {

// Compares the exact output of net::printable for a table of texts. Well-formed text passes
// unchanged, while control characters and invalid UTF-8 become \xNN with upper-case digits.
// Escaping goes byte by byte: U+009B is validly stored as C2 9B, yet as a control character it
// prints as \xC2\x9B.
TEST(PrintableNetworkText, ControlsAndInvalidUtf8BecomeHexEscapes) {
    const struct {
        const char* what;
        // std::string lets a row hold a NUL byte: the tab, NUL and 1F row passes its length, 3,
        // since a plain literal would end at the NUL.
        std::string text, printed;
    } cases[] = {
        {"plain text", "http://127.0.0.1/v.json?a=1&b=%20", "http://127.0.0.1/v.json?a=1&b=%20"},
        {"the empty text", "", ""},
        {"a terminal title and a cleared screen", "http://x/\x1b]0;owned\x07\x1b[2J\x1b[H",
         "http://x/\\x1B]0;owned\\x07\\x1B[2J\\x1B[H"},
        {"a line break that would start a fake line", "a\r\nok      staged",
         "a\\x0D\\x0Aok      staged"},
        {"tab, NUL and the last C0", std::string("\t\0\x1f", 3), "\\x09\\x00\\x1F"},
        {"DEL", "a\x7f", "a\\x7F"},
        {"C1 CSI and NEL in UTF-8",
         "\xc2\x9b"
         "2J\xc2\x85",
         "\\xC2\\x9B2J\\xC2\\x85"},
        {"U+00A0 and U+00E9 are text", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"CJK and a four-byte character", "\xe7\x94\xa8\xf0\x9f\x98\x80",
         "\xe7\x94\xa8\xf0\x9f\x98\x80"},
        {"a lone C1 byte", "\x9b[2J", "\\x9B[2J"},
        {"a lead byte cut off at the end", "ab\xe7\x94", "ab\\xE7\\x94"},
        {"a lead byte followed by ASCII", "\xc3(", "\\xC3("},
        {"an overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"a surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"bytes that never occur", "\xfe\xff", "\\xFE\\xFF"},
    };
    // A backslash is ordinary text and stays single, which is why printing an already printed text
    // changes nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(net::printable(c.text), c.printed) << c.what;
        // What is printed holds no control byte and escapes nothing twice.
        EXPECT_EQ(net::printable(c.printed), c.printed) << c.what;
    }
}

}  // namespace
