// updater-publish config: a complete updater.cfg the updater loads.

#include <ostream>

#include "publish/commands.h"
#include "publish/file_io.h"
#include "publish/settings.h"
#include "publish/windows_names.h"
#include "update/config.h"

namespace {

// Collects the options into ConfigValues, with the public key read from its file, and passes them
// through three diagnoses before config_document turns them into text and emit delivers it. The
// diagnoses all run before any output, so a refused value leaves an existing --out file as it was.
// A value that is refused ends as a usage error, while a file that cannot be read or written ends
// as a plain failure.
int run_config(const Invocation& call, std::ostream& out, std::ostream& err) {
    ConfigValues values;
    values.appName = call.value("app-name");
    values.currentVersion = call.value("current-version");
    values.patchVersion = call.value("patch-version");
    values.tmpPatch = call.value("tmp-patch");
    values.patch = call.value("patch");
    values.app = call.value("app");
    values.versionsDir = call.value("versions-dir");
    values.versionUrl = call.value("version-url");
    values.updater_dir = call.value("updater-dir");
    // The setting holds the key's text, not its path, so the whole file goes into publicKey before
    // diagnose_config sees the values.
    if (!read_whole_file(call.value("public-key"), values.publicKey)) {
        return failure(call, err, "cannot read the public key " + call.value("public-key"));
    }
    if (const std::string problem = diagnose_config(values); !problem.empty()) {
        return usage_error(call, err, problem);
    }
    // The name is needed only for the comparison below; it is not one of the values written to the
    // document.
    const std::string updater_name = call.value("updater-name", "updater.exe");
    if (const std::string problem = diagnose_updater_name(updater_name); !problem.empty())
        return usage_error(call, err, problem);
    // Each file setting travels with its key name beside its value. updater_dir goes along too,
    // because the settings are relative to the updater's folder and one of them may reach the
    // updater's own file by a longer path. This runs after diagnose_updater_name, so the name
    // compared against has already passed its own check.
    if (const std::string problem =
            diagnose_updater_file({{"currentVersion", values.currentVersion},
                                   {"patchVersion", values.patchVersion},
                                   {"tmpPatch", values.tmpPatch},
                                   {"patch", values.patch},
                                   {"app", values.app}},
                                  updater_name, values.updater_dir);
        !problem.empty()) {
        return usage_error(call, err, problem);
    }

    const std::string document = config_document(values);
    std::string error;
    const std::string out_path = call.value("out");
    if (!emit(document, out_path, out, error)) return failure(call, err, error);
    // Loads the file from disk with the updater's own loader, where 0 means success. Without --out
    // there is no file to load, so the document on stdout rests on the diagnoses alone. The check
    // comes after the write, so a failure here is reported with the file already in place.
    if (!out_path.empty() && load_config("", "", out_path) != 0) {
        return failure(call, err, "the updater would not load the written " + out_path);
    }
    return exit_ok;
}

}  // namespace

const Command config_command{
    "config",
    "write an updater.cfg",
    {Option::required("app-name"), Option::required("current-version"),
     Option::required("patch-version"), Option::required("tmp-patch"), Option::required("patch"),
     Option::required("app"), Option::required("versions-dir"), Option::required("version-url"),
     Option::required("public-key"), Option::value("updater-dir"), Option::value("updater-name"),
     Option::value("out")},
    0,
    "usage: updater-publish config --app-name NAME --current-version FILE --patch-version FILE\n"
    "           --tmp-patch FILE --patch FILE --app FILE --versions-dir DIR\\ --version-url URL\n"
    "           --public-key PUBLIC.pem [--updater-dir DIR\\] [--updater-name NAME]\n"
    "           [--out updater.cfg]\n"
    "\n"
    "Writes a complete updater.cfg (to stdout, or replacing the --out file) with publicKey taken\n"
    "from the PEM file. The file options are relative to the updater's folder; --versions-dir is\n"
    "relative to the folder two levels above it (the installation root) and must end with a\n"
    "backslash. The updater removes everything in versionsDir but the installed version, so a\n"
    "versionsDir that is empty, the root or outside it is refused; --updater-dir names the\n"
    "updater's folder relative to the root (for example program\\bin\\) and refuses a\n"
    "versionsDir that is that folder or holds it. An appName with a backslash is refused, and\n"
    "so is a currentVersion, patchVersion, tmpPatch, patch or app that names the updater's own\n"
    "file (updater.exe, or NAME with --updater-name), compared as Windows compares names\n"
    "(letter case, trailing dots and blanks): a patch naming it makes every start find its\n"
    "installer in use and end with -1, an app naming it makes every start start itself again.\n"
    "See docs/configuration.md.\n",
    run_config,
};
