/*
 * Judges what was seen of each rehearsal step and rewrites the JSON documents the scratch server
 * and the updater work with, using values alone and touching no file or process. step_findings
 * picks the checks by the step's kind and hands them one StepReport, which gathers their findings
 * under the step's number. The checks run from the gravest cause down and return early where later
 * observations would mean nothing. A closing ok finding is added only when no error came before
 * it, so the order of the checks matters.
 */
#include <nlohmann/json.hpp>

#include "publish/rehearse/rehearse.h"
#include "publish/rules/execution_level.h"
#include "publish/text/text.h"
#include "publish/text/url.h"

namespace {

std::string quoted(const std::string& text) { return json_string_literal(text); }

std::string seconds_word(int seconds) {
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string listed(const std::vector<std::string>& paths) {
    std::string text;
    // Up to five paths are listed in full. Six give five and "and 1 more", and twenty give five
    // and "and 15 more".
    const std::size_t shown = paths.size() < 6 ? paths.size() : 5;
    // Paths as they are (backslashes single), in quotes.
    for (std::size_t i = 0; i < shown; ++i) text += (i == 0 ? "\"" : ", \"") + paths[i] + "\"";
    if (shown < paths.size()) text += " and " + std::to_string(paths.size() - shown) + " more";
    return text;
}

// Holds a reference to the step, so it must not outlive it. Inside step_findings the caller's step
// lasts long enough, and only the findings are returned.
struct StepReport {
    const Step& step;
    std::vector<Finding> findings;

    // Puts the step's number before both the id and the message: in step 2, "staged" becomes
    // "step2.staged" and its text starts with "step 2: ".
    void add(Finding::Level level, const std::string& what, const std::string& message) {
        findings.push_back({level, "step" + std::to_string(step.number) + "." + what,
                            "step " + std::to_string(step.number) + ": " + message});
    }
};

// Gives the path of the updater inside the version's folder, for use in messages. No separator is
// put between versions_dir and the version, so the setting is taken to end with a backslash.
std::string version_folder(const RehearsalFacts& facts, const std::string& version) {
    return facts.versions_dir + version + "\\" + facts.updater_name;
}

// Which way the installed version differs from the release's.
std::string spelling_problem(const RehearsalFacts& facts, const std::string& installed) {
    // Called when the installed version is not the release's, and tells two causes apart. With
    // release 1.2.0 over 1.1.0, an installed 1.1.0 means that the package brought the old version
    // again, while 1.2 means that it spells its own version differently.
    if (installed == facts.starting_version) {
        return "currentVersion names the starting version " + quoted(installed) + ", not " +
               quoted(facts.version) +
               ": the package installed another version (is it the previous release's "
               "package under a new manifest?); every normal start stages it again, a "
               "reinstall loop";
    }
    return "currentVersion names " + quoted(installed) + ", not the manifest's " +
           quoted(facts.version) + " byte for byte: the next normal start takes " +
           quoted(facts.version) +
           "'s folder for stale, removes it and stages the package again, a reinstall loop "
           "at every other start";
}

// level applies to undeclared writes alone. A first installer may well make shortcuts or registry
// keys, so its caller passes note, while undeclared removals are an error whoever made them.
void check_outside(StepReport& report, const StepObservation& seen, Finding::Level level,
                   const std::string& who) {
    if (!seen.written_outside.empty())
        report.add(level, "outside",
                   who + " wrote outside the scratch installation: " +
                       listed(seen.written_outside) +
                       (level == Finding::error
                            ? " (on a user's machine that lands in their files; --allow-outside "
                              "declares writes an installer means to make)"
                            : ""));
    if (!seen.removed_outside.empty())
        report.add(Finding::error, "removed",
                   who + " removed outside the scratch installation: " +
                       listed(seen.removed_outside));
    if (!seen.allowed_outside.empty())
        report.add(Finding::note, "allowed",
                   who + " wrote outside the scratch installation what --allow-outside "
                         "declares: " +
                       listed(seen.allowed_outside));
}

void check_current(StepReport& report, const RehearsalFacts& facts, const StepObservation& seen) {
    // Tested first, because current_version says nothing when the manifest could not be read. The
    // comparison after it is of exact bytes, so 1.2 and 1.2.0 are different versions.
    if (!seen.current_readable) {
        report.add(Finding::error, "current",
                   "currentVersion " + quoted(facts.current_version_setting) +
                       " is missing or not a manifest the updater reads: every start would "
                       "be a first installation");
    } else if (seen.current_version != facts.version) {
        report.add(Finding::error, "current", spelling_problem(facts, seen.current_version));
    } else {
        report.add(Finding::ok, "current",
                   "currentVersion names " + quoted(facts.version) + " byte for byte");
    }
}

void starting_point(StepReport& report, const RehearsalFacts& facts, const StepObservation& seen,
                    bool first_installer) {
    const std::string who = first_installer ? "the first installer" : "the previous release";
    // Without a start or an end within the bound, the remaining observations describe a half-done
    // installation, so the check stops at that one error.
    if (!seen.started) {
        report.add(Finding::error, "start", who + " could not be started");
        return;
    }
    if (seen.timed_out) {
        report.add(Finding::error, "bound",
                   who + " did not end within " + seconds_word(seen.bound_seconds) +
                       (first_installer ? ": with /S it must ask nothing" : ""));
        return;
    }
    // The exit code counts only for the first installer. The previous release is installed by an
    // updater that waits for a click, so the tool has to end it, and an end of its own means that
    // it failed before that point. Neither error returns, so the findings below can still show how
    // far it got.
    if (first_installer && seen.exit_code != 0) {
        report.add(Finding::error, "exit",
                   "the first installer exited with " + std::to_string(seen.exit_code));
    } else if (!first_installer && !seen.ended_by_tool) {
        report.add(Finding::error, "exit",
                   "the updater's first installation of the previous release ended with " +
                       std::to_string(seen.exit_code) + " before its \"Installation Complete\"");
    }
    if (!seen.current_readable) {
        report.add(Finding::error, "current",
                   who + " left no currentVersion " + quoted(facts.current_version_setting) +
                       " the updater reads: there is no starting version to update from");
        return;
    }
    // From an equal version the later steps would have no update to rehearse, so nothing more is
    // checked.
    if (seen.current_version == facts.version) {
        report.add(Finding::error, "same",
                   "the starting version " + quoted(seen.current_version) +
                       " equals the release's: the updater would stage nothing");
        return;
    }
    // For this step the flag is about the version just installed, not the release, because
    // install_starting_point observes with the release's version cleared.
    if (!seen.new_version_executable) {
        report.add(Finding::error, "executable",
                   version_folder(facts, seen.current_version) + " is missing after " + who);
    }
    check_outside(report, seen, first_installer ? Finding::note : Finding::error, who);
    // Only errors hold back the ok finding. The notes on what a first installer wrote outside its
    // folder do not.
    if (!has_error(report.findings)) {
        report.add(Finding::ok, "installed",
                   who + " installed " + quoted(seen.current_version) +
                       (seen.ended_by_tool ? " (its \"Installation Complete\" was ended by the "
                                             "tool as a click on OK would)"
                                           : ""));
    }
}

// How a normal start ended: it must end within its bound, with 0. False when
// it could not be started or did not end, and there is nothing more to look at.
[[nodiscard]] bool check_normal_end(StepReport& report, const StepObservation& seen) {
    // These two cases return false, as there is no finished run to look at. A nonzero exit code
    // adds an error but returns true, so the caller goes on to show what the updater did or left
    // undone.
    if (!seen.started || seen.timed_out) {
        report.add(Finding::error, "bound",
                   !seen.started
                       ? "the updater could not be started"
                       : "the updater did not end within " + seconds_word(seen.bound_seconds));
        return false;
    }
    if (seen.exit_code != 0)
        report.add(Finding::error, "exit",
                   "the updater exited with " + std::to_string(seen.exit_code) +
                       " (a normal start ends with 0)");
    return true;
}

void normal_start(StepReport& report, const RehearsalFacts& facts, const StepObservation& seen) {
    if (!check_normal_end(report, seen)) return;
    if (!seen.app_present)
        report.add(Finding::error, "app",
                   "the application " + quoted(facts.app_setting) +
                       " is missing: a normal start starts nothing");
    // Only the first missing request is reported. An updater that never asked for the manifest
    // could not know the package's URL, so a second error would repeat the same cause.
    if (seen.manifest_requests == 0) {
        report.add(Finding::error, "manifest",
                   "the updater never asked the scratch server for the manifest");
    } else if (seen.package_requests == 0) {
        report.add(Finding::error, "package", "the updater never asked for the package");
    }
    // Contents are judged only when both staged files are there. If both differ from what was
    // served, the message names the package.
    if (!seen.patch_present || !seen.patch_version_present) {
        report.add(Finding::error, "staged", "the release was not staged");
    } else if (!seen.patch_matches || !seen.patch_version_matches) {
        report.add(Finding::error, "staged",
                   std::string("the staged ") + (!seen.patch_matches ? "package" : "manifest") +
                       " is not the one served");
    }
    check_outside(report, seen, Finding::error, "the normal start");
    if (!has_error(report.findings))
        report.add(Finding::ok, "staged",
                   "the application " + quoted(facts.app_setting) +
                       " was started and the release staged (exit code 0)");
}

void pending_start(StepReport& report, const RehearsalFacts& facts, const StepObservation& seen) {
    // Reported before the start is checked, because the package's execution level is a property of
    // the file and holds whether or not the updater ran.
    if (const auto level = execution_level_finding(facts.package_level, ""))
        report.add(level->level, "elevation", level->message);
    if (!seen.started) {
        report.add(Finding::error, "bound", "the updater could not be started");
        return;
    }
    if (seen.timed_out) {
        report.add(Finding::error, "bound",
                   "the installer did not end within " + seconds_word(seen.bound_seconds) +
                       " (--installer-seconds, and 30 s more for the updater's own start): one "
                       "that waits for a click, or ignores /S, "
                       "keeps the updater and its lock waiting for a user who only started "
                       "the application");
        return;
    }
    const std::string executable = version_folder(facts, facts.version);
    // No return here: the exit code, the staged package and currentVersion can still show why the
    // executable is missing.
    if (!seen.new_version_executable) {
        report.add(Finding::error, "executable",
                   executable +
                       " is not there when the installer ends: the updater starts nothing new "
                       "(an installer that hands its work to a child process and exits, or "
                       "installs another version, fails here)");
    }
    // The executable is looked for after child programs have settled, later than the updater
    // looks. Present now with exit code -1 therefore means that it came too late, a handoff.
    // Missing with -1 gives the executable error above and the exit error below, and present with
    // 0 gives neither.
    if (seen.exit_code == -1 && seen.new_version_executable) {
        // The updater looks once, right when the installer's process ends.
        report.add(Finding::error, "handoff",
                   executable +
                       " is there now, but was not when the installer's process ended: the "
                       "updater exited with -1 and started nothing new (an installer that hands "
                       "its work to a child process and exits)");
    } else if (seen.exit_code != 0) {
        report.add(Finding::error, "exit",
                   "the updater exited with " + std::to_string(seen.exit_code) +
                       " (an installation run that starts the new version ends with 0)");
    }
    if (seen.patch_present)
        report.add(Finding::error, "patch", "the staged package is still there after the run");
    // Checked even after a late handoff, since the child process may have written currentVersion
    // wrongly as well.
    check_current(report, facts, seen);
    check_outside(report, seen, Finding::error, "the installer");
    if (!has_error(report.findings))
        report.add(Finding::ok, "installed",
                   "the installer ended and the new version's " + executable + " was started");
}

void cleanup_start(StepReport& report, const RehearsalFacts& facts, const StepObservation& seen) {
    if (!check_normal_end(report, seen)) return;
    // A missing executable proves a removal only if it was there after the installation run. If it
    // was not, the pending start has already reported it, and calling it a loop would name the
    // wrong cause.
    if (!seen.new_version_executable && facts.new_version_installed) {
        report.add(Finding::error, "loop",
                   version_folder(facts, facts.version) +
                       " was removed as stale: currentVersion does not name " +
                       quoted(facts.version) + ", a reinstall loop");
    }
    // A request for the package is enough, even if nothing is staged at the end. Requests for the
    // manifest are not counted against this start, as a normal start asks for it anyway.
    if (seen.patch_present || seen.package_requests > 0) {
        report.add(Finding::error, "loop",
                   "the release was downloaded and staged again: a reinstall loop");
    }
    if (seen.previous_version_folder)
        report.add(Finding::error, "previous",
                   "the starting version's folder " + facts.versions_dir + facts.starting_version +
                       " is still there");
    check_outside(report, seen, Finding::error, "the normal start");
    if (!has_error(report.findings))
        report.add(Finding::ok, "clean",
                   "the starting version's folder was removed and nothing was staged");
}

}  // namespace

bool manifest_with_package_origin(const std::string& manifest, const std::string& origin,
                                  std::string& result) {
    // With exceptions off, text that is not JSON gives a discarded value. That is not an object,
    // so the same test turns away broken text, arrays and plain values.
    const nlohmann::json document = nlohmann::json::parse(manifest, nullptr, false);
    if (!document.is_object()) return false;
    const auto url = document.find("fullPackageUrl");
    if (url == document.end() || !url->is_string()) return false;
    const std::string old_value = url->get<std::string>();
    // The old target is kept and only the origin is new, so the package is requested under the
    // same path on the scratch server. json_string_literal gives it quotes and escapes, ready to
    // be put into the text.
    const std::string new_literal = json_string_literal(origin + url::target(old_value));
    // The key as written, then its string; a key spelled with escapes is
    // rewritten through the parser instead.
    const std::size_t key = manifest.find("\"fullPackageUrl\"");
    if (key != std::string::npos) {
        // The quoted key is 16 characters long, so the search for the colon starts just after its
        // closing quote. The next quote then opens the value.
        std::size_t at = manifest.find(':', key + 16);
        if (at != std::string::npos) at = manifest.find('"', at);
        if (at != std::string::npos) {
            // Finds the closing quote of the value. A backslash skips the character after it as
            // well, so in "a\"b" the inner quote is passed over. The skip can carry end beyond the
            // text, which is why its range is checked again below.
            std::size_t end = at + 1;
            while (end < manifest.size() && manifest[end] != '"')
                end += manifest[end] == '\\' ? 2 : 1;
            // The search may have hit the same key in a nested object or inside another string.
            // Only when the text found parses to the value the parser read is it replaced,
            // otherwise the document is rewritten below.
            if (end < manifest.size() && nlohmann::json::parse(manifest.substr(at, end + 1 - at),
                                                               nullptr, false) == old_value) {
                result = manifest.substr(0, at) + new_literal + manifest.substr(end + 1);
                return true;
            }
        }
    }
    // This parse may throw in general, but the same text has already been parsed above.
    // ordered_json keeps the keys in their order, though the original spacing is lost.
    nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(manifest);
    ordered["fullPackageUrl"] = origin + url::target(old_value);
    result = ordered.dump(2) + "\n";
    return true;
}

bool settings_with_version_url(const std::string& settings, const std::string& url,
                               std::string& result) {
    std::string text = settings;
    // A leading UTF-8 byte order mark is dropped and not written back. Text shorter than three
    // bytes simply compares unequal.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    nlohmann::ordered_json document = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!document.is_object()) return false;
    // Replaces the value in place, or adds the key at the end when the settings had none.
    document["versionUrl"] = url;
    // By default dump throws on a string that is not valid UTF-8. With replace, the bad bytes
    // become replacement characters and the settings are still written.
    result = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    return true;
}

// A separator is added only when base has none at its end, and an empty base leaves the path
// relative. With '/', base "/t/bin" and relative "a\b" give "/t/bin/a/b". Parts such as ".." are
// kept as they are, and backslashes in base are not changed.
std::string joined_path(const std::string& base, const std::string& relative, char separator) {
    std::string path = base;
    if (!path.empty() && path.back() != separator) path += separator;
    for (char c : relative) path += c == '\\' ? separator : c;
    return path;
}

// The order is part of the rehearsal, as each step starts from what the one before it left on
// disk. Numbers start at 1 and go into the finding ids, while not_run counts from index 0.
std::vector<Step> rehearsal_plan(bool from_first_installer) {
    return {
        {1, from_first_installer ? StepKind::first_installer : StepKind::previous_release,
         from_first_installer
             ? "the starting point: the first installer with /S"
             : "the starting point: the previous release installed by the updater"},
        {2, StepKind::normal_start,
         "a normal start: the application starts and the release is staged"},
        {3, StepKind::pending_start,
         "the next start: the installer runs and the new version's executable starts"},
        {4, StepKind::cleanup_start,
         "the next normal start: the starting version's folder goes and nothing is staged"},
    };
}

std::vector<Finding> step_findings(const Step& step, const RehearsalFacts& facts,
                                   const StepObservation& seen) {
    StepReport report{step, {}};
    // There is no default case, so compilers can warn when a new StepKind is not handled. Such a
    // kind would return no findings, and a step without errors counts as held.
    switch (step.kind) {
        case StepKind::first_installer:
            starting_point(report, facts, seen, true);
            break;
        case StepKind::previous_release:
            starting_point(report, facts, seen, false);
            break;
        case StepKind::normal_start:
            normal_start(report, facts, seen);
            break;
        case StepKind::pending_start:
            pending_start(report, facts, seen);
            break;
        case StepKind::cleanup_start:
            cleanup_start(report, facts, seen);
            break;
    }
    return report.findings;
}
