// The publisher's tool's pure pieces, as values: its one option parser over a
// command's row, and the PE resource reader.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/cli/cli.h"
#include "publish/rules/pe_resources.h"
#include "publish/report/report_render.h"
#include "publish/rules/settings.h"

namespace {

int no_handler(const Invocation&, std::ostream&, std::ostream&) { return exit_ok; }

const Command sample{
    "sample",
    "a command for the parser's tests",
    {Option::required("key"), Option::value("out"), Option::flag("json")},
    1,
    "usage: updater-publish sample FILE --key KEY [--out FILE] [--json]\n",
    no_handler,
};

TEST(OptionParser, ReadsEveryCommandsLineTheSameWay) {
    const struct {
        const char* what;
        Arguments args;
        const char* error;  // empty when the line parses
        std::vector<std::pair<std::string, std::string>> values;
        std::vector<std::string> files;
        bool help;
    } cases[] = {
        {"value after the name", {"f", "--key", "k"}, "", {{"key", "k"}}, {"f"}, false},
        {"value after =", {"--key=a=b", "f"}, "", {{"key", "a=b"}}, {"f"}, false},
        {"an empty value", {"--key=", "f"}, "", {{"key", ""}}, {"f"}, false},
        {"a flag", {"f", "--json", "--key", "k"}, "", {{"json", ""}, {"key", "k"}}, {"f"}, false},
        {"a value that looks like an option",
         {"f", "--key", "--json"},
         "",
         {{"key", "--json"}},
         {"f"},
         false},
        {"files after --", {"--key", "k", "--", "--json"}, "", {{"key", "k"}}, {"--json"}, false},
        {"--help wins over what is missing", {"--help"}, "", {}, {}, true},
        {"-h too", {"-h"}, "", {}, {}, true},
        {"unknown option", {"f", "--key", "k", "--bogus"}, "unknown option --bogus", {}, {}, false},
        {"unknown option with a value", {"--bogus=1"}, "unknown option --bogus", {}, {}, false},
        {"given twice", {"f", "--key", "a", "--key=b"}, "--key is given twice", {}, {}, false},
        {"flag given twice",
         {"f", "--key", "k", "--json", "--json"},
         "--json is given twice",
         {},
         {},
         false},
        {"a value for a flag",
         {"f", "--key", "k", "--json=yes"},
         "--json takes no value",
         {},
         {},
         false},
        {"no value at the end", {"f", "--key"}, "--key needs a value", {}, {}, false},
        {"required option", {"f"}, "--key is required", {}, {}, false},
        {"too few files", {"--key", "k"}, "expected 1 file argument, got 0", {}, {}, false},
        {"too many files",
         {"a", "b", "--key", "k"},
         "expected 1 file argument, got 2",
         {},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Invocation call;
        std::string error;
        const bool parsed = parse_arguments(c.args, sample, call, error);
        EXPECT_EQ(parsed, c.error[0] == '\0') << error;
        EXPECT_EQ(error, c.error);
        if (!parsed) continue;
        EXPECT_EQ(call.command, &sample);
        EXPECT_EQ(call.help, c.help);
        EXPECT_EQ(call.values.size(), c.values.size());
        for (const auto& [name, value] : c.values) {
            EXPECT_TRUE(call.has(name)) << name;
            EXPECT_EQ(call.value(name, "absent"), value) << name;
        }
        EXPECT_EQ(call.files, c.files);
    }
}

// A command without file arguments names the one it did not expect.
TEST(OptionParser, NamesAnUnexpectedArgument) {
    const Command bare{"bare", "", {Option::flag("json")}, 0, "", no_handler};
    Invocation call;
    std::string error;
    EXPECT_FALSE(parse_arguments({"--json", "stray"}, bare, call, error));
    EXPECT_EQ(error, "unexpected argument stray");
}

// A command that takes one or more files takes any number but none.
TEST(OptionParser, ReadsOneOrMoreFiles) {
    const Command many{"many", "", {Option::flag("json")}, one_or_more_files, "", no_handler};
    for (const Arguments& args : {Arguments{"a"}, Arguments{"a", "b", "--json", "c"}}) {
        Invocation call;
        std::string error;
        EXPECT_TRUE(parse_arguments(args, many, call, error)) << error;
        EXPECT_EQ(call.files.size(), args.size() - call.values.size());
    }
    Invocation call;
    std::string error;
    EXPECT_FALSE(parse_arguments({"--json"}, many, call, error));
    EXPECT_EQ(error, "expected one or more file arguments, got 0");
}

// config's options are made from the settings table; scripts call them by
// these names.
TEST(CommandTable, ConfigHasOneRequiredOptionPerSetting) {
    const std::vector<std::string> expected = {
        "app-name", "current-version", "patch-version", "tmp-patch",  "patch",
        "app",      "versions-dir",    "version-url",   "public-key",
    };
    std::vector<std::string> names;
    for (const SettingKey& key : settings_keys) {
        SCOPED_TRACE(key.name);
        names.push_back(setting_option_name(key));
        // The tool has its words for every key.
        EXPECT_NE(std::string(setting_words(key).help), "");
        EXPECT_NE(std::string(setting_words(key).value_name), "");
    }
    EXPECT_EQ(names, expected);

    const Command* const config = find_command("config");
    ASSERT_NE(config, nullptr);
    for (const std::string& name : expected) {
        const auto found = std::find_if(config->options.begin(), config->options.end(),
                                        [&](const Option& option) { return option.name == name; });
        ASSERT_NE(found, config->options.end()) << name;
        EXPECT_TRUE(found->mandatory) << name;
        EXPECT_NE(config->usage.find("--" + name + " "), std::string::npos) << name;
    }
}

// Every command of the table answers --help with its own usage, and the
// program's --help lists each by name.
TEST(CommandTable, EachCommandHasItsRow) {
    const std::string usage = program_usage();
    for (const char* name :
         {"keygen", "sign", "manifest", "verify", "config", "check", "pack", "rehearse", "stats"}) {
        const Command* const command = find_command(name);
        ASSERT_NE(command, nullptr) << name;
        EXPECT_NE(command->run, nullptr) << name;
        EXPECT_EQ(
            std::string(command->usage).rfind(std::string("usage: updater-publish ") + name, 0), 0u)
            << name;
        EXPECT_NE(usage.find(std::string("\n  ") + name + " "), std::string::npos) << usage;
    }
    EXPECT_EQ(find_command("publish"), nullptr);
}

// check and rehearse print their findings through one function: what a
// message quotes (a manifest's string, a Location header) cannot steer the
// terminal, while UTF-8 text stays readable.
TEST(FindingLines, MessagesAreEscapedAndLevelsAligned) {
    std::ostringstream out;
    render_findings_text({{Finding::error, "step3.current", "wrote \"V2.0\x1b]0;x\x07\" \xC2\x85"},
                          {Finding::ok, "step1.installed", "Jos\xC3\xA9"}},
                         out);
    EXPECT_EQ(out.str(),
              "error   wrote \"V2.0\\x1B]0;x\\x07\" \\xC2\\x85\n"
              "ok      Jos\xC3\xA9\n");
}

TEST(ExecutionLevel, OnlyAWindowsProgramHasOne) {
    const auto level_of = [](const std::string& bytes) {
        return execution_level([&](std::uint64_t offset, std::size_t size, std::string& out) {
            out = offset < bytes.size() ? bytes.substr(offset, size) : std::string();
            return true;
        });
    };
    EXPECT_EQ(level_of(""), ExecutionLevel::not_a_program);
    EXPECT_EQ(level_of(std::string(4096, 'x')), ExecutionLevel::not_a_program);
    std::string header(4096, '\0');
    header[0] = 'M';
    header[1] = 'Z';
    header[0x3c] = 0x40;
    EXPECT_EQ(level_of(header), ExecutionLevel::not_a_program) << "no PE signature";
    header.replace(0x40, 4, std::string("PE\0\0", 4));
    EXPECT_EQ(level_of(header), ExecutionLevel::not_a_program) << "no optional header";
}

}  // namespace
