// updater-publish pack: the update package, or the first installer, built
// with NSIS from a folder and the settings it installs for.

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <system_error>
#include <tuple>

#include "net/printable.h"
#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/pack/build.h"
#include "publish/pack/layout.h"
#include "publish/rules/settings.h"
#include "publish/text/text.h"

namespace {

namespace fs = std::filesystem;

// Turns a folder of files and an updater.cfg into an installer by way of build_installer. run_pack
// refuses options that do not go together, loads and diagnoses the settings, and gathers what is
// to be installed in one PackValues; list_folder adds the files, and pack_problem judges the
// whole. Only then does read_signing sort out the signing options. A separate BuildOptions says
// how to build: the tools, the output path and the signing. Wrong command lines end through
// usage_error, refused settings or content through failure.
const char* const pack_usage =
    "usage: updater-publish pack --config updater.cfg --version V --from DIR --exe NAME\n"
    "           --out FILE [--settings NEW.cfg] [--updater-name N] [--updater updater.exe]\n"
    "           [--makensis PATH] [--keep-script] [--name TEXT] [--publisher TEXT]\n"
    "           [--icon FILE.ico] [signing: --sign-pkcs12 FILE | --sign-pkcs11-module LIB\n"
    "           --sign-pkcs11-uri URI --sign-cert CERT.pem; --sign-password-file FILE |\n"
    "           --sign-password-env NAME; --timestamp-url URL; --osslsigncode PATH]\n"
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
    "  - The installer unpacks every new file beside the installation first, checks the\n"
    "    free space (with the updater's reserve), then swaps the files in; currentVersion,\n"
    "    holding exactly V, is swapped last, in one step. Whatever fails, it undoes its swaps\n"
    "    and exits with code 2: the previous version stays as it was, byte for byte. A journal\n"
    "    lets the next installer undo what a killed one left.\n"
    "  - A file in use (the running application, the updater) is renamed out of the way and\n"
    "    removed once it is free, by this installer or the next.\n"
    "  - It runs as the user (an asInvoker manifest), honours /S, asks nothing, and carries V\n"
    "    as its ProductVersion.\n"
    "  - Started anywhere but from the updater's folder of an installation whose updater.cfg\n"
    "    is byte for byte the --config file (or the --settings one), it writes nothing and\n"
    "    exits with code 3; without /S it says so.\n"
    "  - --updater FILE also replaces the running updater with FILE.\n"
    "  - --settings NEW.cfg installs NEW.cfg as the settings (a key rotation, a new\n"
    "    versionUrl), swapped in just before currentVersion, so a failed installation keeps\n"
    "    the old ones.\n"
    "\n"
    "--first builds the first installer instead: into %LOCALAPPDATA%\\Programs\\<name>\\ (NSIS's\n"
    "/D= for another folder), the updater and updater.cfg in --updater-dir (default\n"
    "program\\bin\\), version V as above, a Start-menu shortcut to the updater and an\n"
    "uninstaller with its entry under HKCU. --name (default: appName), --publisher and --icon\n"
    "set what the user sees. --keep-script keeps the staging folder makensis ran in (the\n"
    "script installer.nsi and what it packs) as FILE.nsis. No name of DIR's files, nor any\n"
    "option's text, is ever read by makensis as script. On a terminal it says on stderr what\n"
    "it stages and compresses, and how far it is. Exit code 0 when the installer was\n"
    "written, 1 when it could not be or the content is refused, 2 for a wrong command line.\n"
    "\n"
    "Signing (Authenticode, through osslsigncode from PATH or --osslsigncode): with a key,\n"
    "--sign-pkcs12 FILE (a .pfx/.p12) or a key on a PKCS#11 token (--sign-pkcs11-module LIB\n"
    "--sign-pkcs11-uri URI, its certificate --sign-cert CERT.pem), the password or PIN from\n"
    "--sign-password-file FILE or the environment variable of --sign-password-env (never from\n"
    "a command line), pack signs the staged copies of the .exe and .dll files of DIR and of\n"
    "--updater, the first installer's uninstaller, and last the installer, each time-stamped by\n"
    "the RFC 3161 server of --timestamp-url when given. A file already signed ships unchanged,\n"
    "with a note. A failure to sign fails pack with osslsigncode's reason and leaves FILE as it\n"
    "was. Write the manifest afterwards: signing changes the installer's bytes.\n";

// A path of the building machine, absolute, in UTF-8.
std::string absolute_path(const std::string& path) {
    std::error_code error;
    // A relative path is resolved against the current folder, so dist/app.exe given in /work
    // becomes /work/dist/app.exe. makensis runs in a staging folder, where the relative form would
    // name something else. The file need not exist.
    const fs::path absolute = fs::absolute(fs::u8path(path), error);
    // When the path cannot be resolved it is returned as given, so a caller gets no sign of the
    // failure from here.
    return error ? path : absolute.u8string();
}

// The files below folder, sorted, with '\' between the steps of their
// relative paths; false with error set for something that is not a file.
bool list_folder(const std::string& folder, std::vector<PackFile>& files, std::string& error) {
    // One error_code serves the whole function: the overloads taking it report through it where
    // the plain ones would throw.
    std::error_code code;
    const fs::path root = fs::u8path(folder);
    // This is also false for a path that does not exist or cannot be examined, so those cases get
    // the same message as a plain file.
    if (!fs::is_directory(root, code)) {
        error = "--from " + folder + " is not a folder";
        return false;
    }
    // A failed step sets code and ends the loop just as reaching the end does; the test after the
    // loop tells the two apart.
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end;
         it.increment(code)) {
        // Folders are not recorded themselves; they show only in the relative paths of the files
        // below them, so an empty folder leaves no entry.
        if (it->is_directory(code)) continue;
        // The relative path is worked out from the text alone, which is enough because each path
        // found begins with root. With root dist, dist/lib/a.dll gives lib/a.dll and, after the
        // replacement, lib\a.dll.
        std::string relative = it->path().lexically_relative(root).u8string();
        std::replace(relative.begin(), relative.end(), '/', '\\');
        // Links are followed, so a link to a file passes, while a socket, a device or a dangling
        // link stops the listing.
        if (!it->is_regular_file(code)) {
            error = "--from: " + relative + " is not a regular file";
            return false;
        }
        // The first path is where the building machine finds the file, the second where it goes
        // below the installation's folders.
        files.push_back({absolute_path(it->path().u8string()), relative});
    }
    // files may hold part of the listing when this returns false, so a caller must not use it
    // then.
    if (code) {
        error = "cannot list " + folder + ": " + code.message();
        return false;
    }
    // The order in which a folder is walked is unspecified. Sorting by relative path gives the
    // same list for the same folder on each run; the comparison is by bytes, so Z.dll comes before
    // a.dll.
    std::sort(files.begin(), files.end(),
              [](const PackFile& a, const PackFile& b) { return a.relative < b.relative; });
    return true;
}

// The signing options of the command line; the problem with them (a usage
// error), or empty. sign says whether any were given.
std::string read_signing(const Invocation& call, SigningOptions& signing, bool& sign) {
    // These four name files of the building machine and are made absolute. The URI and the URL
    // below are not paths, and osslsigncode may be a bare name to be found in PATH, so those are
    // taken as given.
    for (const auto& [option, field] :
         {std::pair<const char*, std::string*>{"sign-pkcs12", &signing.pkcs12},
          {"sign-pkcs11-module", &signing.pkcs11_module},
          {"sign-cert", &signing.certificate},
          {"sign-password-file", &signing.password_file}}) {
        if (call.has(option)) *field = absolute_path(call.value(option));
    }
    signing.pkcs11_uri = call.value("sign-pkcs11-uri");
    signing.timestamp_url = call.value("timestamp-url");
    // The field's present value is the fallback, so the default set in SigningOptions survives
    // when the option is absent.
    signing.osslsigncode = call.value("osslsigncode", signing.osslsigncode);
    // A password or a timestamp URL without a key also counts as asking to sign. That leads to the
    // message below instead of an unsigned installer that the user believes to be signed.
    sign = signing_requested(signing) || call.has("sign-password-file") ||
           call.has("sign-password-env") || call.has("timestamp-url");
    // Empty with sign false means an unsigned build; empty with sign true means the options
    // passed. The caller has to look at both.
    if (!sign) return {};
    if (!signing_requested(signing)) return "signing needs --sign-pkcs12 or --sign-pkcs11-module";
    if (call.has("sign-password-env")) {
        if (call.has("sign-password-file"))
            return "give --sign-password-file or --sign-password-env, not both";
        // The text is a placeholder and not a path. It lets signing_problem judge the options as
        // though a password file had been given; run_pack has to arrange the real file before
        // building.
        signing.password_file = "(from the environment)";  // made once the scratch folder is
    }
    return signing_problem(signing);
}

// The table in pack_command marks config, version, from, exe and out as required, so they are read
// here without asking whether they were given. The other options are tested with has or get a
// fallback.
int run_pack(const Invocation& call, std::ostream& out, std::ostream& err) {
    const bool first = call.has("first");
    if (first && !call.has("updater"))
        return usage_error(call, err, "--first needs --updater updater.exe");
    if (!first && call.has("updater-dir")) {
        return usage_error(call, err,
                           "--updater-dir goes with --first (an update finds the updater from its "
                           "own folder)");
    }
    if (first && call.has("settings")) {
        return usage_error(call, err,
                           "--settings goes with an update (the first installer installs --config)");
    }
    // Both separators are refused whatever system the tool runs on: bin/app.exe and bin\app.exe
    // alike.
    if (call.value("exe").find_first_of("\\/") != std::string::npos) {
        return usage_error(call, err,
                           "--exe names a file directly in --from, not " + call.value("exe"));
    }
    std::string error;
    const std::string config_path = call.value("config");
    PackValues values;
    if (!load_settings(config_path, values.settings, error)) return failure(call, err, error);
    values.first = first;
    // The default in PackValues stays when the option is absent. This has to be set before
    // diagnose_config, which receives it for a first installer.
    values.updater_dir = call.value("updater-dir", values.updater_dir);
    // Settings the updater loads but that cannot work make no right installer.
    if (const std::string problem =
            diagnose_config(values.settings, first ? values.updater_dir : "");
        !problem.empty()) {
        return failure(call, err, config_path + ": " + problem);
    }
    // Only an update gets here with --settings, because the combination with --first was refused
    // above.
    if (call.has("settings")) {
        // The new settings must load and work in the same installation.
        UpdaterConfig next;
        const std::string next_path = call.value("settings");
        if (!load_settings(next_path, next, error)) return failure(call, err, error);
        if (const std::string problem = diagnose_config(next, ""); !problem.empty())
            return failure(call, err, next_path + ": " + problem);
        // The installer's layout comes from --config: the new settings may
        // change where updates come from and their key, not the files.
        const UpdaterConfig& now = values.settings;
        // Each row holds a setting's name for the message and pointers to its old and new value;
        // the first difference ends the command. versionUrl and publicKey have no row because they
        // are the ones allowed to change. A new setting that decides where files lie needs a row
        // here.
        for (const auto& [key, before, after] :
             {std::tuple<const char*, const std::string*, const std::string*>{
                  "appName", &now.appName, &next.appName},
              {"currentVersion", &now.currentVersion, &next.currentVersion},
              {"patchVersion", &now.patchVersion, &next.patchVersion},
              {"tmpPatch", &now.tmpPatch, &next.tmpPatch},
              {"patch", &now.patch, &next.patch},
              {"app", &now.app, &next.app},
              {"versionsDir", &now.versionsDir, &next.versionsDir}}) {
            // The texts are compared exactly, so another spelling of the same folder counts as a
            // change.
            if (*before != *after) {
                return failure(call, err,
                               next_path + ": its " + key + " " + json_string_literal(*after) +
                                   " differs from --config's " + json_string_literal(*before) +
                                   " (new settings may change versionUrl and publicKey only)");
            }
        }
        values.config_source = absolute_path(next_path);
    }
    values.version = call.value("version");
    values.exe = call.value("exe");
    values.updater_name = call.value("updater-name", "updater.exe");
    values.name = call.value("name");
    values.publisher = call.value("publisher");
    // For each option given, the loop checks the file and stores its absolute path through the
    // pointer. An option left out leaves its field untouched.
    for (const auto& [option, field] :
         {std::pair<const char*, std::string*>{"updater", &values.updater_source},
          {"icon", &values.icon}}) {
        const std::string path = call.value(option);
        if (path.empty()) continue;
        // A negative size stands for a file that cannot be read. Testing it here names the option
        // in the message, before any staging starts.
        if (file_size(path) < 0)
            return failure(call, err, "cannot read --" + std::string(option) + " " + path);
        *field = absolute_path(path);
    }
    // A first installer installs the --config file itself. For an update config_source is set only
    // by --settings, so without that option it keeps its initial value.
    if (first) values.config_source = absolute_path(config_path);

    // The files complete values, so this has to stay before pack_problem, which judges them
    // together with the names and settings.
    if (!list_folder(call.value("from"), values.files, error)) return failure(call, err, error);
    // Refused content is a failure of the release, not of the command line.
    if (const std::string problem = pack_problem(values); !problem.empty()) {
        return failure(call, err, problem);
    }

    SigningOptions signing;
    bool sign = false;
    if (const std::string problem = read_signing(call, signing, sign); !problem.empty())
        return usage_error(call, err, problem);
    // The password of --sign-password-env goes to a file only this user
    // reads, for osslsigncode's -readpass, and is removed at the end.
    TemporaryFolder scratch;
    // The order of the conditions matters: the folder is made only when a password comes from the
    // environment, and the password is written only once the folder exists. scratch is declared at
    // function level so that it outlives build_installer; in an inner block it would be gone
    // before osslsigncode reads the file.
    if (sign && call.has("sign-password-env") &&
        (!scratch.create("updater-pack-sign-", error) ||
         !password_file_from_environment(call.value("sign-password-env"),
                                         scratch.path() + "/password", signing, error)))
        return failure(call, err, error);

    BuildOptions options;
    // A null pointer means an unsigned build. Otherwise options points at the local signing, which
    // therefore has to live until the build has returned.
    options.signing = sign ? &signing : nullptr;
    // Not made absolute, because the bare name makensis is meant to be looked up in PATH.
    options.makensis = call.value("makensis", "makensis");
    options.out_path = absolute_path(call.value("out"));
    options.expected_settings = config_path;
    // Built from the absolute output path: setup.exe given in /work keeps its staging folder as
    // /work/setup.exe.nsis.
    if (call.has("keep-script")) options.keep_folder = options.out_path + ".nsis";
    const BuildResult built = build_installer(values, options);
    if (!built.ok) return failure(call, err, built.error);
    // The names are the publisher's: escaped on the way to the terminal.
    out << net::printable("wrote " + options.out_path + ": " +
                          (first ? "the first installer" : "the update") + " of " +
                          json_string_literal(values.settings.appName) + " to version " +
                          json_string_literal(values.version) + ", " +
                          std::to_string(values.files.size()) +
                          (values.files.size() == 1 ? " file" : " files") + " from " +
                          call.value("from") +
                          (call.has("settings") ? ", with the settings " + call.value("settings")
                                                : ""))
        << "\n";
    // Notes are shown only after a successful build, below the summary and indented by two blanks,
    // for example for a file that was already signed.
    for (const std::string& note : built.notes) out << "  " << net::printable(note) << "\n";
    if (call.has("keep-script"))
        out << net::printable("kept the staging folder and its script as " + options.keep_folder)
            << "\n";
    return exit_ok;
}

}  // namespace

// The table can mark single options as required but cannot say which go together; run_pack and
// read_signing check that. A new option has to be entered here as well as in pack_usage.
const Command pack_command{
    "pack",
    "build a release's installer (or the first installer) with NSIS",
    {Option::required("config"), Option::required("version"), Option::required("from"),
     Option::required("exe"), Option::required("out"), Option::value("updater-name"),
     Option::value("updater"), Option::value("makensis"), Option::value("name"),
     Option::value("publisher"), Option::value("icon"), Option::value("updater-dir"), Option::value("settings"),
     Option::flag("first"), Option::flag("keep-script"), Option::value("sign-pkcs12"),
     Option::value("sign-password-file"), Option::value("sign-password-env"),
     Option::value("sign-pkcs11-module"), Option::value("sign-pkcs11-uri"),
     Option::value("sign-cert"), Option::value("timestamp-url"), Option::value("osslsigncode")},
    0,
    pack_usage,
    run_pack,
};
