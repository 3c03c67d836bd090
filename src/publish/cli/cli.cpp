#include "publish/cli/cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

#include "publish/cli/commands.h"
#include "publish/platform/file_io.h"

namespace {

// Every command, in the order the program's --help lists them.
const Command* const command_table[] = {
    &keygen_command, &sign_command, &manifest_command, &verify_command, &config_command,
    &check_command,  &pack_command, &rehearse_command, &stats_command,
};

// The width the help texts keep to.
constexpr std::size_t help_width = 92;

const Option* find_option(const Command& command, const std::string& name) {
    for (const Option& option : command.options)
        if (name == option.name) return &option;
    return nullptr;
}

}  // namespace

bool parse_arguments(const Arguments& args, const Command& command, Invocation& call,
                     std::string& error) {
    call.command = &command;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (arg == "-h" && !options_done) {
                call.help = true;
                continue;
            }
            call.files.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            call.help = true;
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name =
            arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const Option* const option = find_option(command, name);
        if (option == nullptr) {
            error = "unknown option --" + name;
            return false;
        }
        if (call.has(name)) {
            error = "--" + name + " is given twice";
            return false;
        }
        if (option->kind == Option::Kind::flag) {
            if (equals != std::string::npos) {
                error = "--" + name + " takes no value";
                return false;
            }
            call.values[name];
        } else if (equals != std::string::npos) {
            call.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            call.values[name] = args[++i];
        } else {
            error = "--" + name + " needs a value";
            return false;
        }
    }
    if (call.help) return true;
    for (const Option& option : command.options) {
        if (option.mandatory && !call.has(option.name)) {
            error = "--" + option.name + " is required";
            return false;
        }
    }
    if (command.file_arguments == 0 && !call.files.empty()) {
        error = "unexpected argument " + call.files.front();
        return false;
    }
    if (command.file_arguments == one_or_more_files) {
        if (call.files.empty()) {
            error = "expected one or more file arguments, got 0";
            return false;
        }
    } else if (call.files.size() != command.file_arguments) {
        error = "expected " + std::to_string(command.file_arguments) + " file argument" +
                (command.file_arguments == 1 ? "" : "s") + ", got " +
                std::to_string(call.files.size());
        return false;
    }
    return true;
}

int usage_error(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": " << message << " (see updater-publish "
        << call.command->name << " --help)\n";
    return exit_usage;
}

int failure(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": " << message << "\n";
    return exit_failure;
}

void warn(const Invocation& call, std::ostream& err, const std::string& message) {
    err << "updater-publish " << call.command->name << ": warning: " << message << "\n";
}

std::string program_usage() {
    // The summaries start in this column; a continued summary lines up under it.
    constexpr std::size_t column = 12;
    std::string text =
        "usage: updater-publish COMMAND [options]   (updater-publish COMMAND --help for each)\n"
        "\n";
    for (const Command* command : command_table) {
        std::string line = std::string("  ") + command->name;
        line.resize(std::max(column, line.size() + 2), ' ');
        for (const char* c = command->summary; *c != '\0'; ++c) {
            line += *c;
            if (*c == '\n') line.append(column, ' ');
        }
        text += line + "\n";
    }
    return text;
}

std::string usage_line(const std::vector<std::string>& words) {
    constexpr std::size_t continuation = 11;  // under the command's name
    std::string text, line;
    for (const std::string& word : words) {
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
    if (column + 1 > indent) {
        result += "\n";
        column = 0;
    }
    bool line_empty = true;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::size_t size = end - start;
        if (!line_empty && column + 1 + size > help_width) {
            result += "\n";
            column = 0;
            line_empty = true;
        }
        if (line_empty) {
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

const Command* find_command(const std::string& name) {
    for (const Command* command : command_table)
        if (name == command->name) return command;
    return nullptr;
}

int run_publish(const Arguments& args, std::ostream& out, std::ostream& err) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? err : out) << program_usage();
        return args.empty() ? exit_usage : exit_ok;
    }
    const Command* const command = find_command(args[0]);
    if (command == nullptr) {
        err << "updater-publish: unknown command \"" << args[0]
            << "\" (see updater-publish --help)\n";
        return exit_usage;
    }
    Invocation call;
    std::string error;
    if (!parse_arguments(Arguments(args.begin() + 1, args.end()), *command, call, error))
        return usage_error(call, err, error);
    if (call.help) {
        out << command->usage;
        return exit_ok;
    }
    return command->run(call, out, err);
}

bool parse_int32(const std::string& text, std::int32_t& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

bool emit(const std::string& document, const std::string& out_path, std::ostream& out,
          std::string& error) {
    if (out_path.empty()) {
        out << document;
        out.flush();
        return true;
    }
    return replace_file(out_path, document, error);
}
