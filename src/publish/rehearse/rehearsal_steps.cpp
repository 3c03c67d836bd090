/*
 * Carries out the parts of a rehearsal that touch the machine: it makes a locked scratch folder,
 * installs a starting version in it, starts programs under a time bound and compares the state
 * before and after each one. The Rehearsal passed around holds the shared state: the layout, the
 * facts, the notes and the findings. For a step, run_step records how the process ended and what
 * changed outside the installation, observe adds what the installation holds and what the server
 * was asked for, and step_findings judges the two together. install_starting_point comes before
 * the later steps, since it settles the layout and the starting version they are judged by.
 */
#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "publish/platform/file_io.h"
#include "publish/platform/interrupt.h"
#include "publish/rehearse/disk_watch.h"
#include "publish/rehearse/outside_pattern.h"
#include "publish/rehearse/rehearsal_run.h"
#include "publish/rules/windows_names.h"
#include "publish/text/text.h"
#include "publish/text/url.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace {

// Strings here hold UTF-8. On Windows a path built straight from a std::string is read in the
// active code page, which would spoil names outside ASCII, so conversions go through this pair.
fs::path fs_path(const std::string& text) { return fs::u8path(text); }
std::string utf8_of(const fs::path& path) { return path.u8string(); }

// A file that cannot be read counts as different, so callers that must tell missing from changed
// test for presence first, as observe does.
bool same_bytes(const std::string& path, const std::string& bytes) {
    std::string read;
    return read_whole_file(path, read) && read == bytes;
}

}  // namespace

Scratch::~Scratch() {
    // Released first: Windows deletes no file that a handle without sharing holds.
    lock.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program. An empty top means make_scratch never got as far as a folder, and
    // then there is nothing to remove.
    std::error_code ignored;
    if (!top.empty()) fs::remove_all(fs_path(top), ignored);
}

// With a lock file the lock alone decides and the age is ignored, so a long run keeps its folder.
// Without one the folder may belong to a start that has created it but not yet its lock, so it
// gets an hour: at 3600 seconds it stays, at 3601 it goes.
bool is_left_behind(bool has_lock_file, bool lock_free, long long age_seconds) {
    return has_lock_file ? lock_free : age_seconds > 3600;
}

namespace {

constexpr const char* scratch_name_start = "updater-rehearse-";

// Works in two passes, first collecting the folders and then deleting them, so that the directory
// is not changed while it is being iterated. Failures to remove are ignored, as an old folder that
// stays does not hinder a new run.
void remove_left_behind(const fs::path& base) {
    std::error_code error;
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        const std::string name = utf8_of(entry.path().filename());
        std::error_code ignored;
        // The temporary folder can be shared with other programs and users, so a name alone is not
        // enough to delete by. The prefix must stand at position 0, and the link test is separate
        // because is_directory follows a link to its target.
        if (name.rfind(scratch_name_start, 0) != 0 || !entry.is_directory(ignored) ||
            entry.is_symlink(ignored) || !owned_by_this_user(utf8_of(entry.path())))
            continue;
        left.push_back(entry.path());
    }
    for (const fs::path& folder : left) {
        const std::string lock_file = utf8_of(folder / "lock");
        const bool has_lock_file = path_exists(lock_file);
        // Let go before the removal (Windows deletes no file a handle holds);
        // two starts removing one folder together do no harm.
        const bool lock_free = has_lock_file && hold_lock(lock_file) != nullptr;
        std::error_code ignored;
        const auto age = fs::file_time_type::clock::now() - fs::last_write_time(folder, ignored);
        if (is_left_behind(has_lock_file, lock_free,
                           std::chrono::duration_cast<std::chrono::seconds>(age).count()))
            fs::remove_all(folder, ignored);
    }
}

}  // namespace

// On success both scratch.top and scratch.lock are set, and the folder lives as long as the
// Scratch does. On failure error says why.
bool make_scratch(Scratch& scratch, std::string& error) {
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
        error = "no temporary folder: " + code.message();
        return false;
    }
    // Runs before this run's own folder exists, so the cleanup cannot meet it.
    remove_left_behind(base);
    std::random_device random;
    // Names end in a number from 0 to 999999, so two runs can draw the same one. A taken name just
    // costs an attempt, and the limit ends the loop when the folder cannot be written at all.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / (scratch_name_start + std::to_string(random() % 1000000));
        // create_directory returns true only when it made the folder itself. A folder that was
        // already there is therefore not adopted, nor later deleted by the destructor as if it
        // were ours.
        if (fs::create_directory(candidate, code)) {
            // Set before the lock is tried, so that the destructor removes the new folder even
            // when locking it fails.
            scratch.top = utf8_of(candidate);
            scratch.lock = hold_lock(utf8_of(candidate / "lock"));
            if (!scratch.lock) {
                error = "cannot lock the scratch folder " + scratch.top;
                return false;
            }
            return true;
        }
    }
    error = "cannot make a scratch folder in " + utf8_of(base);
    return false;
}

bool interrupted() { return InterruptWatch::requested(); }

void add_findings(Rehearsal& run, const std::vector<Finding>& findings) {
    run.findings.insert(run.findings.end(), findings.begin(), findings.end());
}

// The progress callback is optional, and calling an empty std::function would throw.
void say(const Rehearsal& run, const std::string& line) {
    if (run.options.progress) run.options.progress(line);
}

// --- the run ------------------------------------------------------------------


Layout layout_of(const UpdaterConfig& settings, const std::string& root, const std::string& bin) {
    const char separator = host_separator();
    // The values are matched to Layout's members by position, so their order must follow its
    // declaration. The versions folder is joined to root, while the settings, manifest, patch and
    // application paths are joined to bin.
    return {root,
            bin,
            joined_path(bin, "updater.cfg", separator),
            joined_path(bin, settings.currentVersion, separator),
            joined_path(bin, settings.patch, separator),
            joined_path(bin, settings.patchVersion, separator),
            joined_path(bin, settings.app, separator),
            joined_path(root, settings.versionsDir, separator)};
}

// Rewrites the installed settings so that the updater asks the scratch server for its manifest. It
// needs run.layout.settings_file to be right already, so after a first installer it can run only
// once the updater's folder has been found.
bool point_settings_at_server(Rehearsal& run, std::string& problem) {
    std::string settings, pointed;
    if (!read_whole_file(run.layout.settings_file, settings)) {
        problem = "there is no settings file " + run.layout.settings_file;
        return false;
    }
    if (!settings_with_version_url(settings, run.version_url, pointed)) {
        problem = "the settings file " + run.layout.settings_file + " is not a JSON object";
        return false;
    }
    std::string error;
    if (!replace_file(run.layout.settings_file, pointed, error)) {
        problem = error;
        return false;
    }
    // Remembered only after the file was replaced, so this text is what the disk was given.
    run.pointed_settings = pointed;
    return true;
}

// Reads the installation as it stands when called, so it belongs after run_step has let the
// programs settle. Requests are counted from first_request on: if the server had logged 3 before
// the step, counting starts at index 3 and earlier steps add nothing.
void observe(const Rehearsal& run, const std::vector<ServedRequest>& requests,
             std::size_t first_request, StepObservation& seen) {
    VersionManifest installed;
    // A manifest that loads but has an empty version counts as unreadable, since no version folder
    // could be found from it.
    seen.current_readable =
        load_manifest(installed, run.layout.current) == 0 && !installed.version.empty();
    seen.current_version = installed.version;
    const char separator = host_separator();
    // An empty facts.version asks for the version that currentVersion names instead of the
    // release. install_starting_point uses this, because its step installs something other than
    // the release.
    const std::string& version =
        seen.current_readable && run.facts.version.empty() ? installed.version : run.facts.version;
    seen.new_version_executable = path_exists(joined_path(
        joined_path(run.layout.versions, version, separator), run.facts.updater_name, separator));
    // Without the test for an empty starting version, the joined path would be the versions folder
    // itself, and its existence would be taken for the old version's.
    seen.previous_version_folder =
        !run.facts.starting_version.empty() &&
        path_exists(joined_path(run.layout.versions, run.facts.starting_version, separator));
    seen.app_present = path_exists(run.layout.app);
    seen.patch_present = path_exists(run.layout.patch);
    seen.patch_matches = seen.patch_present && same_bytes(run.layout.patch, run.package_bytes);
    seen.patch_version_present = path_exists(run.layout.patch_version);
    // Compared with the manifest as served, whose package URL may differ from the published one,
    // because those are the bytes the updater downloaded.
    seen.patch_version_matches =
        seen.patch_version_present && same_bytes(run.layout.patch_version, run.served_manifest);
    for (std::size_t i = first_request; i < requests.size(); ++i) {
        const std::string path = url::path(requests[i].target);
        if (path == run.manifest_path) ++seen.manifest_requests;
        if (path == run.package_path) ++seen.package_requests;
    }
}


// Runs one start of the updater (or an installer) and records what it did.
StepRun run_step(Rehearsal& run, const Step& step, const std::string& program,
                 const std::vector<std::string>& args, int bound,
                 const std::function<bool()>& end_early) {
    StepRun result;
    say(run, "step " + std::to_string(step.number) + ": " + step.title + "; waiting for " +
                 utf8_of(fs_path(program).filename()) + " to end (at most " +
                 std::to_string(bound) + " s)");
    const std::vector<std::string> folders = watched_folders(*run.host);
    // The files, the registry and the length of the request log are all recorded before the
    // program starts. Anything recorded later could already contain its changes, which would then
    // go unreported.
    const Snapshot before = take_snapshot(folders, run.allowed_paths);
    const std::string registry_before = user_registry_text(*run.host);
    result.first_request = served_requests(*run.server).size();

    // A steady clock keeps run_seconds right when the system time is changed during a step. The
    // measured time includes the wait for child programs to settle.
    const auto started = std::chrono::steady_clock::now();
    // The predicate ends the program on an interrupt or when the caller's condition holds, and
    // both come back as ended_early. end_early may be empty, as it is for the first installer, so
    // it is tested before it is called.
    const ProgramRun ran = run_program(*run.host, program, args, bound, [&end_early] {
        return interrupted() || (end_early && end_early());
    });
    result.seen.started = ran.started;
    result.seen.timed_out = ran.timed_out;
    result.seen.ended_by_tool = ran.ended_early;
    result.seen.exit_code = ran.exit_code;
    result.seen.bound_seconds = bound;
    if (!ran.error.empty()) run.notes.push_back(ran.error);
    // A program can exit while its children still write, and a snapshot taken then would miss
    // their work. The wait applies only to a program that ended by itself.
    if (ran.started && !ran.timed_out && !ran.ended_early &&
        !settle_programs(*run.host, settle_seconds)) {
        run.notes.push_back("step " + std::to_string(step.number) +
                            ": a program it started still ran after " +
                            std::to_string(settle_seconds) + " s and was ended");
    }
    run.run_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Taken after settling, so that what child programs wrote is put down to this step.
    const Snapshot after = take_snapshot(folders, run.allowed_paths);
    const std::vector<std::string> written = written_since(before, after);
    std::vector<std::string> outside;  // as Windows programs name them
    for (const std::string& path : written) outside.push_back(program_path(*run.host, path));
    // Only keys absent before the step are reported. A new value under a key that already existed
    // does not show up here.
    const std::set<std::string> keys_before = registry_keys(registry_before);
    for (const std::string& key : registry_keys(user_registry_text(*run.host)))
        if (keys_before.count(key) == 0 && is_reported_key(key)) outside.push_back("HKCU\\" + key);
    std::vector<std::string> removed;
    // With the arguments swapped, written_since gives the paths whose old state differs from the
    // new one, and that includes files merely changed. Keeping those absent from the later
    // snapshot leaves just the removed ones.
    for (const std::string& path : written_since(after, before))
        if (after.count(path) == 0) removed.push_back(program_path(*run.host, path));
    const KnownFolders known = known_folders(*run.host);
    // A name that matches no --allow-outside pattern stays in its own list and can become an
    // error. One that matches moves to allowed_outside with its patterns, so a match on A and B
    // reads "name (--allow-outside A, B)". Declared removals land in that same list as declared
    // writes.
    const auto sort_out = [&](const std::vector<std::string>& names, std::vector<std::string>& kept) {
        for (const std::string& name : names) {
            std::string allowed_by;
            for (const std::string& pattern : matching_patterns(run.options.allow_outside, name, known))
                allowed_by += (allowed_by.empty() ? "" : ", ") + pattern;
            if (allowed_by.empty())
                kept.push_back(name);
            else
                result.seen.allowed_outside.push_back(name + " (--allow-outside " + allowed_by + ")");
        }
    };
    sort_out(outside, result.seen.written_outside);
    sort_out(removed, result.seen.removed_outside);
    // Kept as host paths rather than the names Windows programs use, because uninstall later
    // checks them with path_exists. It also includes writes that --allow-outside declares.
    if (step.kind == StepKind::first_installer) run.outside_made = written;
    return result;
}

namespace {

// The folder two below the root holding the updater and an updater.cfg, or "".
std::string find_updater_folder(const Rehearsal& run) {
    // The updater's folder is two below the root (the root is its "..\..\").
    std::error_code error;
    // The folder names are the installer's choice, so both levels are searched and the first match
    // in directory order is returned. The error_code iterators make an unreadable folder look
    // empty instead of ending the search.
    for (const auto& outer : fs::directory_iterator(fs_path(run.layout.root), error)) {
        std::error_code inner_error;
        if (!outer.is_directory(inner_error)) continue;
        for (const auto& inner : fs::directory_iterator(outer.path(), inner_error)) {
            std::error_code ignored;
            if (!inner.is_directory(ignored)) continue;
            for (const auto& file : fs::directory_iterator(inner.path(), ignored)) {
                if (same_windows_name(utf8_of(file.path().filename()), run.facts.updater_name) &&
                    path_exists(utf8_of(inner.path() / "updater.cfg")))
                    return utf8_of(inner.path());
            }
        }
    }
    return "";
}

// The root's "uninst*.exe", or "".
std::string find_uninstaller(const Rehearsal& run) {
    // Both ends and each name pass through windows_name_key, so they are compared in one form. The
    // size test keeps the unsigned subtraction from wrapping: with a key of 10 characters and an
    // ending of 4, the comparison starts at 6.
    const std::string start = windows_name_key("uninst"), end = windows_name_key(".exe");
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs_path(run.layout.root), error)) {
        const std::string name = windows_name_key(utf8_of(entry.path().filename()));
        if (name.rfind(start, 0) == 0 && name.size() > end.size() &&
            name.compare(name.size() - end.size(), end.size(), end) == 0)
            return utf8_of(entry.path());
    }
    return "";
}

}  // namespace


// from is an index into the plan, not a step number: 1 means that step 2 and those after it were
// skipped. They are notes, so the failure is counted once, at the step that caused it.
void not_run(Rehearsal& run, const std::vector<Step>& plan, std::size_t from) {
    for (std::size_t i = from; i < plan.size(); ++i)
        run.findings.push_back(
            {Finding::note, "step" + std::to_string(plan[i].number) + ".skipped",
             "step " + std::to_string(plan[i].number) + ": not run, as an earlier step failed"});
}

void serve_release(Rehearsal& run, bool previous) {
    std::vector<ServedPath> paths;
    // Both releases use the same manifest path, so changing what is served moves the updater to
    // another release without touching its versionUrl. The manifest is handed over as text and the
    // package as a file name, with the other field left empty.
    if (previous) {
        paths.push_back({run.manifest_path, run.previous_served_manifest, ""});
        paths.push_back({run.previous_package_path, "", run.options.previous_package});
    } else {
        paths.push_back({run.manifest_path, run.served_manifest, ""});
        paths.push_back({run.package_path, "", run.options.package});
    }
    serve_paths(*run.server, paths);
}

// Step 1; false when the rest cannot run.
bool install_starting_point(Rehearsal& run, const Step& step) {
    const std::string updater_target_name = run.facts.updater_name;
    StepRun result;
    if (step.kind == StepKind::first_installer) {
        // A copy inside the scratch folder: the programs reach nothing else.
        const std::string input = joined_path(run.scratch.top, "input", host_separator());
        const std::string first =
            joined_path(input, utf8_of(fs_path(run.options.first).filename()), host_separator());
        // The check below judges the copy, as copy_file sets code anew. A folder that could not be
        // made shows up there as a failed copy.
        std::error_code code;
        fs::create_directory(fs_path(input), code);
        fs::copy_file(fs_path(run.options.first), fs_path(first), code);
        if (code) {
            run.notes.push_back("cannot copy " + run.options.first + " into the scratch folder: " +
                                code.message());
            return false;
        }
        // NSIS takes /D= only as the last argument, so nothing may be added after it. The folder
        // is spelled as the installer sees it, which can differ from the host path.
        result = run_step(run, step, first,
                          {"/S", "/D=" + program_path(*run.host, run.layout.root)},
                          run.options.installer_seconds, nullptr);
        const std::string bin = find_updater_folder(run);
        // An installer that did not start or ran out of time gets no layout finding, since
        // step_findings reports that cause itself.
        if (bin.empty() && result.seen.started && !result.seen.timed_out) {
            run.findings.push_back(
                {Finding::error, "step1.layout",
                 "step 1: the first installer put no " + updater_target_name +
                     " with an updater.cfg beside it two folders below its install folder "
                     "(the updater's root is its folder's ..\\..\\)"});
            return false;
        }
        if (!bin.empty()) {
            run.layout = layout_of(run.settings, run.layout.root, bin);
            const std::string installed_updater =
                joined_path(bin, updater_target_name, host_separator());
            std::string installed_bytes, given_bytes;
            // The updater under test is the one given by --updater, so a different one from the
            // installer is overwritten and noted. The rehearsal goes on either way.
            if (read_whole_file(installed_updater, installed_bytes) &&
                read_whole_file(run.options.updater, given_bytes) &&
                installed_bytes != given_bytes) {
                std::string error;
                if (!replace_file(installed_updater, given_bytes, error)) {
                    run.notes.push_back(error);
                } else {
                    run.findings.push_back(
                        {Finding::note, "step1.updater",
                         "step 1: the first installer's " + updater_target_name +
                             " differs from --updater; the rehearsal runs --updater's"});
                }
            }
        }
    } else {
        std::error_code code;
        fs::create_directories(fs_path(run.layout.bin), code);
        std::string error;
        // The conditions are tried in order and stop at the first failure: folders, settings, then
        // the updater. The settings must be there before point_settings_at_server, which edits the
        // file in place.
        if (code || !replace_file(run.layout.settings_file, run.settings_bytes, error) ||
            !replace_file(
                joined_path(run.layout.bin, updater_target_name, host_separator()),
                [&] {
                    std::string bytes;
                    (void)read_whole_file(run.options.updater, bytes);
                    return bytes;
                }(),
                error)) {
            run.notes.push_back("cannot lay out the scratch installation: " +
                                (code ? code.message() : error));
            return false;
        }
        std::string problem;
        if (!point_settings_at_server(run, problem)) {
            run.notes.push_back(problem);
            return false;
        }
        // The server must offer the previous release before the updater starts, or this first
        // installation would fetch something else.
        serve_release(run, true);
        const std::string previous_version = run.facts.starting_version;
        const std::string executable =
            joined_path(joined_path(run.layout.versions, previous_version, host_separator()),
                        updater_target_name, host_separator());
        // The first installation ends with "Installation Complete" and waits
        // for OK: once the version is in place and the staging files are
        // gone, the tool ends it as the click would.
        const Layout layout = run.layout;
        // The updater waits for the installer it launches, so the bound is the sum of the time
        // allowed to each.
        result =
            run_step(run, step, joined_path(run.layout.bin, updater_target_name, host_separator()),
                     {}, run.options.installer_seconds + updater_seconds,
                     [layout, executable, previous_version] {
                         // All four conditions are needed. The executable can appear while the
                         // installation is still going on, and ending the updater then would leave
                         // staged files or an old currentVersion behind for the next step.
                         VersionManifest installed;
                         return path_exists(executable) && !path_exists(layout.patch) &&
                                !path_exists(layout.patch_version) &&
                                load_manifest(installed, layout.current) == 0 &&
                                installed.version == previous_version;
                     });
    }
    std::string problem;
    // Pointed again after the run, because a first installer brings its own settings file. An
    // empty bin means there is no installation to edit.
    if (!run.layout.bin.empty() && !point_settings_at_server(run, problem)) {
        run.findings.push_back({Finding::error, "step1.settings", "step 1: " + problem});
        return false;
    }
    // Judged against the version it installed.
    const std::string release_version = run.facts.version;
    // Makes observe look in the folder of the installed version: with release 2.0 and 1.9
    // installed, it checks 1.9. The release's version must be back before step_findings, which
    // compares the two.
    run.facts.version.clear();
    observe(run, served_requests(*run.server), result.first_request, result.seen);
    run.facts.version = release_version;
    // What a first installer contains is known only now, while for a previous release the facts
    // already named the version. Later steps look for this version's folder to be removed.
    if (step.kind == StepKind::first_installer)
        run.facts.starting_version = result.seen.current_version;
    result.findings = step_findings(step, run.facts, result.seen);
    const bool held = !has_error(result.findings);
    add_findings(run, result.findings);
    return held;
}

// Ends in a warning or an ok finding, not in an error. It needs run.outside_made, which run_step
// fills during the first installer's step.
void uninstall(Rehearsal& run) {
    const std::string uninstaller = find_uninstaller(run);
    if (uninstaller.empty()) {
        run.findings.push_back({Finding::warning, "uninstall",
                                "the first installer left no uninstaller in its folder"});
        return;
    }
    say(run, "the first installer's uninstaller; waiting for it to end (at most " +
                 std::to_string(run.options.installer_seconds) + " s)");
    // NSIS's uninstaller copies itself to the temporary folder and runs from
    // there: settle waits for that copy as well.
    const auto started = std::chrono::steady_clock::now();
    const ProgramRun ran =
        run_program(*run.host, uninstaller, {"/S"}, run.options.installer_seconds, nullptr);
    // Settling is asked for only when the uninstaller itself ended within its bound. After a
    // timeout settled is false at once, without a second wait.
    const bool settled =
        ran.started && !ran.timed_out && settle_programs(*run.host, run.options.installer_seconds);
    run.run_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!settled) {
        run.findings.push_back({Finding::warning, "uninstall",
                                "the uninstaller " + json_string_literal(uninstaller) +
                                    " did not end within " +
                                    std::to_string(run.options.installer_seconds) + " s"});
        return;
    }
    std::vector<std::string> left;
    // Each path the first installer made outside its folder is looked up again. The finding names
    // the first that remains and says "and more" for the rest, to keep the message short.
    for (const std::string& path : run.outside_made)
        if (path_exists(path)) left.push_back(path);
    if (!left.empty()) {
        run.findings.push_back({Finding::warning, "uninstall",
                                "the uninstaller left what the first installer made outside "
                                "its folder: " +
                                    json_string_literal(left.front()) +
                                    (left.size() > 1 ? " and more" : "")});
    } else {
        run.findings.push_back({Finding::ok, "uninstall", "the first installer's uninstaller ran"});
    }
}
