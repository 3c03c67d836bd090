// The text pieces every job shares: the one URL splitter, the one reader of
// numbers on the command line, the one UTF-8 decoder and the small pieces.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/text/text.h"
#include "publish/text/url.h"
#include "utf8_decode.h"

namespace {

// The one way a URL is split, for absolute URLs and for targets alone.
TEST(Url, SplitsEveryWayTheToolNeeds) {
    struct Case {
        const char* text;
        const char* origin;
        const char* target;
        const char* path;
        const char* file_name;
    };
    const Case cases[] = {
        {"https://h.example:8443/demo/a%20b.exe?x=1#f", "https://h.example:8443",
         "/demo/a%20b.exe?x=1", "/demo/a%20b.exe", "a%20b.exe"},
        {"http://host", "http://host", "/", "/", ""},
        {"http://host?q", "http://host", "/?q", "/", ""},
        {"http://host#frag", "http://host", "/", "/", ""},
        {"http://host/dir/", "http://host", "/dir/", "/dir/", ""},
        {"https://u.example/demo/version.json?a=/b.exe", "https://u.example",
         "/demo/version.json?a=/b.exe", "/demo/version.json", "version.json"},
        {"/d/p.exe?v=2#f", "", "/d/p.exe?v=2", "/d/p.exe", "p.exe"},
        {"/a/b://c", "", "/a/b://c", "/a/b://c", "c"},
        {"", "", "/", "/", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(url::origin(c.text), c.origin);
        EXPECT_EQ(url::target(c.text), c.target);
        EXPECT_EQ(url::path(c.text), c.path);
        EXPECT_EQ(url::file_name(c.text), c.file_name);
    }
}

TEST(BoundedInteger, TakesDigitsOnlyWithinTheBounds) {
    struct Case {
        const char* text;
        std::int64_t low, high;
        bool taken;
        std::int64_t value;
    };
    const Case cases[] = {
        {"5", 1, 3600, true, 5},
        {"3600", 1, 3600, true, 3600},
        {"3601", 1, 3600, false, 0},
        {"0", 1, 3600, false, 0},
        {"-5", -10, 10, true, -5},
        {"-2147483648", INT32_MIN, INT32_MAX, true, INT32_MIN},
        {"2147483648", INT32_MIN, INT32_MAX, false, 0},
        {"4294967296", INT32_MIN, INT32_MAX, false, 0},
        {"99999999999999999999999", INT32_MIN, INT32_MAX, false, 0},
        {"", 1, 10, false, 0},
        {"-", -10, 10, false, 0},
        {" 5", 1, 10, false, 0},  // strtol took a leading blank
        {"5 ", 1, 10, false, 0},
        {"+5", 1, 10, false, 0},  // and a sign
        {"5s", 1, 10, false, 0},
        {"0x10", 1, 100, false, 0},
        {"007", 1, 10, true, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::int64_t value = -99;
        EXPECT_EQ(parse_bounded_integer(c.text, c.low, c.high, value), c.taken);
        EXPECT_EQ(value, c.taken ? c.value : -99);
    }
}

TEST(Utf8Decode, TakesOnlyValidSequences) {
    struct Case {
        const char* label;
        std::string text;
        std::size_t length;
        std::uint32_t point;
    };
    const Case cases[] = {
        {"ASCII", "a", 1, 'a'},
        {"two bytes", "\xC3\xA9", 2, 0xE9},
        {"three bytes", "\xE7\x94\xA8", 3, 0x7528},
        {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
        {"the last code point", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"a continuation byte", "\x80", 0, 0},
        {"an overlong slash", "\xC0\xAF", 0, 0},
        {"an overlong three-byte form", "\xE0\x80\xAF", 0, 0},
        {"an overlong four-byte form", "\xF0\x80\x80\xAF", 0, 0},
        {"a surrogate", "\xED\xA0\x80", 0, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"cut short", "\xE7\x94", 0, 0},
        {"a lead byte and ASCII", "\xC3(", 0, 0},
        {"a byte no sequence has", "\xFF", 0, 0},
        {"nothing", "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::uint32_t point = 0;
        EXPECT_EQ(utf8::decode(c.text, 0, point), c.length);
        if (c.length != 0) {
            EXPECT_EQ(point, c.point);
            std::string again;
            utf8::append(again, point);
            EXPECT_EQ(again, c.text);  // the round trip
        }
    }
    std::vector<std::uint32_t> points;
    EXPECT_TRUE(utf8::decode_all("a\xC3\xA9", points));
    EXPECT_EQ(points, (std::vector<std::uint32_t>{'a', 0xE9}));
    EXPECT_FALSE(utf8::decode_all("a\xC3", points));
}

TEST(Paths, FileNamesAndFoldersAsTheReleaseFoldersSpellThem) {
    EXPECT_EQ(path_file_name("release/2.0/demo-2.0.exe"), "demo-2.0.exe");
    EXPECT_EQ(path_file_name("C:\\release\\version.json"), "version.json");
    EXPECT_EQ(path_file_name("version.json"), "version.json");
    EXPECT_EQ(path_in_folder("release/2.0", "version.json"), "release/2.0/version.json");
    EXPECT_EQ(path_in_folder("release/2.0/", "version.json"), "release/2.0/version.json");
    EXPECT_EQ(path_in_folder("C:\\release\\", "version.json"), "C:\\release\\version.json");
    EXPECT_EQ(path_in_folder("", "version.json"), "version.json");
}

TEST(LastLines, TheToolsReasonAtTheEnd) {
    EXPECT_EQ(last_lines("one\ntwo\nthree\n\n", 2), "two\nthree");
    EXPECT_EQ(last_lines("one\r\ntwo\r\n", 5), "one\r\ntwo");
    EXPECT_EQ(last_lines("", 3), "");
}

TEST(Calendar, DaysSinceTheEpochAsDates) {
    const struct {
        std::int64_t days;
        std::int64_t year;
        unsigned month, day;
    } rows[] = {{0, 1970, 1, 1}, {-1, 1969, 12, 31}, {11016, 2000, 2, 29}, {20808, 2026, 12, 21}};
    for (const auto& row : rows) {
        std::int64_t year = 0;
        unsigned month = 0, day = 0;
        civil_from_days(row.days, year, month, day);
        EXPECT_EQ(year, row.year) << row.days;
        EXPECT_EQ(month, row.month) << row.days;
        EXPECT_EQ(day, row.day) << row.days;
    }
}

}  // namespace
