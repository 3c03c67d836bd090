#pragma once

// check's report as text, one line per finding, or as one JSON document.

#include <iosfwd>

#include "publish/live_check.h"

const char* level_name(Finding::Level level);

// "ok      message" per finding, then "staged   ..." or "refused  ...".
void render_text(const Report& report, const Verdict& verdict, std::ostream& out);

// {"staged", "verdict", "version", statuses and sizes, "findings": [...]}.
void render_json(const Report& report, const Verdict& verdict, std::ostream& out);
