#pragma once

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

#include "updater_config.h"

// Reads one JSON document from the stream. Never fails: on a parse error the
// partly built value is returned emptied (an object becomes {}, a number 0).
// Text after the first complete value is not read.
nlohmann::json read_json(std::istream& stream);

// Fills updater_config from the settings file at config_path. Returns 0 when
// all nine keys were read as strings, -1 otherwise; fields read before a
// failure keep their new values.
[[nodiscard]] int load_config(std::string rootDir, std::string executable_directory,
                              std::string config_path);
