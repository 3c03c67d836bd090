#include "net/printable.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(Printable, EscapesWhatCouldActOnATerminal) {
    const struct {
        const char* label;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(net::printable(c.text), c.printed);
    }
}

}  // namespace
