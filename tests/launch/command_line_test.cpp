#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "launch/launch.h"

namespace {

struct CommandLineCase {
    const char* path;
    const char* arguments;
    const char* expected;
};

void PrintTo(const CommandLineCase& c, std::ostream* out) {
    *out << "path [" << c.path << "] arguments [" << c.arguments << "]";
}

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, IsTheQuotedPathOneBlankAndTheArgumentsUnchanged) {
    const CommandLineCase& c = GetParam();
    EXPECT_EQ(launch_command_line(c.path, c.arguments), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(
        // The silent installer.
        CommandLineCase{"C:\\Apps\\Tool\\tool.exe", "/S", "\"C:\\Apps\\Tool\\tool.exe\" /S"},
        // No arguments: the line ends in the one blank.
        CommandLineCase{"C:\\Apps\\Tool\\tool.exe", "", "\"C:\\Apps\\Tool\\tool.exe\" "},
        // Forwarded arguments begin with their own blank: two follow the quote.
        CommandLineCase{"C:\\Apps\\Tool\\tool.exe", " a b", "\"C:\\Apps\\Tool\\tool.exe\"  a b"},
        // Blanks in the path stay inside the quotes.
        CommandLineCase{"C:\\Program Files\\My App\\app.exe", " x",
                        "\"C:\\Program Files\\My App\\app.exe\"  x"},
        // Nothing is escaped: not a quote in the path, nor quotes in arguments.
        CommandLineCase{"C:\\odd\"dir\\app.exe", "\"q\" \\\"",
                        "\"C:\\odd\"dir\\app.exe\" \"q\" \\\""}));

}  // namespace
