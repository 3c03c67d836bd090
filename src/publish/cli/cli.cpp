/*
 * Parses the command line and runs the command it names. run_publish answers the program's own
 * help, looks the first argument up in command_table and gives the rest to parse_arguments, which
 * fills an Invocation by that command's options and file count. The command's handler runs only if
 * parsing succeeded and no help was asked for, and its return value is passed on. program_usage
 * and find_command read the same table, so a row added there is both listed and found.
 */
#include "publish/cli/cli.h"

#include <algorithm>
#include <ostream>

namespace {

// Every command, in the order the program's --help lists them.
const Command* const command_table[] = {
    &keygen_command, &sign_command, &manifest_command, &verify_command, &config_command,
    &check_command,  &pack_command, &rehearse_command, &stats_command,
};

const Option* find_option(const Command& command, const std::string& name) {
    for (const Option& option : command.options)
        if (name == option.name) return &option;
    return nullptr;
}

}  // namespace

bool parse_arguments(const Arguments& args, const Command& command, Invocation& call,
                     std::string& error) {
    // Set before anything can fail, because run_publish passes call to usage_error after a
    // failure.
    call.command = &command;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" or a single-dash word such as "-x" counts as a file, with "-h" as the
        // exception; after "--" even "-h" is a file.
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
        // The first "=" splits the argument: in "--out=a=b" it is at 5, so the name is the 3
        // characters "out" and the value is "a=b".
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
            // Indexing alone inserts the name with an empty value, which marks the flag as given.
            call.values[name];
        } else if (equals != std::string::npos) {
            call.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is taken as it stands, even if it begins with "--", and ++i keeps
            // the loop from reading it again.
            call.values[name] = args[++i];
        } else {
            error = "--" + name + " needs a value";
            return false;
        }
    }
    // Help needs no mandatory options or files, so it returns before those checks; an unknown
    // option still fails, even beside --help.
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
    // one_or_more_files is a marker and not a count, so it must be handled before the exact
    // comparison below.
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

std::string program_usage() {
    // The summaries start in this column; a continued summary lines up under it.
    constexpr std::size_t column = 12;
    std::string text =
        "usage: updater-publish COMMAND [options]   (updater-publish COMMAND --help for each)\n"
        "\n";
    for (const Command* command : command_table) {
        std::string line = std::string("  ") + command->name;
        // Pads to column 12, or two spaces past a long name: a 6-letter name ends at 8 and is
        // padded to 12, an 11-letter one ends at 13 and is padded to 15.
        line.resize(std::max(column, line.size() + 2), ' ');
        for (const char* c = command->summary; *c != '\0'; ++c) {
            line += *c;
            if (*c == '\n') line.append(column, ' ');
        }
        text += line + "\n";
    }
    return text;
}

const Command* find_command(const std::string& name) {
    for (const Command* command : command_table)
        if (name == command->name) return command;
    return nullptr;
}

int run_publish(const Arguments& args, std::ostream& out, std::ostream& err) {
    // Help that was asked for is a success and goes to out; a call without arguments is a usage
    // error, so the same text goes to err.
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
