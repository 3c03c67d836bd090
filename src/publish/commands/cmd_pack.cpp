// updater-publish pack: the update package, or the first installer, built
// with NSIS from a folder and the settings it installs for.

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <system_error>

#include "net/printable.h"
#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/pack/pack_script.h"
#include "publish/pack/pack_signing.h"
#include "publish/rules/pe_resources.h"
#include "publish/platform/process.h"
#include "publish/rules/settings.h"
#include "publish/text/text.h"
#include "utf8_files.h"

namespace {

namespace fs = std::filesystem;

const char* const pack_usage =
    "usage: updater-publish pack --config updater.cfg --version V --from DIR --exe NAME\n"
    "           --out FILE [--updater-name N] [--updater updater.exe] [--makensis PATH]\n"
    "           [--keep-script] [--name TEXT] [--publisher TEXT] [--icon FILE.ico]\n"
    "           [signing: --sign-pkcs12 FILE | --sign-pkcs11-module LIB --sign-pkcs11-uri URI\n"
    "            --sign-cert CERT.pem; --sign-password-file FILE | --sign-password-env NAME;\n"
    "            --timestamp-url URL] [--osslsigncode PATH]\n"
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
    "the installer was written, 1 when it could not be or what it was given is refused, 2 for a\n"
    "wrong command line.\n"
    "\n"
    "Signing (Authenticode, through osslsigncode from PATH or --osslsigncode): with a key,\n"
    "--sign-pkcs12 FILE (a .pfx/.p12) or a key on a PKCS#11 token (--sign-pkcs11-module LIB\n"
    "--sign-pkcs11-uri URI, its certificate --sign-cert CERT.pem), the password or PIN from\n"
    "--sign-password-file FILE or the environment variable of --sign-password-env (never from\n"
    "a command line), pack signs copies of the .exe and .dll files of DIR, a copy of --updater,\n"
    "the first installer's uninstaller, and last the installer, each time-stamped by the RFC\n"
    "3161 server of --timestamp-url when given. A file already signed ships unchanged, with a\n"
    "note. A failure to sign fails pack with osslsigncode's reason and leaves FILE as it was.\n"
    "Write the manifest afterwards: signing changes the installer's bytes.\n";

// A path of the building machine, absolute, in UTF-8.
std::string absolute_path(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(fs::u8path(path), error);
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
    for (fs::recursive_directory_iterator it(root, code), end; !code && it != end;
         it.increment(code)) {
        if (it->is_directory(code)) continue;
        std::string relative = it->path().lexically_relative(root).u8string();
        std::replace(relative.begin(), relative.end(), '/', '\\');
        if (!it->is_regular_file(code)) {
            error = "--from: " + relative + " is not a regular file";
            return false;
        }
        files.push_back({absolute_path(it->path().u8string()), relative});
    }
    if (code) {
        error = "cannot list " + folder + ": " + code.message();
        return false;
    }
    std::sort(files.begin(), files.end(),
              [](const PackFile& a, const PackFile& b) { return a.relative < b.relative; });
    return true;
}

std::string temporary_script_path() {
    std::random_device random;
    std::error_code error;
    const fs::path folder = fs::temp_directory_path(error);
    return (folder / ("updater-pack-" + std::to_string(random()) + ".nsi")).u8string();
}

// The program's last lines, for an error message.
std::string tail_of(const std::string& text, std::size_t lines = 12) {
    std::size_t position = text.size();
    while (position > 0 && (text[position - 1] == '\n' || text[position - 1] == '\r')) --position;
    const std::string trimmed = text.substr(0, position);
    std::size_t start = trimmed.size();
    for (std::size_t count = 0; start > 0 && count < lines;) {
        --start;
        if (trimmed[start] == '\n') ++count;
    }
    return trimmed.substr(start == 0 ? 0 : start + 1);
}

int run_pack(const Invocation& call, std::ostream& out, std::ostream& err) {
    const bool first = call.has("first");
    if (first && !call.has("updater"))
        return usage_error(call, err, "--first needs --updater updater.exe");
    if (!first && call.has("updater-dir")) {
        return usage_error(call, err,
                           "--updater-dir goes with --first (an update finds the updater from its "
                           "own folder)");
    }
    std::string error;
    const std::string config_path = call.value("config");
    UpdaterConfig settings;
    if (!load_settings(config_path, settings, error)) return failure(call, err, error);

    PackValues values;
    values.settings = {settings.appName,    settings.currentVersion, settings.patchVersion,
                       settings.tmpPatch,   settings.patch,          settings.app,
                       settings.versionsDir};
    values.first = first;
    values.updater_dir = call.value("updater-dir", values.updater_dir);
    // Settings the updater loads but that cannot work make no right installer.
    if (const std::string problem = diagnose_config(settings, first ? values.updater_dir : "");
        !problem.empty()) {
        return failure(call, err, config_path + ": " + problem);
    }
    values.version = call.value("version");
    values.exe = call.value("exe");
    values.updater_name = call.value("updater-name", "updater.exe");
    values.name = call.value("name");
    values.publisher = call.value("publisher");
    if (values.exe.find_first_of("\\/") != std::string::npos) {
        return usage_error(call, err, "--exe names a file directly in --from, not " + values.exe);
    }
    for (const auto& [option, field] :
         {std::pair<const char*, std::string*>{"updater", &values.updater_source},
          {"icon", &values.icon}}) {
        const std::string path = call.value(option);
        if (path.empty()) continue;
        if (file_size(path) < 0)
            return failure(call, err, "cannot read --" + std::string(option) + " " + path);
        *field = absolute_path(path);
    }
    if (first) values.config_source = absolute_path(config_path);

    if (!list_folder(call.value("from"), values.files, error)) return failure(call, err, error);

    const std::string out_path = absolute_path(call.value("out"));
    // makensis writes beside the target; the installer replaces it only
    // once it is complete.
    const std::string building = out_path + ".building";
    values.out_file = building;
    if (const std::string problem = pack_problem(values); !problem.empty()) {
        return failure(call, err, problem);
    }
    const PackValues published = values;  // a kept script names the publisher's own files

    SigningOptions signing;
    const std::string password_env = call.value("sign-password-env");
    for (const auto& [option, field] : {std::pair<const char*, std::string*>{
                                            "sign-pkcs12", &signing.pkcs12},
                                        {"sign-pkcs11-module", &signing.pkcs11_module},
                                        {"sign-cert", &signing.certificate},
                                        {"sign-password-file", &signing.password_file}}) {
        if (call.has(option)) *field = absolute_path(call.value(option));
    }
    signing.pkcs11_uri = call.value("sign-pkcs11-uri");
    signing.timestamp_url = call.value("timestamp-url");
    signing.osslsigncode = call.value("osslsigncode", signing.osslsigncode);
    const bool sign = signing_requested(signing) || call.has("sign-password-file") ||
                      call.has("sign-password-env") || call.has("timestamp-url");
    if (sign && call.has("sign-password-env") && call.has("sign-password-file"))
        return usage_error(call, err, "give --sign-password-file or --sign-password-env, not both");
    if (call.has("sign-password-env")) signing.password_file = "(from the environment)";
    if (const std::string problem = !sign ? std::string()
                                          : !signing_requested(signing)
                                                ? "signing needs --sign-pkcs12 or "
                                                  "--sign-pkcs11-module"
                                                : signing_problem(signing);
        !problem.empty()) {
        return usage_error(call, err, problem);
    }
    SigningScratch scratch;
    std::vector<std::string> notes;
    if (sign && (!scratch.create(error) ||
                 !prepare_signed_pack(values, signing, password_env, scratch, notes, error)))
        return failure(call, err, error);

    // A kept script names the package itself, for a publisher who builds
    // from it; the one built here writes beside it first.
    const std::string script = pack_script(values);
    const std::string script_path = temporary_script_path();
    if (!replace_file(script_path, script, error)) return failure(call, err, error);
    const std::string kept_path = out_path + ".nsi";
    if (call.has("keep-script")) {
        PackValues kept = published;
        kept.out_file = out_path;
        if (!replace_file(kept_path, pack_script(kept), error)) {
            files::remove(script_path);
            return failure(call, err, error);
        }
    }

    ProcessRun run;
    run.argv = {
        call.value("makensis", "makensis"), "-V2", "-NOCD", "-INPUTCHARSET", "UTF8", script_path};
    // Signing: the staged copies and the uninstaller's helper are named
    // relative to the scratch folder.
    if (sign) run.working_directory = scratch.folder();
    const ProcessResult result = run_process(run);
    files::remove(script_path);
    if (!result.started) {
        files::remove(building);
        return failure(call, err,
                       result.error +
                           " (NSIS's makensis builds the installer: install NSIS, for example "
                           "Debian's nsis package, or name it with --makensis)");
    }
    if (result.exit_code != 0) {
        files::remove(building);
        return failure(call, err,
                       "makensis failed (exit code " + std::to_string(result.exit_code) + "):\n" +
                           tail_of(result.output + result.error));
    }
    if (execution_level_of_file(building) != ExecutionLevel::as_invoker) {
        files::remove(building);
        return failure(call, err, "the installer makensis wrote does not ask for asInvoker");
    }
    if (sign && !sign_installer(signing, building, notes, error)) {
        files::remove(building);
        return failure(call, err, error);
    }
    std::error_code code;
    fs::rename(fs::u8path(building), fs::u8path(out_path), code);
    if (code) {
        files::remove(building);
        return failure(call, err, "cannot write " + out_path + ": " + code.message());
    }
    out << "wrote " << out_path << ": " << (first ? "the first installer" : "the update") << " of "
        << json_string_literal(values.settings.appName) << " to version "
        << json_string_literal(values.version) << ", " << values.files.size()
        << (values.files.size() == 1 ? " file" : " files") << " from " << call.value("from")
        << "\n";
    for (const std::string& note : notes) out << "  " << net::printable(note) << "\n";
    if (call.has("keep-script")) out << "kept the NSIS script as " << kept_path << "\n";
    return exit_ok;
}

}  // namespace

const Command pack_command{
    "pack",
    "build a release's installer (or the first installer) with NSIS",
    {Option::required("config"), Option::required("version"), Option::required("from"),
     Option::required("exe"), Option::required("out"), Option::value("updater-name"),
     Option::value("updater"), Option::value("makensis"), Option::value("name"),
     Option::value("publisher"), Option::value("icon"), Option::value("updater-dir"),
     Option::flag("first"), Option::flag("keep-script"), Option::value("sign-pkcs12"),
     Option::value("sign-password-file"), Option::value("sign-password-env"),
     Option::value("sign-pkcs11-module"), Option::value("sign-pkcs11-uri"),
     Option::value("sign-cert"), Option::value("timestamp-url"), Option::value("osslsigncode")},
    0,
    pack_usage,
    run_pack,
};
