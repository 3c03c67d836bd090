#pragma once

// One start of the updater, from its arguments (UTF-8) to its exit code (0 or
// -1).
int run_updater(int argc, const char* const* argv);
