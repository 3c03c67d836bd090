#pragma once

// A log file, plain or gzip-compressed, read line by line.

#include <functional>
#include <string>

// Hands every line of the log to on_line; a log that starts with gzip's
// magic bytes is decompressed on the way (rotated logs are .gz, and
// logrotate may have joined several members into one file).
[[nodiscard]] bool read_log_lines(const std::string& path,
                                  const std::function<void(const std::string&)>& on_line,
                                  std::string& error);
