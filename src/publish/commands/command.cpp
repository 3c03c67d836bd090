/*
 * Prints the messages that commands share, wraps help text to one width, and reads or writes the
 * values several commands handle alike. The message helpers take the command's name from the
 * invocation, so call.command must be set before any of them is used. Those that end a command
 * return its exit code, which lets a handler report and leave in one return statement. Nothing is
 * kept between calls.
 */
#include "publish/commands/command.h"

#include <ostream>

#include "net/printable.h"
#include "publish/platform/file_io.h"
#include "publish/text/text.h"

namespace {

// The width the help texts keep to.
constexpr std::size_t help_width = 92;

}  // namespace

int usage_error(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": " << net::printable(message)
        << " (see updater-publish "
        << call.command->name << " --help)\n";
    return exit_usage;
}

int failure(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": " << net::printable(message) << "\n";
    return exit_failure;
}

void warn(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": warning: " << net::printable(message)
        << "\n";
}

std::string usage_line(const std::vector<std::string>& words) {
    // A continuation line starts with ten spaces, and the space put before its first word makes
    // the eleventh.
    constexpr std::size_t continuation = 11;  // under the command's name
    std::string text, line;
    for (const std::string& word : words) {
        // The 1 is the joining space, so a line may be exactly help_width long. A word too long
        // for any line is never split; it simply runs over.
        if (!line.empty() && line.size() + 1 + word.size() > help_width) {
            text += line + "\n";
            line.assign(continuation - 1, ' ');
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return text + line + "\n";
}

std::string hanging(const std::string& head, const std::string& text, std::size_t indent) {
    std::string result = head;
    std::size_t column = head.size();
    // The head needs at least one space after it. With indent 6, a head of 5 characters stays on
    // the line and one of 6 pushes the text to the next.
    if (column + 1 > indent) {
        result += "\n";
        column = 0;
    }
    bool line_empty = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t size = end - start;
        // An empty line takes the next word whatever its length, so an overlong word cannot cause
        // endless breaks.
        if (!line_empty && column + 1 + size > help_width) {
            result += "\n";
            column = 0;
            line_empty = true;
        }
        if (line_empty) {
            // Cannot wrap below zero: on an empty line, column is either 0 or the width of a head
            // that was found shorter than indent.
            result.append(indent - column, ' ');
            column = indent;
        } else {
            result += ' ';
            ++column;
        }
        result.append(text, start, size);
        column += size;
        line_empty = false;
        start = end + 1;
    }
    return result + "\n";
}

bool integer_option(const Invocation& call, const std::string& name, std::int64_t low,
                    std::int64_t high, std::int64_t& value, std::string& error) {
    if (parse_bounded_integer(call.value(name), low, high, value)) return true;
    // The full 32-bit range is described in words, since its limits would read as -2147483648 to
    // 2147483647.
    error = "--" + name + " must be " +
            (low == INT32_MIN && high == INT32_MAX
                 ? std::string("a 32-bit integer")
                 : "a number from " + std::to_string(low) + " to " + std::to_string(high));
    return false;
}

bool emit(const std::string& document, const std::string& out_path, std::ostream& out,
          std::string& error) {
    // Writing to out leaves error untouched; only replacing a file can fail here.
    if (out_path.empty()) {
        out << document;
        out.flush();
        return true;
    }
    return replace_file(out_path, document, error);
}
