#include "net/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Printable, EscapesWhatCouldActOnATerminal) {
    const struct {
        const char* label;
        // These are std::string so that a row can hold a NUL: "a\0b\tc\x7F" is built with its
        // length, 6, since the literal alone would end after the "a". Some literals are split
        // after an escape such as \xAE because the next letter, here the e of "exe.txt", would be
        // read as another hex digit.
        std::string text, printed;
    } cases[] = {
        {"plain", "http://example.test/a b?c=1", "http://example.test/a b?c=1"},
        {"backslash and quotes stay", "C:\\x \"q\"", "C:\\x \"q\""},
        {"letters beyond ASCII stay", "Jos\xC3\xA9 \xE7\x94\xA8\xE6\x88\xB7 \xF0\x9F\x98\x80",
         "Jos\xC3\xA9 \xE7\x94\xA8\xE6\x88\xB7 \xF0\x9F\x98\x80"},
        {"a title sequence", "\x1B]0;owned\x07ok", "\\x1B]0;owned\\x07ok"},
        {"a fake line", "x\r\nok      staged", "x\\x0D\\x0Aok      staged"},
        {"NUL, tab, DEL", std::string("a\0b\tc\x7F", 6), "a\\x00b\\x09c\\x7F"},
        {"C1 controls",
         "\xC2\x9B"
         "2J \xC2\x85 \xC2\xA0",
         "\\xC2\\x9B2J \\xC2\\x85 \xC2\xA0"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a cut sequence", "\xE7\x94", "\\xE7\\x94"},
        {"an overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"a lead byte at the end", "ok\xC3", "ok\\xC3"},
        {"the empty text", "", ""},
        {"a terminal title and a cleared screen", "http://x/\x1b]0;owned\x07\x1b[2J\x1b[H",
         "http://x/\\x1B]0;owned\\x07\\x1B[2J\\x1B[H"},
        {"tab, NUL and the last C0", std::string("\t\0\x1f", 3), "\\x09\\x00\\x1F"},
        {"a lone C1 byte", "\x9b[2J", "\\x9B[2J"},
        {"a lead byte followed by ASCII", "\xc3(", "\\xC3("},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
        {"bytes that never occur", "\xfe\xff", "\\xFE\\xFF"},
        // Bidirectional and invisible format controls reorder or hide what a
        // name says: "evil<RLO>exe.txt" would read "eviltxt.exe".
        {"a right-to-left override",
         "evil\xE2\x80\xAE"
         "exe.txt",
         "evil\\u{202E}exe.txt"},
        {"embeddings and overrides", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
         "\\u{202A}\\u{202B}\\u{202C}\\u{202D}"},
        {"isolates", "\xE2\x81\xA6\xE2\x81\xA9", "\\u{2066}\\u{2069}"},
        {"zero widths and marks",
         "a\xE2\x80\x8B"
         "b\xE2\x80\x8F"
         "c",
         "a\\u{200B}b\\u{200F}c"},
        {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
        {"a byte-order mark", "\xEF\xBB\xBFname", "\\u{FEFF}name"},
        {"neighbours that stay", "\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A backslash is not escaped itself, so the four characters \x1B print exactly like a raw
        // ESC byte. The second call below depends on that.
        EXPECT_EQ(net::printable(c.text), c.printed);
        // What is printed holds no control byte and escapes nothing twice.
        EXPECT_EQ(net::printable(c.printed), c.printed);
    }
}

}  // namespace
