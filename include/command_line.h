#pragma once

// One argument as it is written into a Windows command line, so that the
// started program's CommandLineToArgvW and C runtime give it back unchanged.
// A pure function of its text, shared by the updater (which hands its own
// arguments on) and the publisher's tool (which starts programs on either
// system).

#include <cstddef>
#include <string>

// An argument that is empty or holds a blank, a tab, a newline, a vertical tab
// or a double quote is put in double quotes with the standard backslash rules;
// any other is returned as it is.
[[nodiscard]] inline std::string quoted_argument(const std::string& argument) {
    // A newline or vertical tab is quoted too, as Microsoft's guidance for
    // these parsers does: an argument holding one reads back the same.
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are literal except in front of a double quote, where
        // each pair stands for one backslash and a single one escapes the quote.
        quoted.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        quoted += c;
        backslashes = 0;
    }
    // Before the closing quote every backslash is doubled.
    quoted.append(2 * backslashes, '\\');
    quoted += '"';
    return quoted;
}
