// The uninstaller's signing helper where makensis runs commands with cmd: a
// fixed batch file that runs the one command line of its parameters file.

#include <cstdlib>

#include "publish/pack/sign.h"
#include "publish/platform/file_io.h"
#include "publish/platform/process.h"
#include "utf8.h"

const char* const uninstaller_helper_name = "sign-uninstaller.cmd";
const char* const uninstaller_helper_parameters_name = "sign-uninstaller.args";

std::string uninstfinalize_line() {
    // "%1" is makensis's own temporary file; "= 0": without it makensis
    // ignores the helper's failure and ships an unsigned uninstaller.
    return "!uninstfinalize '\".\\sign-uninstaller.cmd\" \"%1\"' = 0";
}

std::string uninstaller_helper_text() {
    // A FOR variable's value is not parsed again by cmd: the command line
    // (quoted for the C runtime, with no % or ! expansion) runs as written.
    return "@echo off\r\n"
           "setlocal DisableDelayedExpansion\r\n"
           "rem Signs the uninstaller makensis has just written (%1) in place, with\r\n"
           "rem the command line in sign-uninstaller.args.\r\n"
           "if exist uninstaller-signed.exe del /f /q uninstaller-signed.exe\r\n"
           "for /f \"usebackq eol=| delims=\" %%c in (\"sign-uninstaller.args\") do "
           "%%c -in \"%~1\" -out uninstaller-signed.exe\r\n"
           "if errorlevel 1 exit /b 1\r\n"
           "if not exist uninstaller-signed.exe exit /b 1\r\n"
           "copy /y /b uninstaller-signed.exe \"%~1\" >nul || exit /b 1\r\n"
           "del /f /q uninstaller-signed.exe\r\n"
           "exit /b 0\r\n";
}

std::string uninstaller_helper_parameters(const SigningOptions& options) {
    // The program always quoted (a Windows path holds no quote), so the line
    // never starts with a character FOR /F treats specially.
    return "\"" + options.osslsigncode + "\" " +
           windows_command_line(osslsigncode_arguments(options)) + "\r\n";
}

bool write_uninstaller_helper(const std::string& folder, const SigningOptions& options,
                              std::string& error) {
    return write_new_file(folder + "\\" + uninstaller_helper_parameters_name,
                          uninstaller_helper_parameters(options), true, error) &&
           write_new_file(folder + "\\" + uninstaller_helper_name, uninstaller_helper_text(), true,
                          error);
}

bool environment_value(const std::string& name, std::string& value) {
    const wchar_t* found = _wgetenv(to_wide(name).c_str());
    if (found == nullptr) return false;
    value = to_utf8(found);
    return true;
}
