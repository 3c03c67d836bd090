// quoted_argument (include/command_line.h), shared by the updater, which hands
// its own arguments on, and the publisher's tool, which starts programs: one
// table, and on Windows the system's own parser reading each row back.

#include "command_line.h"

#ifdef _WIN32
#include <windows.h>
//
#include <shellapi.h>

#include "utf8.h"
#endif

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
    const char* argument;
    const char* written;
};

const Row rows[] = {
    // Appended as they are: nothing that a parser would split or drop.
    {"a", "a"},
    {"/S", "/S"},
    {"-V2", "-V2"},
    {"makensis", "makensis"},
    {"script.nsi", "script.nsi"},
    {"C:\\dir\\", "C:\\dir\\"},
    {"C:\\plain\\", "C:\\plain\\"},
    {"\\", "\\"},
    {"a\\\\b", "a\\\\b"},
    {"caf\xC3\xA9-\xE4\xB8\xAD", "caf\xC3\xA9-\xE4\xB8\xAD"},
    // Quoted.
    {"", "\"\""},
    {"with blank", "\"with blank\""},
    {"a b", "\"a b\""},
    {"C:\\Program Files\\NSIS\\makensis.exe", "\"C:\\Program Files\\NSIS\\makensis.exe\""},
    {"tab\there", "\"tab\there\""},
    {"line\nbreak", "\"line\nbreak\""},
    {"vertical\vtab", "\"vertical\vtab\""},
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\"\\\"\""},
    {"\xC3\xA9t\xC3\xA9 1", "\"\xC3\xA9t\xC3\xA9 1\""},
    // Backslashes before a quote, and before the closing quote, double.
    {"C:\\My Files\\", "\"C:\\My Files\\\\\""},
    {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
    {"a\\\"b", "\"a\\\\\\\"b\""},
    {"a\\\"b c", "\"a\\\\\\\"b c\""},
    {"a\\\\\" c", "\"a\\\\\\\\\\\" c\""},
    {"a\\b c", "\"a\\b c\""},
    {"\\\\server\\my share", "\"\\\\server\\my share\""},
};

TEST(QuotedArgument, Table) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        EXPECT_EQ(quoted_argument(row.argument), row.written);
    }
}

// What a started program's CommandLineToArgvW reads: each row's argument,
// unchanged, after a program name.
TEST(QuotedArgument, RoundTripThroughCommandLineToArgvW) {
#ifndef _WIN32
    GTEST_SKIP() << "CommandLineToArgvW is Windows' own; shown in the Windows build";
#else
    for (const Row& row : rows) {
        SCOPED_TRACE(row.argument);
        const std::string line = "\"C:\\x\\app.exe\" " + quoted_argument(row.argument);
        int count = 0;
        LPWSTR* parsed = CommandLineToArgvW(to_wide(line).c_str(), &count);
        ASSERT_NE(parsed, nullptr);
        const std::string back =
            count == 2 ? to_utf8(parsed[1]) : "<" + std::to_string(count) + " arguments>";
        LocalFree(parsed);
        EXPECT_EQ(back, row.argument);
    }
#endif
}

}  // namespace
