#pragma once

// The fixed parts of every installer pack makes (nsis_script.cpp puts them
// together): they take every name from the staged plan when the installer
// runs, so they hold no text of any release.

// The functions: the plan's entries parsed, swapped in and undone, the
// journal, what an earlier installer left settled, the settings compared.
// Ends with "SetErrorLevel " inside Fail: the exit code and the rest follow.
extern const char* const nsis_functions;

// The section's start, once $Work names the working folder: what earlier
// runs left, the space, this run's folder unpacked, the journal.
extern const char* const nsis_install_body;

// The section's end: the swaps, the journal done, the leftovers removed, or
// everything undone.
extern const char* const nsis_commit_body;
