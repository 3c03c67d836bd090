// updater-publish pack: the update package, or the first installer, built
// with NSIS from a folder and the settings it installs for.

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <system_error>

#include "publish/file_io.h"
#include "publish/pack_script.h"
#include "publish/process.h"
#include "publish/publish.h"
#include "update/config.h"
#include "utf8_files.h"

namespace {

namespace fs = std::filesystem;

// Builds an installer by way of a generated NSIS script: command_pack parses the arguments, loads
// and diagnoses the settings, gathers the files of --from into PackValues, and lets pack_script
// write the script that makensis compiles. The settings arrive through the global updater_config,
// which load_config fills, so loading has to come first. The installer is built under a temporary
// name beside the target and renamed only after it passes its checks, so a failed build leaves an
// earlier installer at --out untouched.
const char pack_usage[] =
    "usage: updater-publish pack --config updater.cfg --version V --from DIR --exe NAME\n"
    "           --out FILE [--updater-name N] [--updater updater.exe] [--makensis PATH]\n"
    "           [--keep-script] [--name TEXT] [--publisher TEXT] [--icon FILE.ico]\n"
    "       updater-publish pack --first --updater updater.exe --config updater.cfg --version V\n"
    "           --from DIR --exe NAME --out FILE [--updater-dir DIR\\] [the options above]\n"
    "\n"
    "Builds the release's installer with NSIS (makensis from PATH, or --makensis), right by\n"
    "construction for the settings in updater.cfg:\n"
    "  - DIR holds the version's files as the application needs them; NAME is its main\n"
    "    executable, a file directly in DIR. DIR goes into the folder of the settings' app,\n"
    "    NAME as app's file name, and a copy of DIR into versionsDir\\V\\, NAME as the\n"
    "    updater's file name N (default updater.exe): it is started once right after the\n"
    "    installation, with its files beside it.\n"
    "  - currentVersion is written last, with exactly V; a file that cannot be written stops\n"
    "    the installer with exit code 2 before that, so currentVersion stays as it was.\n"
    "  - A file in use (the running application, the updater) is renamed out of the way and\n"
    "    removed by the next installer.\n"
    "  - It runs as the user (an asInvoker manifest), honours /S, asks nothing, and carries V\n"
    "    as its ProductVersion.\n"
    "  - Started anywhere but from the updater's folder of an installation (updater.cfg and N\n"
    "    beside it), it writes nothing and exits with code 3; without /S it says so.\n"
    "  - --updater FILE also replaces the running updater with FILE.\n"
    "\n"
    "--first builds the first installer instead: into %LOCALAPPDATA%\\Programs\\<name>\\ (NSIS's\n"
    "/D= for another folder), the updater and updater.cfg in --updater-dir (default\n"
    "program\\bin\\), version V as above, a Start-menu shortcut to the updater and an\n"
    "uninstaller with its entry under HKCU. --name (default: appName), --publisher and --icon\n"
    "set what the user sees. --keep-script keeps the NSIS script as FILE.nsi. Exit code 0 when\n"
    "the installer was written, 1 when it could not be, 2 for a wrong command line.\n";

// The parsed command line. Options with a value are kept by name without the dashes, so an option
// that was given can be told from one left out by its presence in the map; the three switches have
// their own fields.
struct PackOptions {
    std::map<std::string, std::string> values;
    bool first = false;
    bool keep_script = false;
    bool help = false;
};

// An option missing from this list is refused as unknown, so a new one must be added here before
// value() can find it.
const char* const value_options[] = {"config", "version",      "from",    "exe",
                                     "out",    "updater-name", "updater", "makensis",
                                     "name",   "publisher",    "icon",    "updater-dir"};
const char* const required_options[] = {"config", "version", "from", "exe", "out"};

// Walks the arguments once, then checks what must be present and what goes together. Returns false
// with error set at the first problem; options may then be half filled and should not be used.
bool parse_pack_arguments(const Arguments& args, PackOptions& options, std::string& error) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--first") {
            options.first = true;
            continue;
        }
        if (arg == "--keep-script") {
            options.keep_script = true;
            continue;
        }
        // No positional arguments exist here, so whatever does not begin with two dashes is an
        // error. This also catches a value left over after an option written with "=".
        if (arg.compare(0, 2, "--") != 0) {
            error = "unexpected argument " + json_string_literal(arg);
            return false;
        }
        const std::size_t equals = arg.find('=');
        // Takes the name from between the dashes and the "=". For "--out=a.exe" the sign is at
        // index 5, so 3 characters from index 2 give "out"; without a sign the rest of the
        // argument is the name.
        const std::string name =
            arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        if (std::none_of(std::begin(value_options), std::end(value_options),
                         [&](const char* known) { return name == known; })) {
            error = "unknown option --" + name;
            return false;
        }
        // Covers both spellings together: "--out a --out=b" is refused, so neither value silently
        // wins.
        if (options.values.count(name) != 0) {
            error = "--" + name + " is given twice";
            return false;
        }
        if (equals != std::string::npos) {
            // Cut at the first "=", so a value may contain further ones: "--name=a=b" gives "a=b".
            options.values[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Moves i past the value, so the loop does not look at it as an option. The next
            // argument is taken whatever it looks like, even if it begins with dashes.
            options.values[name] = args[++i];
        } else {
            error = "--" + name + " needs a value";
            return false;
        }
    }
    // Help skips the checks for missing options, so "pack --help" works alone. An unknown or
    // repeated option still fails, because the loop has already returned by then.
    if (options.help) return true;
    for (const char* name : required_options) {
        if (options.values.count(name) == 0) {
            error = std::string("--") + name + " is required";
            return false;
        }
    }
    if (options.first && options.values.count("updater") == 0) {
        error = "--first needs --updater updater.exe";
        return false;
    }
    if (!options.first && options.values.count("updater-dir") != 0) {
        error = "--updater-dir goes with --first (an update finds the updater from its own folder)";
        return false;
    }
    return true;
}

// The option's value, or fallback when it was not given. An option given with an empty value
// yields the empty string, not the fallback.
std::string value(const PackOptions& options, const char* name, const std::string& fallback = "") {
    const auto found = options.values.find(name);
    return found == options.values.end() ? fallback : found->second;
}

// For a wrong command line: points to the help and returns exit_usage, where failure() reports a
// run that could not be completed.
int usage_error(std::ostream& err, const std::string& message) {
    err << "updater-publish pack: " << message << " (see updater-publish pack --help)\n";
    return exit_usage;
}

int failure(std::ostream& err, const std::string& message) {
    err << "updater-publish pack: " << message << "\n";
    return exit_failure;
}

// A path of the building machine, absolute, in UTF-8.
std::string absolute_path(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::u8path(path), error);
    // If the path cannot be made absolute it is returned as given, so a later step that opens it
    // reports the problem under the name the user typed.
    return error ? path : absolute.u8string();
}

// The files below folder, sorted, with '\' between the steps of their
// relative paths; false with error set for something that is not a file.
bool list_folder(const std::string& folder, std::vector<PackFile>& files, std::string& error) {
    std::error_code code;
    const fs::path root = fs::u8path(folder);
    if (!fs::is_directory(root, code)) {
        error = "--from " + folder + " is not a folder";
        return false;
    }
    // The error_code forms keep the walk from throwing. On an error the loop stops, and the test
    // of code after it tells a broken walk from a finished one.
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end;
         it.increment(code)) {
        // Folders are not recorded themselves; they show only in the relative paths of their
        // files, so an empty folder leaves no entry.
        if (it->is_directory(code)) continue;
        // Computed from the path text alone: below "build", the file "build/lib/a.dll" becomes
        // "lib/a.dll", and the next line makes that "lib\a.dll" for the installed side.
        std::string relative = it->path().lexically_relative(root).u8string();
        std::replace(relative.begin(), relative.end(), '/', '\\');
        if (!it->is_regular_file(code)) {
            error = "--from: " + relative + " is not a regular file";
            return false;
        }
        // The source path is made absolute so the script does not depend on the folder it is
        // compiled from.
        files.push_back({absolute_path(it->path().u8string()), relative});
    }
    if (code) {
        error = "cannot list " + folder + ": " + code.message();
        return false;
    }
    // Directory iteration has no defined order; sorting gives the same list for the same folder on
    // each run.
    std::sort(files.begin(), files.end(),
              [](const PackFile& a, const PackFile& b) { return a.relative < b.relative; });
    return true;
}

// The random number keeps two packs running at the same time from writing the same script.
std::string temporary_script_path() {
    std::random_device random;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    return (folder / ("updater-pack-" + std::to_string(random()) + ".nsi")).u8string();
}

// The program's last lines, for an error message.
std::string tail_of(const std::string& text, std::size_t lines = 12) {
    // Trailing line ends are dropped first, since they would otherwise be counted as lines.
    std::size_t position = text.size();
    while (position > 0 && (text[position - 1] == '\n' || text[position - 1] == '\r')) --position;
    const std::string trimmed = text.substr(0, position);
    std::size_t start = trimmed.size();
    // Walks back until it has passed as many newlines as lines are wanted. For "a\nb\nc" and 2
    // lines it stops at the newline at index 1, and the text from index 2, "b\nc", is returned.
    // Text with fewer lines ends the loop at 0 and comes back whole.
    for (std::size_t count = 0; start > 0 && count < lines;) {
        --start;
        if (trimmed[start] == '\n') ++count;
    }
    return trimmed.substr(start == 0 ? 0 : start + 1);
}

}  // namespace

int command_pack(const Arguments& args, std::ostream& out, std::ostream& err) {
    PackOptions options;
    std::string error;
    if (!parse_pack_arguments(args, options, error)) return usage_error(err, error);
    if (options.help) {
        out << pack_usage;
        return exit_ok;
    }

    const std::string config_path = value(options, "config");
    // Tested before loading, so a missing file gets its own message and not the one about the nine
    // keys.
    if (!path_exists(config_path)) return failure(err, "cannot read the settings " + config_path);
    if (load_config("", "", config_path) != 0) {
        return failure(err, "the updater would not load " + config_path +
                                " (it needs one JSON object with all nine keys as strings)");
    }

    PackValues values;
    // Seven of the nine settings go to the script; versionUrl and publicKey are only diagnosed
    // below.
    values.settings = {updater_config.appName,      updater_config.currentVersion,
                       updater_config.patchVersion, updater_config.tmpPatch,
                       updater_config.patch,        updater_config.app,
                       updater_config.versionsDir};
    // Settings the updater loads but that cannot work make no right installer.
    ConfigValues config{updater_config.appName,
                        updater_config.currentVersion,
                        updater_config.patchVersion,
                        updater_config.tmpPatch,
                        updater_config.patch,
                        updater_config.app,
                        updater_config.versionsDir,
                        updater_config.versionUrl,
                        updater_config.publicKey,
                        options.first ? value(options, "updater-dir", "program\\bin\\") : ""};
    if (const std::string problem = diagnose_config(config); !problem.empty())
        return failure(err, config_path + ": " + problem);
    values.version = value(options, "version");
    values.exe = value(options, "exe");
    values.updater_name = value(options, "updater-name", "updater.exe");
    values.first = options.first;
    values.name = value(options, "name");
    values.publisher = value(options, "publisher");
    // The fallback is the field's own value, so PackValues keeps its default when the option is
    // left out, as it must be for an update.
    values.updater_dir = value(options, "updater-dir", values.updater_dir);
    if (values.exe.find_first_of("\\/") != std::string::npos) {
        return usage_error(err, "--exe names a file directly in --from, not " + values.exe);
    }
    // Pairs each optional input file with the field that receives its path. An option left out
    // leaves its field unchanged.
    for (const auto& [option, field] :
         {std::pair<const char*, std::string*>{"updater", &values.updater_source},
          {"icon", &values.icon}}) {
        const std::string path = value(options, option);
        if (path.empty()) continue;
        // A negative size means the file cannot be read; finding that here gives a message naming
        // the option before makensis is started.
        if (file_size(path) < 0)
            return failure(err, "cannot read --" + std::string(option) + " " + path);
        *field = absolute_path(path);
    }
    // Only the first installer brings updater.cfg along; an update runs in an installation that
    // already has one.
    if (values.first) values.config_source = absolute_path(config_path);

    if (!list_folder(value(options, "from"), values.files, error)) return failure(err, error);

    const std::string out_path = absolute_path(value(options, "out"));
    // makensis writes beside the target; the installer replaces it only
    // once it is complete.
    const std::string building = out_path + ".building";
    values.out_file = building;
    // Needs the complete values, file list and output name included, so it comes last before the
    // script is generated.
    if (const std::string problem = pack_problem(values); !problem.empty()) {
        return usage_error(err, problem);
    }

    // A kept script names the package itself, for a publisher who builds
    // from it; the one built here writes beside it first.
    const std::string script = pack_script(values);
    const std::string script_path = temporary_script_path();
    if (!replace_file(script_path, script, error)) return failure(err, error);
    const std::string kept_path = out_path + ".nsi";
    if (options.keep_script) {
        // Works on a copy, so the script being compiled still writes to the .building name while
        // the kept one names the final target.
        PackValues kept = values;
        kept.out_file = out_path;
        if (!replace_file(kept_path, pack_script(kept), error)) {
            // The temporary script is already on disk at this point and would stay behind on this
            // early return.
            files::remove(script_path);
            return failure(err, error);
        }
    }

    ProcessRun run;
    // Arguments are passed as a list, so paths with blanks need no quoting. -NOCD keeps makensis
    // from changing to the script's folder, and -INPUTCHARSET UTF8 makes it read the script in the
    // encoding used here.
    run.argv = {value(options, "makensis", "makensis"),
                "-V2",
                "-NOCD",
                "-INPUTCHARSET",
                "UTF8",
                script_path};
    const ProcessResult result = run_process(run);
    // Removed before the result is examined, so each of the outcomes below leaves no temporary
    // script.
    files::remove(script_path);
    // A program that never started is told apart from one that failed, because the remedy differs:
    // install NSIS or name it with --makensis.
    if (!result.started) {
        files::remove(building);
        return failure(err, result.error +
                                " (NSIS's makensis builds the installer: install NSIS, for example "
                                "Debian's nsis package, or name it with --makensis)");
    }
    if (result.exit_code != 0) {
        // makensis may have left a partial file; each failure from here on removes it.
        files::remove(building);
        // Both output streams are joined before the tail is taken, so the message shows the last
        // lines wherever makensis wrote them.
        return failure(err, "makensis failed (exit code " + std::to_string(result.exit_code) +
                                "):\n" + tail_of(result.output + result.error));
    }
    // Reads the execution level from the finished file and not from the script, so the check
    // covers what users will actually run.
    if (execution_level_of_file(building) != ExecutionLevel::as_invoker) {
        files::remove(building);
        return failure(err, "the installer makensis wrote does not ask for asInvoker");
    }
    std::error_code code;
    // Both names lie in the same folder, so this is a plain rename that replaces an earlier
    // installer in one step, without a copy that could stop halfway.
    fs::rename(fs::u8path(building), fs::u8path(out_path), code);
    if (code) {
        files::remove(building);
        return failure(err, "cannot write " + out_path + ": " + code.message());
    }
    // Reported only after the rename, so the message means the installer is in place under its
    // final name.
    out << "wrote " << out_path << ": " << (values.first ? "the first installer" : "the update")
        << " of " << json_string_literal(values.settings.appName) << " to version "
        << json_string_literal(values.version) << ", " << values.files.size()
        << (values.files.size() == 1 ? " file" : " files") << " from " << value(options, "from")
        << "\n";
    if (options.keep_script) out << "kept the NSIS script as " << kept_path << "\n";
    return exit_ok;
}
