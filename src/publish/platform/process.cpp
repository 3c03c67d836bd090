/*
 * Quotes each argument on its own and joins them with single blanks; no arguments give an empty
 * string.
 */
#include "publish/platform/process.h"

#include "command_line.h"

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& argument : argv) {
        if (!line.empty()) line += ' ';
        line += quoted_argument(argument);
    }
    return line;
}
