#pragma once

// check's report as text, one line per finding, or as one JSON document;
// rehearse lists its findings the same way.

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/report/finding.h"

// "ok", "note", "warning" or "error".
[[nodiscard]] const char* level_name(Finding::Level level);

// [{"level", "id", "message"}, ...] in the order given.
[[nodiscard]] nlohmann::ordered_json findings_json(const std::vector<Finding>& findings);

// A document as the tool prints it: indented, everything beyond ASCII as \u
// escapes (DEL and the C1 controls too, so that text from the network or a
// log cannot steer a terminal), bytes that are not UTF-8 replaced; with a
// final newline.
[[nodiscard]] std::string terminal_json(const nlohmann::ordered_json& document);

// "ok      message" per finding, the message escaped (net::printable).
void render_findings_text(const std::vector<Finding>& findings, std::ostream& out);

// The findings' lines, then "staged   ..." or "refused  ...".
void render_text(const Report& report, const Verdict& verdict, std::ostream& out);

// {"staged", "verdict", "version", statuses and sizes, "findings": [...]}.
void render_json(const Report& report, const Verdict& verdict, std::ostream& out);
