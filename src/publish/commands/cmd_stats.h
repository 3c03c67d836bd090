#pragma once

// stats run as the command runs it: the report to out, the messages to err,
// and the exit code.

#include <iosfwd>

struct StatsOptions;
int run_stats(const StatsOptions& options, std::ostream& out, std::ostream& err);
