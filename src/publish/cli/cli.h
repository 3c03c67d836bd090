#pragma once

// The command line: one table of commands (cli.cpp), each row carrying its
// options, its help text and its handler (commands/), and one parser for all
// of them.

#include <string>
#include <vector>

#include "publish/cli/publish.h"
#include "publish/commands/commands.h"

// Reads args (without the command name) against the command's options; false
// with error set on a usage error. After "--" every argument is a file.
[[nodiscard]] bool parse_arguments(const Arguments& args, const Command& command, Invocation& call,
                                   std::string& error);

// The program's --help, made from the table.
std::string program_usage();

// The row of a command name, or null.
const Command* find_command(const std::string& name);
