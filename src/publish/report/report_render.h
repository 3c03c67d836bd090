#pragma once

// check's report as text, one line per finding, or as one JSON document;
// rehearse lists its findings the same way.

#include <iosfwd>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/report/finding.h"

// "ok", "note", "warning" or "error".
[[nodiscard]] const char* level_name(Finding::Level level);

// [{"level", "id", "message"}, ...] in the order given.
[[nodiscard]] nlohmann::ordered_json findings_json(const std::vector<Finding>& findings);

// "ok      message" per finding, the message escaped (net::printable).
void render_findings_text(const std::vector<Finding>& findings, std::ostream& out);

// The findings' lines, then "staged   ..." or "refused  ...".
void render_text(const Report& report, const Verdict& verdict, std::ostream& out);

// {"staged", "verdict", "version", statuses and sizes, "findings": [...]}.
void render_json(const Report& report, const Verdict& verdict, std::ostream& out);
