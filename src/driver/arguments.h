#pragma once

// The updater's own arguments as they are handed on to the program it starts.

#include <string>

#include "command_line.h"

// Arguments 1..argc-1 (UTF-8), each preceded by one blank and written as
// quoted_argument (command_line.h) gives it.
std::string forwarded_arguments(int argc, const char* const* argv);
