// check's verdict: its last line and exit, from the findings alone.

#include <cstddef>
#include <string>

#include "publish/check/live_check.h"
#include "publish/text/text.h"

Verdict verdict_of(const Report& report, const CheckOptions& options) {
    Verdict verdict;
    std::size_t warnings = 0;
    // Starts true only when there is an error, and the first error whose id does not begin with
    // "next." clears it. What remains true means that errors exist and that they concern only the
    // settings to ship next.
    bool next_error_only = report.has_error();
    for (const Finding& finding : report.findings) {
        if (finding.level == Finding::warning) ++warnings;
        // rfind from position 0 can match only at the start, so this is a prefix test.
        if (finding.level == Finding::error && finding.id.rfind("next.", 0) != 0)
            next_error_only = false;
    }
    const bool strict_refusal = options.strict && warnings > 0;
    verdict.passed = report.staged && !report.has_error() && !strict_refusal;
    if (verdict.passed) {
        verdict.text = "an updater with these settings would stage version " +
                       json_string_literal(report.version);
    } else if (report.staged && next_error_only) {
        verdict.text = "an updater with these settings would stage version " +
                       json_string_literal(report.version) +
                       ", but its key rotation would fail the clients that install it";
    } else if (report.staged && !report.has_error()) {
        // Staged without an error yet not passed leaves only the strict refusal, so warnings is at
        // least 1 here.
        verdict.text = "--strict: " + std::to_string(warnings) + " warning" +
                       (warnings == 1 ? " fails" : "s fail") + " the check";
    } else if (!report.has_error() && options.has_installed &&
               report.version == options.installed) {
        verdict.text = "nothing would be staged: the installed version is the server's";
    } else {
        verdict.text = "an updater with these settings would not stage this release";
    }
    return verdict;
}
