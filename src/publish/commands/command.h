#pragma once

// What a command is written against: its row of the command table (its
// options, help text and handler), the invocation the one option parser
// (cli/) reads from a command line, and the messages and readers every
// command shares.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "publish/report/exit_code.h"

// One option of a command, written "--name value", "--name=value" or, for a
// flag, "--name".
struct Option {
    enum class Kind { value, flag, repeatable };
    std::string name;  // without the leading "--"
    Kind kind = Kind::value;
    bool mandatory = false;

    static Option value(std::string name) { return {std::move(name), Kind::value, false}; }
    static Option required(std::string name) { return {std::move(name), Kind::value, true}; }
    static Option flag(std::string name) { return {std::move(name), Kind::flag, false}; }
    // A value that may be given any number of times, kept in order.
    static Option repeatable(std::string name) {
        return {std::move(name), Kind::repeatable, false};
    }
};

struct Invocation;
using Handler = int (*)(const Invocation& call, std::ostream& out, std::ostream& err);

// file_arguments of a command that takes any number of files but none.
constexpr std::size_t one_or_more_files = static_cast<std::size_t>(-1);

// One row of the command table.
struct Command {
    const char* name;
    const char* summary;  // its line in the program's --help; a '\n' continues under it
    std::vector<Option> options;
    std::size_t file_arguments;  // how many positional arguments it takes, or one_or_more_files
    std::string usage;           // its --help
    Handler run;
};

// A command line read against its command's row.
struct Invocation {
    const Command* command = nullptr;
    std::map<std::string, std::string> values;  // by option name; a flag given maps to ""
    std::vector<std::string> files;             // the positional arguments
    std::map<std::string, std::vector<std::string>> repeated;  // every value of a repeatable
    bool help = false;

    bool has(const std::string& name) const { return values.count(name) != 0; }
    std::string value(const std::string& name, const std::string& fallback = "") const {
        const auto found = values.find(name);
        return found == values.end() ? fallback : found->second;
    }
    std::vector<std::string> all(const std::string& name) const {
        const auto found = repeated.find(name);
        return found == repeated.end() ? std::vector<std::string>{} : found->second;
    }
};

// The messages name the publisher's files, versions and what servers said:
// each goes out through net::printable, so none can drive the terminal.
// "updater-publish NAME: message (see ... --help)" on err, and exit_usage.
int usage_error(const Invocation& call, std::ostream& err, const std::string& message);
// "updater-publish NAME: message" on err, and exit_failure.
int failure(const Invocation& call, std::ostream& err, const std::string& message);
// "updater-publish NAME: warning: message" on err.
void warn(const Invocation& call, std::ostream& err, const std::string& message);

// The words of a usage line ("usage: updater-publish NAME" first), wrapped
// at the width of the help texts with the following lines indented.
std::string usage_line(const std::vector<std::string>& words);

// head, then text from column indent (on the next line when head reaches
// it), wrapped at the width of the help texts under that column.
std::string hanging(const std::string& head, const std::string& text, std::size_t indent);

// --- small pieces several commands use -------------------------------------

// The integer value of option name: decimal digits with an optional leading
// '-', the whole value, from low to high. False with error set ("--bits must
// be a number from 2048 to 16384", "--roll-start must be a 32-bit integer")
// otherwise.
[[nodiscard]] bool integer_option(const Invocation& call, const std::string& name, std::int64_t low,
                                  std::int64_t high, std::int64_t& value, std::string& error);

// The document to out when out_path is empty, or replacing the file.
[[nodiscard]] bool emit(const std::string& document, const std::string& out_path, std::ostream& out,
                        std::string& error);
