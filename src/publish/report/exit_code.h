#pragma once

// The exit codes of every command, one meaning each.

constexpr int exit_ok = 0;
// The command ran and failed, or what it was given is refused: a release, a
// settings file, a version, a file in the folder to pack.
constexpr int exit_failure = 1;
// The command line was wrong: an unknown command or option, a missing or
// repeated option, a value that is no value of its option (a number out of
// range, a word the option does not know), the wrong number of files.
constexpr int exit_usage = 2;
