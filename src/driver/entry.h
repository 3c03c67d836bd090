#pragma once

#include <string>

// What one start of the updater computes before it does any work. The string
// functions are pure so the run flow's inputs can be tested as text.

// Everything up to and including the last backslash; the whole path when it
// has none.
std::string directory_part(const std::string& path);
// Everything after the last backslash; the whole path when it has none.
std::string file_name_part(const std::string& path);

// The full path of the running executable in its long form, UTF-8.
std::string executable_path();
// The long form of a path (each 8.3 component spelt out in full); the path
// unchanged when it cannot be resolved (it does not exist, no access).
std::string long_path(const std::string& path);
// The running updater's directory, ending in a backslash.
std::string executable_directory();
// The running updater's file name, without its directory.
std::string executable_file_name();

// One argument as it is written into a command line so that the started
// program's CommandLineToArgvW and C runtime give it back unchanged: one that
// is empty or holds a blank, a tab or a double quote is put in double quotes
// with the standard backslash rules; any other is returned as it is.
std::string quoted_argument(const std::string& argument);

// Arguments 1..argc-1 (UTF-8), each preceded by one blank and written as
// quoted_argument gives it.
std::string forwarded_arguments(int argc, const char* const* argv);

// The single-instance mutex name for an application.
std::string instance_mutex_name(const std::string& appName);

// Whether this process is the first instance, from the mutex creation: it
// needs a handle (without one no lock is held, so the run must not do update
// work), and the error read right after the call must be neither "already
// exists" nor "access denied".
bool is_first_instance(bool mutex_created, unsigned long last_error);

// The root directory and settings path handed to load_config.
std::string root_directory_argument(const std::string& executable_directory);
std::string config_path(const std::string& executable_directory);

// Whether the file at path can be opened for reading (it is closed at once).
bool file_readable(const std::string& path);

// versionsDir + version + "\" + the updater's file name: where an installer
// puts the executable of the version it installed.
std::string version_executable_path(const std::string& versions_dir, const std::string& version,
                                    const std::string& executable_file_name);
