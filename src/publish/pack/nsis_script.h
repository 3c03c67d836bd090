#pragma once

// The NSIS script of an installer made by `updater-publish pack`. It names
// nothing of the publisher's files: makensis runs in the tool's staging
// folder, and the script refers to what is staged there by fixed relative
// names (see build.h). What the installer writes and where it finds at run
// time in the staged plan (layout.h). The few texts it must hold (what the
// user sees, the version's resource strings) go through the two encodings
// below, which makensis cannot expand.

#include <string>

#include "publish/pack/layout.h"

// Exit codes of the installers pack makes, besides NSIS's own (0 done, 1
// cancelled by the user, 2 aborted).
constexpr int installer_exit_failed = 2;            // not installed; the previous version is whole
constexpr int installer_exit_not_installation = 3;  // not this application's installation

// What the script needs besides the values: facts of the staging folder.
struct ScriptFacts {
    unsigned long long staged_bytes = 0;  // what the installer unpacks into the installation
    bool next_settings = false;           // an update that installs new settings (next.cfg)
    std::string settings_sha256;          // of those settings' bytes (lower-case hex), recorded
    // First installer: a line that has makensis run the signing helper on
    // the uninstaller it writes (uninstfinalize_line), or empty.
    std::string uninstaller_finalize;
};

// The script: UTF-8 with a byte-order mark, "Unicode true". Only for values
// without a pack_problem.
[[nodiscard]] std::string nsis_script(const PackValues& values, const ScriptFacts& facts);

// A double-quoted NSIS string read when the installer runs: "$" as
// ${U+24}${U+24} (makensis makes "$$" of it, the installer "$"), quotes and
// line breaks as $\" $\r $\n $\t. Nothing in it is a variable or a define.
[[nodiscard]] std::string nsis_runtime_string(const std::string& text);

// A quoted NSIS string read by makensis itself (a version resource value):
// "$" as ${U+24}, which makensis never expands further, quoted with a quote
// character the text lacks. Empty when the text holds a line break or all
// three quote characters.
[[nodiscard]] std::string nsis_compile_string(const std::string& text);

// The numeric X.X.X.X that VIProductVersion demands: the version's leading
// numbers, then zeros.
[[nodiscard]] std::string numeric_product_version(const std::string& version);
