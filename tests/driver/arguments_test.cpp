// The arguments a start hands on to the programs it starts.

#include "driver/arguments.h"

#include <windows.h>
//
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utf8.h"

namespace {

// The result starts with a blank whenever there is an argument to pass on, so it can follow a
// quoted program path directly. argv[0] is left out: a lone "updater.exe" gives an empty string.
// An empty argument must become "" in quotes, or the receiver would count one argument fewer.
TEST(Arguments, Forwarded) {
    const struct {
        std::vector<const char*> argv;
        const char* joined;
    } rows[] = {
        {{"updater.exe"}, ""},
        {{"updater.exe", "a", "b"}, " a b"},
        {{"updater.exe", ""}, " \"\""},
        {{"updater.exe", "a", "", "b"}, " a \"\" b"},
        {{"updater.exe", "with blank", "\"q\""}, " \"with blank\" \"\\\"q\\\"\""},
        {{"updater.exe", "--open", "doc.txt"}, " --open doc.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.joined);
        // The vectors have no closing null pointer, so the count alone marks the end of argv.
        EXPECT_EQ(forwarded_arguments(static_cast<int>(row.argv.size()), row.argv.data()),
                  row.joined);
    }
}

// The system's own parser gives back exactly the arguments that were joined.
TEST(Arguments, ForwardedRoundTripThroughCommandLineToArgvW) {
    const std::vector<std::vector<const char*>> vectors{
        {"updater.exe"},
        {"updater.exe", "C:\\My Files\\doc.txt"},
        {"updater.exe", "say \"hi\"", "", "\t", " "},
        {"updater.exe", "line\nbreak", "\n", "vertical\vtab", "\v"},
        {"updater.exe", "trailing\\", "trailing blank\\", "\\\\", "\\\\ \\\\"},
        {"updater.exe", "a\\\\\"b", "\"\"", "\\\"", "x\"y z"},
        {"updater.exe", "\xE7\x94\xA8\xE6\x88\xB7 caf\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& argv : vectors) {
        // A fixed program path takes the place of argv[0], because the parser reads the first
        // token by rules of its own. Comparison therefore starts at index 1.
        const std::string line =
            "\"C:\\x\\app.exe\"" + forwarded_arguments(static_cast<int>(argv.size()), argv.data());
        SCOPED_TRACE(line);
        int count = 0;
        LPWSTR* parsed = CommandLineToArgvW(to_wide(line).c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        std::vector<std::string> back;
        for (int i = 1; i < count; ++i) back.push_back(to_utf8(parsed[i]));
        // The parser returns pointers and strings in one block, so one LocalFree releases them
        // after the copies are made.
        LocalFree(parsed);
        const std::vector<std::string> expected(argv.begin() + 1, argv.end());
        EXPECT_EQ(back, expected);
    }
}

}  // namespace
