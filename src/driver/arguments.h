#pragma once

#include <string>

// The updater's own arguments as they are handed on to the program it starts.

// One argument as it is written into a command line so that the started
// program's CommandLineToArgvW and C runtime give it back unchanged: one that
// is empty or holds a blank, a tab or a double quote is put in double quotes
// with the standard backslash rules; any other is returned as it is.
std::string quoted_argument(const std::string& argument);

// Arguments 1..argc-1 (UTF-8), each preceded by one blank and written as
// quoted_argument gives it.
std::string forwarded_arguments(int argc, const char* const* argv);
