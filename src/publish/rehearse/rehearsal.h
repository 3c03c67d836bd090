#pragma once

// updater-publish rehearse's operation: one release run through the real
// updater in a scratch installation, against a server of its own on
// 127.0.0.1, with what it found as values for the command to render.

#include <functional>
#include <string>
#include <vector>

#include "publish/report/finding.h"

struct RehearsalOptions {
    std::string config, manifest, package, updater, first, previous_manifest, previous_package;
    int installer_seconds = 120;
    // Writes outside the scratch installation the installers mean to make:
    // Windows paths or HKCU keys with wildcards (see outside_pattern.h).
    std::vector<std::string> allow_outside;
    // One line per step as it starts and what it waits for (may be empty).
    std::function<void(const std::string&)> progress;
};

struct RehearsalOutcome {
    std::string version, starting_version;
    std::vector<std::string> notes;
    std::vector<Finding> findings;
    // How long the installers and the updater ran, together: the rest of the
    // rehearsal's time is its own (the prefix, the display, the watching).
    double run_seconds = 0;
};

// Runs the rehearsal; false with error set when the release cannot be
// rehearsed at all (outcome.notes may still say why). Ctrl-C (an
// InterruptWatch the caller holds) ends it early: InterruptWatch::requested().
[[nodiscard]] bool rehearse_release(const RehearsalOptions& options, RehearsalOutcome& outcome,
                                    std::string& error);

// Passed when no step held an error; the text is the first error, or what
// went through.
[[nodiscard]] Verdict rehearsal_verdict(const RehearsalOutcome& outcome);
