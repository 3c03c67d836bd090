// updater-publish rehearse: the release run through the real updater in a
// scratch installation, against a server of its own on 127.0.0.1.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "net/printable.h"
#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/platform/interrupt.h"
#include "publish/report/exit_code.h"
#include "publish/rehearse/rehearse.h"
#include "publish/platform/rehearse_host.h"
#include "publish/rehearse/rehearse_server.h"
#include "publish/rules/authenticode.h"
#include "publish/rules/release.h"
#include "publish/report/report_render.h"
#include "publish/text/text.h"
#include "update/config.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

namespace {

constexpr int updater_seconds = 300;  // a normal start downloads the package
constexpr int settle_seconds = 15;    // the application the updater started, then ended

const char* const rehearse_usage =
    "usage: updater-publish rehearse --config updater.cfg --manifest version.json\n"
    "           --package FILE --updater updater.exe\n"
    "           (--first FIRST_INSTALLER | --previous-manifest M --previous-package P)\n"
    "           [--installer-seconds N] [--json]\n"
    "\n"
    "Runs the real updater.exe through one whole update before the release is live, in a\n"
    "scratch installation laid out by the settings, against a server of its own on 127.0.0.1\n"
    "that serves the release: the manifest as given with only its package URL's origin pointed\n"
    "at that server, and the package's bytes unchanged. The scratch settings' versionUrl points\n"
    "at that server, again after every installer step.\n"
    "  1. the starting point: the first installer run with /S and /D= into the scratch root\n"
    "     (its uninstaller runs at the end), or the previous release installed by the updater;\n"
    "     refused when its version equals the release's;\n"
    "  2. a normal start: the application starts and the release is staged;\n"
    "  3. the next start: the installer runs and the new version's executable starts;\n"
    "  4. the next normal start: the starting version's folder goes and nothing is staged.\n"
    "Each step checks the updater's exit code, currentVersion naming the manifest's version byte\n"
    "for byte, versionsDir\\V\\ and its executable once the installer ends, that nothing was\n"
    "written outside the scratch installation and the temporary folder, the installer ending\n"
    "within --installer-seconds (default 120), and that the package asks to run as the invoker.\n"
    "\n"
    "The programs really run: the installers, and the application (whatever the release's\n"
    "installer put at the app setting) at steps 2 to 4; it is ended when it still runs after\n"
    "15 s. On Linux they run under Wine, in a prefix of their own that is removed afterwards,\n"
    "on the display in DISPLAY or an Xvfb of the tool's own; on Windows natively.\n"
    "Prints one line per finding and a verdict (--json: one JSON document). The exit code is 0\n"
    "only when every step held, 1 otherwise, 2 for a wrong command line.\n";

// Ctrl-C (an InterruptWatch): the program under way is ended with everything
// it started, no later step runs, and the prefix, the display and the
// scratch folder go on the ordinary way out.
bool interrupted() { return InterruptWatch::requested(); }

struct Options {
    std::string config, manifest, package, updater, first, previous_manifest, previous_package;
    int installer_seconds = 120;
    bool json = false;
};

fs::path fs_path(const std::string& text) { return fs::u8path(text); }
std::string utf8_of(const fs::path& path) { return path.u8string(); }

std::string file_name_of(const std::string& path) { return utf8_of(fs_path(path).filename()); }

// The options of a command line the table has read; false with error set
// when they do not go together.
bool read_options(const Invocation& call, Options& options, std::string& error) {
    options.config = call.value("config");
    options.manifest = call.value("manifest");
    options.package = call.value("package");
    options.updater = call.value("updater");
    options.first = call.value("first");
    options.previous_manifest = call.value("previous-manifest");
    options.previous_package = call.value("previous-package");
    options.json = call.has("json");
    const bool first = call.has("first");
    const bool previous = call.has("previous-manifest") || call.has("previous-package");
    if (first == previous) {
        error = "give either --first or --previous-manifest with --previous-package";
        return false;
    }
    if (previous && (options.previous_manifest.empty() || options.previous_package.empty())) {
        error = "--previous-manifest and --previous-package go together";
        return false;
    }
    if (call.has("installer-seconds")) {
        std::int64_t seconds = 0;
        if (!integer_option(call, "installer-seconds", 1, 86400, seconds, error)) return false;
        options.installer_seconds = static_cast<int>(seconds);
    }
    return true;
}

// --- what lies on disk ------------------------------------------------------

// Every file under the folders (but the allowed ones) with its size and time.
using Snapshot = std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>>;

bool allowed(const std::string& path, const std::vector<std::string>& allowed_paths) {
    for (const std::string& prefix : allowed_paths) {
        if (path.compare(0, prefix.size(), prefix) == 0 &&
            (path.size() == prefix.size() || path[prefix.size()] == '/' ||
             path[prefix.size()] == '\\'))
            return true;
    }
    return false;
}

Snapshot take_snapshot(const std::vector<std::string>& folders,
                       const std::vector<std::string>& allowed_paths) {
    Snapshot snapshot;
    for (const std::string& folder : folders) {
        std::error_code error;
        fs::recursive_directory_iterator walk(fs_path(folder), error), end;
        for (; !error && walk != end; walk.increment(error)) {
            const std::string path = utf8_of(walk->path());
            if (allowed(path, allowed_paths)) {
                if (walk->is_directory(error)) walk.disable_recursion_pending();
                continue;
            }
            std::error_code ignored;
            if (!walk->is_regular_file(ignored)) continue;
            snapshot[path] = {walk->file_size(ignored), walk->last_write_time(ignored)};
        }
    }
    return snapshot;
}

std::vector<std::string> written_since(const Snapshot& before, const Snapshot& after) {
    std::vector<std::string> written;
    for (const auto& [path, state] : after) {
        const auto earlier = before.find(path);
        if (earlier == before.end() || earlier->second != state) written.push_back(path);
    }
    return written;
}

// The keys of a Wine registry file ("[Software\\A\\B] 1700000000").
std::set<std::string> registry_keys(const std::string& text) {
    std::set<std::string> keys;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (line.size() > 2 && line[0] == '[') {
            const std::size_t close = line.find(']');
            std::string key;
            for (std::size_t i = 1; i < close && close != std::string::npos; ++i) {
                key += line[i];
                if (line[i] == '\\' && i + 1 < close && line[i + 1] == '\\') ++i;
            }
            keys.insert(key);
        }
        start = end + 1;
    }
    return keys;
}

struct Scratch {
    std::string top;
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code ignored;
        if (!top.empty()) fs::remove_all(fs_path(top), ignored);
    }
};

[[nodiscard]] bool make_scratch(Scratch& scratch, std::string& error) {
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
        error = "no temporary folder: " + code.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / ("updater-rehearse-" + std::to_string(random() % 1000000));
        if (fs::create_directory(candidate, code)) {
            scratch.top = utf8_of(candidate);
            return true;
        }
    }
    error = "cannot make a scratch folder in " + utf8_of(base);
    return false;
}

bool same_bytes(const std::string& path, const std::string& bytes) {
    std::string read;
    return read_whole_file(path, read) && read == bytes;
}

// --- the run ------------------------------------------------------------------

struct Layout {
    std::string root, bin, settings_file, current, patch, patch_version, app, versions;
};

Layout layout_of(const std::string& root, const std::string& bin) {
    const char separator = host_separator();
    return {root,
            bin,
            joined_path(bin, "updater.cfg", separator),
            joined_path(bin, updater_config.currentVersion, separator),
            joined_path(bin, updater_config.patch, separator),
            joined_path(bin, updater_config.patchVersion, separator),
            joined_path(bin, updater_config.app, separator),
            joined_path(root, updater_config.versionsDir, separator)};
}

struct Rehearsal {
    Options options;
    std::string package_bytes, manifest_bytes, served_manifest;
    std::string previous_served_manifest;
    std::string settings_bytes;  // --config as given
    std::string manifest_path, package_path, previous_package_path;
    std::string version_url;  // the scratch settings'
    RehearsalFacts facts;
    Scratch scratch;
    HostSessionPtr host;
    std::unique_ptr<RehearsalServer> server;
    Layout layout;
    std::vector<std::string> notes;
    std::vector<Finding> findings;
    std::vector<std::string> outside_made;  // by the first installer
    std::vector<std::string> allowed_paths;
};

[[nodiscard]] bool point_settings_at_server(Rehearsal& run, std::string& problem) {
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
    return true;
}

void observe(const Rehearsal& run, const std::vector<ServedRequest>& requests,
             std::size_t first_request, StepObservation& seen) {
    VersionManifest installed;
    seen.current_readable =
        load_manifest(installed, run.layout.current) == 0 && !installed.version.empty();
    seen.current_version = installed.version;
    const char separator = host_separator();
    const std::string& version =
        seen.current_readable && run.facts.version.empty() ? installed.version : run.facts.version;
    seen.new_version_executable = path_exists(joined_path(
        joined_path(run.layout.versions, version, separator), run.facts.updater_name, separator));
    seen.previous_version_folder =
        !run.facts.starting_version.empty() &&
        path_exists(joined_path(run.layout.versions, run.facts.starting_version, separator));
    seen.app_present = path_exists(run.layout.app);
    seen.patch_present = path_exists(run.layout.patch);
    seen.patch_matches = seen.patch_present && same_bytes(run.layout.patch, run.package_bytes);
    seen.patch_version_present = path_exists(run.layout.patch_version);
    seen.patch_version_matches =
        seen.patch_version_present && same_bytes(run.layout.patch_version, run.served_manifest);
    for (std::size_t i = first_request; i < requests.size(); ++i) {
        const std::string path = target_path(requests[i].target);
        if (path == run.manifest_path) ++seen.manifest_requests;
        if (path == run.package_path) {
            ++seen.package_requests;
            if (requests[i].complete) ++seen.package_complete;
        }
    }
}

struct StepRun {
    std::size_t first_request = 0;  // the server's record before the step
    StepObservation seen;
    std::vector<Finding> findings;
};

// Runs one start of the updater (or an installer) and judges it.
StepRun run_step(Rehearsal& run, const Step& step, const std::string& program,
                 const std::vector<std::string>& args, int bound,
                 const std::function<bool()>& end_early) {
    StepRun result;
    const std::vector<std::string> folders = watched_folders(*run.host);
    const Snapshot before = take_snapshot(folders, run.allowed_paths);
    const std::string registry_before = user_registry_text(*run.host);
    result.first_request = served_requests(*run.server).size();

    const ProgramRun ran = run_program(*run.host, program, args, bound, [&end_early] {
        return interrupted() || (end_early && end_early());
    });
    result.seen.started = ran.started;
    result.seen.timed_out = ran.timed_out;
    result.seen.ended_by_tool = ran.ended_early;
    result.seen.exit_code = ran.exit_code;
    result.seen.bound_seconds = bound;
    if (!ran.error.empty()) run.notes.push_back(ran.error);
    if (ran.started && !ran.timed_out && !ran.ended_early &&
        !settle_programs(*run.host, settle_seconds)) {
        run.notes.push_back("step " + std::to_string(step.number) +
                            ": a program it started still ran after " +
                            std::to_string(settle_seconds) + " s and was ended");
    }
    const std::vector<std::string> written =
        written_since(before, take_snapshot(folders, run.allowed_paths));
    for (const std::string& path : written)
        result.seen.written_outside.push_back(program_path(*run.host, path));
    if (step.kind == StepKind::first_installer) {
        run.outside_made = written;
        const std::set<std::string> keys_before = registry_keys(registry_before);
        for (const std::string& key : registry_keys(user_registry_text(*run.host))) {
            if (keys_before.count(key) == 0 && key.find("Uninstall\\") != std::string::npos)
                result.seen.written_outside.push_back("HKCU\\" + key);
        }
    }
    return result;
}

// ASCII letters in lower case: file names as Windows compares them, near enough.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string find_updater_folder(const Rehearsal& run) {
    // The updater's folder is two below the root (the root is its "..\..\").
    const std::string lowered_name = lowered(run.facts.updater_name);
    std::error_code error;
    for (const auto& outer : fs::directory_iterator(fs_path(run.layout.root), error)) {
        std::error_code inner_error;
        if (!outer.is_directory(inner_error)) continue;
        for (const auto& inner : fs::directory_iterator(outer.path(), inner_error)) {
            std::error_code ignored;
            if (!inner.is_directory(ignored)) continue;
            for (const auto& file : fs::directory_iterator(inner.path(), ignored)) {
                if (lowered(utf8_of(file.path().filename())) == lowered_name &&
                    path_exists(utf8_of(inner.path() / "updater.cfg")))
                    return utf8_of(inner.path());
            }
        }
    }
    return "";
}

std::string find_uninstaller(const Rehearsal& run) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs_path(run.layout.root), error)) {
        const std::string name = lowered(utf8_of(entry.path().filename()));
        if (name.rfind("uninst", 0) == 0 && name.size() > 4 &&
            name.compare(name.size() - 4, 4, ".exe") == 0)
            return utf8_of(entry.path());
    }
    return "";
}

void add(Rehearsal& run, const std::vector<Finding>& findings) {
    run.findings.insert(run.findings.end(), findings.begin(), findings.end());
}

void not_run(Rehearsal& run, const std::vector<Step>& plan, std::size_t from) {
    for (std::size_t i = from; i < plan.size(); ++i)
        run.findings.push_back(
            {Finding::note, "step" + std::to_string(plan[i].number) + ".skipped",
             "step " + std::to_string(plan[i].number) + ": not run, as an earlier step failed"});
}

void serve_release(Rehearsal& run, bool previous) {
    std::vector<ServedPath> paths;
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
        result = run_step(run, step, run.options.first,
                          {"/S", "/D=" + program_path(*run.host, run.layout.root)},
                          run.options.installer_seconds, nullptr);
        const std::string bin = find_updater_folder(run);
        if (bin.empty() && result.seen.started && !result.seen.timed_out) {
            run.findings.push_back(
                {Finding::error, "step1.layout",
                 "step 1: the first installer put no " + updater_target_name +
                     " with an updater.cfg beside it two folders below its install folder "
                     "(the updater's root is its folder's ..\\..\\)"});
            return false;
        }
        if (!bin.empty()) {
            run.layout = layout_of(run.layout.root, bin);
            const std::string installed_updater =
                joined_path(bin, updater_target_name, host_separator());
            std::string installed_bytes, given_bytes;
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
        serve_release(run, true);
        const std::string previous_version = run.facts.starting_version;
        const std::string executable =
            joined_path(joined_path(run.layout.versions, previous_version, host_separator()),
                        updater_target_name, host_separator());
        // The first installation ends with "Installation Complete" and waits
        // for OK: once the version is in place and the staging files are
        // gone, the tool ends it as the click would.
        const Layout layout = run.layout;
        result =
            run_step(run, step, joined_path(run.layout.bin, updater_target_name, host_separator()),
                     {}, run.options.installer_seconds + updater_seconds,
                     [layout, executable, previous_version] {
                         VersionManifest installed;
                         return path_exists(executable) && !path_exists(layout.patch) &&
                                !path_exists(layout.patch_version) &&
                                load_manifest(installed, layout.current) == 0 &&
                                installed.version == previous_version;
                     });
    }
    std::string problem;
    if (!run.layout.bin.empty() && !point_settings_at_server(run, problem)) {
        run.findings.push_back({Finding::error, "step1.settings", "step 1: " + problem});
        return false;
    }
    // Judged against the version it installed.
    const std::string release_version = run.facts.version;
    run.facts.version.clear();
    observe(run, served_requests(*run.server), result.first_request, result.seen);
    run.facts.version = release_version;
    if (step.kind == StepKind::first_installer)
        run.facts.starting_version = result.seen.current_version;
    result.findings = step_findings(step, run.facts, result.seen);
    const bool held = !has_error(result.findings);
    add(run, result.findings);
    return held;
}

void uninstall(Rehearsal& run) {
    const std::string uninstaller = find_uninstaller(run);
    if (uninstaller.empty()) {
        run.findings.push_back({Finding::warning, "uninstall",
                                "the first installer left no uninstaller in its folder"});
        return;
    }
    // NSIS's uninstaller copies itself to the temporary folder and runs from
    // there: settle waits for that copy as well.
    const ProgramRun ran =
        run_program(*run.host, uninstaller, {"/S"}, run.options.installer_seconds, nullptr);
    const bool settled =
        ran.started && !ran.timed_out && settle_programs(*run.host, run.options.installer_seconds);
    if (!settled) {
        run.findings.push_back({Finding::warning, "uninstall",
                                "the uninstaller " + json_string_literal(uninstaller) +
                                    " did not end within " +
                                    std::to_string(run.options.installer_seconds) + " s"});
        return;
    }
    std::vector<std::string> left;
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

// Loads what the command line names; false with error set when the release
// cannot be rehearsed at all.
bool prepare(Rehearsal& run, std::string& error) {
    const Options& options = run.options;
    if (!path_exists(options.config) || load_config("", "", options.config) != 0) {
        error = "the updater would not load the settings " + options.config;
        return false;
    }
    if (!read_whole_file(options.config, run.settings_bytes)) {
        error = "cannot read " + options.config;
        return false;
    }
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
    const auto load_release = [&](const std::string& manifest_path, const std::string& package_path,
                                  std::string& bytes, VersionManifest& manifest) {
        if (!read_whole_file(manifest_path, bytes) ||
            parse_manifest(manifest, bytes.data(), bytes.size()) != 0) {
            error = "the updater's reader does not read the manifest " + manifest_path;
            return false;
        }
        const ReleaseCheck check =
            check_release(package_path, manifest_path, updater_config.publicKey);
        if (!check.accepted) {
            error = "the updater would refuse " + package_path + " with " + manifest_path + ": " +
                    (check.reasons.empty() ? "" : check.reasons.front());
            return false;
        }
        return true;
    };
    VersionManifest manifest, previous;
    const std::string public_key = updater_config.publicKey;
    if (!load_release(options.manifest, options.package, run.manifest_bytes, manifest))
        return false;
    run.facts.version = manifest.version;
    std::string previous_bytes;
    if (!options.previous_manifest.empty()) {
        if (!load_release(options.previous_manifest, options.previous_package, previous_bytes,
                          previous))
            return false;
        if (previous.version == manifest.version) {
            error = "the previous release's version " + json_string_literal(previous.version) +
                    " equals the release's: the updater would stage nothing";
            return false;
        }
        run.facts.starting_version = previous.version;
    }
    // check_release loads the settings again; they are the same file.
    if (load_config("", "", options.config) != 0) return false;
    run.facts.updater_name = file_name_of(options.updater);
    run.facts.versions_dir = updater_config.versionsDir;
    run.facts.current_version_setting = updater_config.currentVersion;
    run.facts.app_setting = updater_config.app;
    run.facts.package_level = execution_level_of_file(options.package);
    // Wine checks no signature: the signers are listed, nothing is refused.
    for (const auto& [what, path] :
         {std::pair<std::string, std::string>{"package", options.package},
          {"first", options.first}, {"updater", options.updater}}) {
        if (path.empty()) continue;
        run.findings.push_back({Finding::note, what + ".signer",
                                what + ": " + signer_text(authenticode_of_file(path))});
    }

    if (!make_scratch(run.scratch, error)) return false;
    run.host = open_host_session(run.scratch.top, InterruptWatch::flag(), error, run.notes);
    if (!run.host) return false;
    run.server = start_rehearsal_server(error);
    if (!run.server) return false;

    const std::string origin = server_origin(*run.server);
    run.manifest_path = target_path(url_target(updater_config.versionUrl));
    run.version_url = origin + url_target(updater_config.versionUrl);
    run.package_path = target_path(url_target(manifest.fullPackageUrl));
    if (!manifest_with_package_origin(run.manifest_bytes, origin, run.served_manifest)) {
        error = "the manifest has no fullPackageUrl";
        return false;
    }
    if (!options.previous_manifest.empty()) {
        run.previous_package_path = target_path(url_target(previous.fullPackageUrl));
        if (!manifest_with_package_origin(previous_bytes, origin, run.previous_served_manifest)) {
            error = "the previous manifest has no fullPackageUrl";
            return false;
        }
        if (run.previous_package_path == run.package_path) {
            error = "the previous release's package URL is the release's";
            return false;
        }
    }
    const char separator = host_separator();
    const std::string root = joined_path(run.scratch.top, "root", separator);
    run.layout = layout_of(root, joined_path(root, "program\\bin", separator));
    if (!options.first.empty()) run.layout.bin.clear();  // the first installer decides
    run.allowed_paths = allowed_folders(*run.host);
    run.allowed_paths.push_back(root);
    return true;
}

void rehearse(Rehearsal& run) {
    const std::vector<Step> plan = rehearsal_plan(!run.options.first.empty());
    if (!install_starting_point(run, plan[0]) || interrupted()) return not_run(run, plan, 1);

    serve_release(run, false);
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
        if (interrupted()) return;
        if (step.kind == StepKind::pending_start)
            result.seen.bound_seconds = run.options.installer_seconds;
        std::string problem;
        if (step.kind == StepKind::pending_start && !point_settings_at_server(run, problem)) {
            run.findings.push_back({Finding::error, "step3.settings", "step 3: " + problem});
        }
        observe(run, served_requests(*run.server), result.first_request, result.seen);
        result.findings = step_findings(step, run.facts, result.seen);
        const bool held = !has_error(result.findings);
        add(run, result.findings);
        if (!held &&
            (step.kind == StepKind::normal_start || result.seen.timed_out || !result.seen.started))
            return not_run(run, plan, i + 1);
    }
}

int command_rehearse(const Invocation& call, std::ostream& out, std::ostream& err) {
    Rehearsal run;
    std::string error;
    if (!read_options(call, run.options, error)) return usage_error(call, err, error);
    const InterruptWatch watch;
    if (!prepare(run, error)) {
        err << "updater-publish rehearse: " << (interrupted() ? "interrupted" : error) << "\n";
        return exit_failure;
    }
    rehearse(run);
    if (!run.options.first.empty() && !run.layout.bin.empty() && !interrupted()) uninstall(run);
    if (interrupted()) {
        err << "updater-publish rehearse: interrupted\n";
        return exit_failure;
    }

    std::string failed;
    for (const Finding& finding : run.findings)
        if (finding.level == Finding::error && failed.empty()) failed = finding.message;
    const bool passed = failed.empty();
    const std::string verdict = passed ? "version " + json_string_literal(run.facts.version) +
                                             " went through all four steps from " +
                                             json_string_literal(run.facts.starting_version)
                                       : failed;
    if (run.options.json) {
        nlohmann::ordered_json document;
        document["passed"] = passed;
        document["verdict"] = verdict;
        document["version"] = run.facts.version;
        document["startingVersion"] = run.facts.starting_version;
        document["notes"] = run.notes;
        document["findings"] = findings_json(run.findings);
        // As check's: everything beyond ASCII as \u escapes.
        out << document.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
    } else {
        // The messages quote the manifest's strings and the names an
        // installer wrote: escaped on the way out, as check's are.
        for (const std::string& note : run.notes) out << "note    " << net::printable(note) << "\n";
        render_findings_text(run.findings, out);
        out << (passed ? "passed   " : "failed   ") << net::printable(verdict) << "\n";
    }
    return passed ? exit_ok : exit_failure;
}

}  // namespace

const Command rehearse_command{
    "rehearse",
    "run a release through the real updater in a scratch installation before it\ngoes live",
    {Option::required("config"), Option::required("manifest"), Option::required("package"),
     Option::required("updater"), Option::value("first"), Option::value("previous-manifest"),
     Option::value("previous-package"), Option::value("installer-seconds"), Option::flag("json")},
    0,
    rehearse_usage,
    command_rehearse,
};
