// The uninstaller's signing helper where makensis runs commands with the
// shell: a fixed script that reads osslsigncode's arguments as data.

#include <sys/stat.h>

#include <cstdlib>

#include "publish/pack/sign.h"
#include "publish/platform/file_io.h"

const char* const uninstaller_helper_name = "sign-uninstaller";
const char* const uninstaller_helper_parameters_name = "sign-uninstaller.args";

std::string uninstfinalize_line() {
    // "%1" is makensis's own temporary file; "= 0": without it makensis
    // ignores the helper's failure and ships an unsigned uninstaller.
    return "!uninstfinalize '\"./sign-uninstaller\" \"%1\"' = 0";
}

std::string uninstaller_helper_text() {
    // Every argument is a line of the parameters file, taken as a word and
    // never read as shell text.
    return "#!/bin/sh\n"
           "# Signs the uninstaller makensis has just written ($1) in place, with\n"
           "# osslsigncode and the arguments in ./sign-uninstaller.args (one a line).\n"
           "uninstaller=$1\n"
           "set --\n"
           "while IFS= read -r argument; do set -- \"$@\" \"$argument\"; done "
           "< ./sign-uninstaller.args || exit 1\n"
           "rm -f ./uninstaller-signed.exe\n"
           "\"$@\" -in \"$uninstaller\" -out ./uninstaller-signed.exe || exit 1\n"
           "cat ./uninstaller-signed.exe > \"$uninstaller\" || exit 1\n"
           "rm -f ./uninstaller-signed.exe\n";
}

std::string uninstaller_helper_parameters(const SigningOptions& options) {
    std::string text = options.osslsigncode + "\n";
    for (const std::string& argument : osslsigncode_arguments(options)) text += argument + "\n";
    return text;
}

bool write_uninstaller_helper(const std::string& folder, const SigningOptions& options,
                              std::string& error) {
    const std::string helper = folder + "/" + uninstaller_helper_name;
    if (!write_new_file(folder + "/" + uninstaller_helper_parameters_name,
                        uninstaller_helper_parameters(options), true, error) ||
        !write_new_file(helper, uninstaller_helper_text(), true, error))
        return false;
    if (::chmod(helper.c_str(), 0700) != 0) {
        error = "cannot make " + helper + " executable: " + last_file_error();
        return false;
    }
    return true;
}

bool environment_value(const std::string& name, std::string& value) {
    const char* found = std::getenv(name.c_str());
    if (found == nullptr) return false;
    value = found;
    return true;
}
