#pragma once

// Authenticode signing of what pack builds, through osslsigncode (a PKCS#12
// file, or a key on a PKCS#11 token with its certificate). The password or
// PIN is only ever in a file osslsigncode reads (-readpass), never on a
// command line. The uninstaller, which only exists while makensis builds,
// is signed by a fixed helper makensis runs from pack's scratch folder.

#include <string>
#include <vector>

struct SigningOptions {
    std::string osslsigncode = "osslsigncode";  // a path, or a name looked up on PATH
    std::string pkcs12;                          // a PKCS#12 file with key and certificate, or
    std::string pkcs11_module;                   // a PKCS#11 module (SoftHSM2, a token's driver)
    std::string pkcs11_uri;                      // its key ("pkcs11:token=...;object=...")
    std::string certificate;                     // the key's certificate (PEM), with its chain
    std::string password_file;                   // the PKCS#12 password or the token's PIN
    std::string timestamp_url;                   // an RFC 3161 time-stamp server, or empty
    int timeout_seconds = 600;                   // per file: a token may wait for a button
};

// Whether the options ask for signing at all.
[[nodiscard]] bool signing_requested(const SigningOptions& options);

// Why these options cannot sign (both kinds of key, a token key without its
// URI or certificate, no password file, a line break in any of them), or
// empty.
[[nodiscard]] std::string signing_problem(const SigningOptions& options);

// osslsigncode's arguments after the program, up to but without -in and
// -out: the same for every file pack signs and for the uninstaller's helper.
[[nodiscard]] std::vector<std::string> osslsigncode_arguments(const SigningOptions& options);

struct SignResult {
    enum State {
        signed_now,      // signed; signer names who
        already_signed,  // signed before, by anyone: left as it was
        not_a_program,   // not a PE file: left as it was
        failed,          // reason says why, in the signing tool's words
    } state = failed;
    std::string signer;  // signer_text of the file as it is now
    std::string reason;
};

// Signs the file at path in place (written beside it, then renamed over it)
// unless it is already signed or no program.
[[nodiscard]] SignResult sign_in_place(const SigningOptions& options, const std::string& path);

// Whether pack signs a file of this name: a .exe or .dll, in any letter case.
[[nodiscard]] bool is_signed_kind(const std::string& name);

// One file to sign in place, and the name the publisher knows it by.
struct FileToSign {
    std::string path, shown;
};

// Signs each file in place, in order; a line per file in notes ("signed
// NAME", "NAME is already signed ..., shipped unchanged"). Stops at the first
// failure: false with error naming the file and the signing tool's reason.
[[nodiscard]] bool sign_files(const SigningOptions& options, const std::vector<FileToSign>& files,
                              std::vector<std::string>& notes, std::string& error);

// The value of the environment variable name (for --sign-password-env),
// written to a new file at path that only this user can read, which becomes
// options.password_file. False with error set when the variable is not set
// or the file cannot be made.
[[nodiscard]] bool password_file_from_environment(const std::string& name,
                                                  const std::string& path,
                                                  SigningOptions& options, std::string& error);

// The value of an environment variable, UTF-8; false when it is not set.
[[nodiscard]] bool environment_value(const std::string& name, std::string& value);

// --- the uninstaller's helper --------------------------------------------------

// The helper's file name in the scratch folder, and that of the parameters it
// reads there: makensis runs in the scratch folder, so neither its script nor
// the helper's command line holds any path of the publisher's or of TMPDIR.
extern const char* const uninstaller_helper_name;
extern const char* const uninstaller_helper_parameters_name;

// The script line that has makensis run the helper on the uninstaller it has
// just written ("%1"), failing the build when the helper fails.
[[nodiscard]] std::string uninstfinalize_line();

// The helper's fixed text (a shell script; a batch file on Windows).
[[nodiscard]] std::string uninstaller_helper_text();

// Its parameters file: osslsigncode and its arguments, one per line (on
// Windows one line, the command line, quoted for the C runtime).
[[nodiscard]] std::string uninstaller_helper_parameters(const SigningOptions& options);

// Writes both into folder (the helper executable); false with error set.
[[nodiscard]] bool write_uninstaller_helper(const std::string& folder,
                                            const SigningOptions& options, std::string& error);
