/*
 * Takes one release through a scratch installation and collects what each step showed. A single
 * Rehearsal carries all state: prepare fills it with the checked release, the scratch folder, the
 * host session and the server, then rehearse runs the plan's steps against it and appends
 * findings. Trouble in prepare is returned as an error, while trouble after it becomes a finding,
 * from which rehearsal_verdict draws the result. The order matters, since each stage uses paths
 * and handles that the previous one set.
 */
#include "publish/rehearse/rehearsal.h"

#include <utility>

#include "publish/platform/file_io.h"
#include "publish/platform/interrupt.h"
#include "publish/rehearse/next_settings.h"
#include "publish/rehearse/outside_pattern.h"
#include "publish/rehearse/rehearsal_run.h"
#include "publish/rules/authenticode.h"
#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/text/text.h"
#include "publish/text/url.h"
#include "update/manifest.h"

namespace {

// Loads what the command line names; false with error set when the release
// cannot be rehearsed at all.
bool prepare(Rehearsal& run, std::string& error) {
    const RehearsalOptions& options = run.options;
    std::string why;
    if (!load_settings(options.config, run.settings, why)) {
        error = "the updater would not load the settings " + options.config;
        return false;
    }
    if (!read_whole_file(options.config, run.settings_bytes)) {
        error = "cannot read " + options.config;
        return false;
    }
    // An empty path means the option was not given and is skipped. Missing files are caught here,
    // before any scratch folder or server exists.
    for (const std::string* path :
         {&options.package, &options.updater, &options.first, &options.previous_package}) {
        if (!path->empty() && !path_exists(*path)) {
            error = "cannot read " + *path;
            return false;
        }
    }
    if (!read_whole_file(options.package, run.package_bytes)) {
        error = "cannot read " + options.package;
        return false;
    }
    // Serves both releases. Both are checked with the public key of the starting settings, because
    // that is the key the scratch installation holds.
    const auto load_release = [&](const std::string& manifest_path, const std::string& package_path,
                                  std::string& bytes, VersionManifest& manifest) {
        if (!read_whole_file(manifest_path, bytes) ||
            parse_manifest(manifest, bytes.data(), bytes.size()) != 0) {
            error = "the updater's reader does not read the manifest " + manifest_path;
            return false;
        }
        const ReleaseCheck check =
            check_release(package_path, manifest_path, run.settings.publicKey);
        // Only the first reason is quoted, and the list is tested first because front() on an
        // empty vector is undefined.
        if (!check.accepted) {
            error = "the updater would refuse " + package_path + " with " + manifest_path + ": " +
                    (check.reasons.empty() ? "" : check.reasons.front());
            return false;
        }
        return true;
    };
    VersionManifest manifest, previous;
    if (!load_release(options.manifest, options.package, run.manifest_bytes, manifest))
        return false;
    run.facts.version = manifest.version;
    std::string previous_bytes;
    if (!options.previous_manifest.empty()) {
        if (!load_release(options.previous_manifest, options.previous_package, previous_bytes,
                          previous))
            return false;
        // A comparison of text, not of version order: 1.0 and 1.0.0 count as different.
        if (previous.version == manifest.version) {
            error = "the previous release's version " + json_string_literal(previous.version) +
                    " equals the release's: the updater would stage nothing";
            return false;
        }
        run.facts.starting_version = previous.version;
    }
    run.facts.updater_name = path_file_name(options.updater);
    run.facts.versions_dir = run.settings.versionsDir;
    run.facts.current_version_setting = run.settings.currentVersion;
    run.facts.app_setting = run.settings.app;
    run.facts.package_level = execution_level_of_file(options.package);
    // Wine checks no signature: the signers are listed, nothing is refused.
    for (const auto& [what, path] :
         {std::pair<std::string, std::string>{"package", options.package},
          {"first", options.first}, {"updater", options.updater}}) {
        if (path.empty()) continue;
        // Recorded as notes, so a signer never turns the verdict into a failure.
        run.findings.push_back({Finding::note, what + ".signer",
                                what + ": " + signer_text(authenticode_of_file(path))});
    }

    // The host session opens inside the scratch folder, so the folder comes first. The server
    // follows because the addresses below need its origin.
    if (!make_scratch(run.scratch, error)) return false;
    const StepProgress progress = [&run](const std::string& line) { say(run, line); };
    run.host =
        open_host_session(run.scratch.top, InterruptWatch::flag(), progress, error, run.notes);
    if (!run.host) return false;
    run.server = start_rehearsal_server(error);
    if (!run.server) return false;

    const std::string origin = server_origin(*run.server);
    run.manifest_path = url::path(run.settings.versionUrl);
    run.version_url = origin + url::target(run.settings.versionUrl);
    run.package_path = url::path(manifest.fullPackageUrl);
    // manifest_bytes keeps the manifest as it was read and checked; the copy that names the
    // rehearsal's server goes to served_manifest.
    if (!manifest_with_package_origin(run.manifest_bytes, origin, run.served_manifest)) {
        error = "the manifest has no fullPackageUrl";
        return false;
    }
    if (!options.previous_manifest.empty()) {
        run.previous_package_path = url::path(previous.fullPackageUrl);
        if (!manifest_with_package_origin(previous_bytes, origin, run.previous_served_manifest)) {
            error = "the previous manifest has no fullPackageUrl";
            return false;
        }
        // Both packages are served from one origin, so only their paths tell them apart. Two
        // different hosts that both use /app.exe would collide here.
        if (run.previous_package_path == run.package_path) {
            error = "the previous release's package URL is the release's";
            return false;
        }
    }
    const char separator = host_separator();
    const std::string root = joined_path(run.scratch.top, "root", separator);
    run.layout = layout_of(run.settings, root, joined_path(root, "program\\bin", separator));
    // rehearse_release later takes an empty bin to mean there is nothing to uninstall.
    if (!options.first.empty()) run.layout.bin.clear();  // the first installer decides
    run.allowed_paths = allowed_folders(*run.host);
    run.allowed_paths.push_back(root);
    // Checked only now because the values of the known folders come from the open host session.
    for (const std::string& pattern : options.allow_outside) {
        if (std::string problem = outside_pattern_problem(pattern, known_folders(*run.host));
            !problem.empty()) {
            error = problem;
            return false;
        }
    }
    return true;
}

// The settings the installer left beside the updater, before the rehearsal
// points them at its server.
InstalledSettings read_installed_settings(const Rehearsal& run) {
    InstalledSettings installed;
    std::string bytes;
    installed.present = read_whole_file(run.layout.settings_file, bytes);
    // The file on disk names the rehearsal's server, so parsing it would show a versionUrl unlike
    // the starting one and look like a rotation. The original settings are returned instead.
    if (installed.present && bytes == run.pointed_settings) {
        // Untouched by the installer: the settings the rehearsal started with.
        installed.loads = true;
        installed.values = run.settings;
        return installed;
    }
    std::string ignored;
    // A missing file is not parsed and counts as not loading. values may be used only when loads
    // is true.
    installed.loads =
        installed.present && load_settings(run.layout.settings_file, installed.values, ignored);
    return installed;
}

// After the installation run: what its settings mean. False when no later
// step can run.
bool judge_installed_settings(Rehearsal& run) {
    bool rotation = false;
    const InstalledSettings installed = read_installed_settings(run);
    const std::vector<Finding> settings =
        installed_settings_findings(run.settings, installed, rotation);
    // Added before any return, so the reason for stopping is in the report.
    add_findings(run, settings);
    // The step has already failed, so pointing the settings back at the server is a mere attempt
    // and its problem is dropped.
    if (has_error(settings)) {
        std::string ignored;
        (void)point_settings_at_server(run, ignored);
        return false;
    }
    if (rotation) {
        say(run, "step 3: fetching the release the new settings' versionUrl names");
        // Four times the release's size plus 1 MiB: a package of 10,000,000 bytes allows
        // 41,048,576. The added part leaves room when the present package is tiny.
        const long long bound = static_cast<long long>(run.package_bytes.size()) * 4 + (1 << 20);
        // Errors found here are recorded but do not end the rehearsal; the later steps use the
        // rehearsal's own server.
        add_findings(run, next_release_findings(installed.values, run.scratch.top, bound));
    }
    std::string problem;
    // The installer may have replaced the file, and without this the next starts would ask the
    // release's real versionUrl.
    if (!point_settings_at_server(run, problem)) {
        run.findings.push_back({Finding::error, "step3.settings", "step 3: " + problem});
        return false;
    }
    return true;
}

void rehearse(Rehearsal& run) {
    const std::vector<Step> plan = rehearsal_plan(!run.options.first.empty());
    // The remaining steps build on this installation, so they are marked as not run from index 1
    // on when it fails.
    if (!install_starting_point(run, plan[0]) || interrupted()) return not_run(run, plan, 1);

    // Must come before the first updater start in the loop, which is to find the release on the
    // server.
    serve_release(run, false);
    // Built only after the starting point is installed, because bin can be empty until then.
    const std::string updater =
        joined_path(run.layout.bin, run.facts.updater_name, host_separator());
    for (std::size_t i = 1; i < plan.size(); ++i) {
        const Step& step = plan[i];
        // Bounded by the installer's time at the installation run, with 30 s
        // more for the updater's own start and the new version's.
        const int bound = step.kind == StepKind::pending_start ? run.options.installer_seconds + 30
                                                               : updater_seconds;
        if (interrupted()) return;
        StepRun result = run_step(run, step, updater, {}, bound, nullptr);
        // A step cut short by the user is dropped without findings, since what it left would be
        // judged as if it had finished.
        if (interrupted()) return;
        // The findings are to name the installer's own limit: with the default of 120 the run was
        // given 150 seconds, but 120 is reported.
        if (step.kind == StepKind::pending_start)
            result.seen.bound_seconds = run.options.installer_seconds;
        // Completes what run_step recorded and must precede step_findings. first_request limits
        // the server's record to the requests of this step.
        observe(run, served_requests(*run.server), result.first_request, result.seen);
        result.findings = step_findings(step, run.facts, result.seen);
        const bool held = !has_error(result.findings);
        add_findings(run, result.findings);
        if (step.kind == StepKind::pending_start) {
            // What step 4 reports of the new version's folder follows from this.
            run.facts.new_version_installed = result.seen.new_version_executable;
            // judge_installed_settings stands last because it also rewrites the settings file. It
            // is skipped when the run never started or timed out, as the installer may not have
            // finished with the file.
            if (result.seen.started && !result.seen.timed_out && !judge_installed_settings(run))
                return not_run(run, plan, i + 1);
        }
        // A failed normal start ends the rehearsal, and so does an error in a step that timed out
        // or never started. Other errors, such as one in a pending start that ran to its end, are
        // recorded and the next step still runs.
        if (!held &&
            (step.kind == StepKind::normal_start || result.seen.timed_out || !result.seen.started))
            return not_run(run, plan, i + 1);
    }
}

}  // namespace

// The return value says only whether the rehearsal could begin. A release that failed a step still
// returns true, with the error among the findings.
bool rehearse_release(const RehearsalOptions& options, RehearsalOutcome& outcome,
                      std::string& error) {
    // Its members are destroyed in reverse order, so the server and host session end before the
    // scratch folder is removed.
    Rehearsal run;
    run.options = options;
    const bool prepared = prepare(run, error);
    if (prepared) {
        rehearse(run);
        // Only a first installer brings an uninstaller, and bin is empty if its installation was
        // never located.
        if (!run.options.first.empty() && !run.layout.bin.empty() && !interrupted())
            uninstall(run);
    }
    // Filled even when prepare failed, so notes and findings gathered up to that point reach the
    // caller.
    outcome.version = run.facts.version;
    outcome.starting_version = run.facts.starting_version;
    outcome.notes = std::move(run.notes);
    outcome.findings = std::move(run.findings);
    outcome.run_seconds = run.run_seconds;
    return prepared;
}

// Looks at nothing but the findings. A run ended by Ctrl-C can hold no error, so the caller has to
// ask InterruptWatch::requested() as well.
Verdict rehearsal_verdict(const RehearsalOutcome& outcome) {
    Verdict verdict;
    for (const Finding& finding : outcome.findings)
        if (finding.level == Finding::error && verdict.text.empty()) verdict.text = finding.message;
    // Passing is derived from the text, so an error finding must carry a message to count.
    // Warnings and notes do not affect it.
    verdict.passed = verdict.text.empty();
    if (verdict.passed)
        verdict.text = "version " + json_string_literal(outcome.version) +
                       " went through all four steps from " +
                       json_string_literal(outcome.starting_version);
    return verdict;
}
