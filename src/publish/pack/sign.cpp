/*
 * Signs Windows programs in place by running osslsigncode, with a key from a PKCS#12 file or a
 * token. The options are checked first by signing_problem; sign_files then hands each file to
 * sign_in_place, which looks for an existing signature, has a signed copy written beside the file,
 * reads that copy back and renames it over the original. Outcomes become notes, and the first
 * failure ends the list. The password reaches the tool as a file, so one given in the environment
 * has to be written out before the options are checked.
 */
#include "publish/pack/sign.h"

#include "publish/platform/file_io.h"
#include "publish/platform/process.h"
#include "publish/rules/authenticode.h"
#include "publish/text/text.h"
#include "utf8_files.h"

// A single token option is enough, so that an incomplete set reaches signing_problem and is
// reported instead of being taken as no signing.
bool signing_requested(const SigningOptions& options) {
    return !options.pkcs12.empty() || !options.pkcs11_module.empty() ||
           !options.pkcs11_uri.empty() || !options.certificate.empty();
}

// Meant for options that signing_requested accepts: with no key option at all, no message here
// names the missing key.
std::string signing_problem(const SigningOptions& options) {
    const bool token = !options.pkcs11_module.empty() || !options.pkcs11_uri.empty() ||
                       !options.certificate.empty();
    if (!options.pkcs12.empty() && token)
        return "--sign-pkcs12 goes without --sign-pkcs11-module, --sign-pkcs11-uri and "
               "--sign-cert: sign with one key";
    if (token && (options.pkcs11_module.empty() || options.pkcs11_uri.empty() ||
                  options.certificate.empty()))
        return "a key on a token needs --sign-pkcs11-module, --sign-pkcs11-uri and --sign-cert "
               "(a token holds the key; the certificate is a file)";
    // password_file_from_environment fills this field too, so it has to run before this check.
    if (options.password_file.empty())
        return std::string(token ? "the token's PIN" : "the PKCS#12 password") +
               " comes from --sign-password-file FILE or --sign-password-env NAME, never from "
               "the command line";
    for (const std::string* text :
         {&options.osslsigncode, &options.pkcs12, &options.pkcs11_module, &options.pkcs11_uri,
          &options.certificate, &options.password_file, &options.timestamp_url}) {
        if (text->find_first_of("\r\n") != std::string::npos)
            return "a signing option holds a line break: " + *text;
    }
    return {};
}

// Relies on signing_problem having passed: without a PKCS#12 file all three token values are taken
// as present. The input and output paths are appended by sign_in_place.
std::vector<std::string> osslsigncode_arguments(const SigningOptions& options) {
    std::vector<std::string> args = {"sign", "-h", "sha256"};
    if (!options.pkcs12.empty()) {
        args.insert(args.end(), {"-pkcs12", options.pkcs12});
    } else {
        args.insert(args.end(), {"-pkcs11module", options.pkcs11_module, "-key",
                                 options.pkcs11_uri, "-certs", options.certificate});
    }
    args.insert(args.end(), {"-readpass", options.password_file});
    if (!options.timestamp_url.empty()) args.insert(args.end(), {"-ts", options.timestamp_url});
    return args;
}

SignResult sign_in_place(const SigningOptions& options, const std::string& path) {
    SignResult result;
    const Authenticode before = authenticode_of_file(path);
    // Only an unsigned program goes on to the tool; an existing signature is kept, not replaced.
    // Failures set just the reason and leave state at its initial value.
    switch (before.state) {
        case Authenticode::not_a_program:
            result.state = SignResult::not_a_program;
            return result;
        case Authenticode::signed_file:
            result.state = SignResult::already_signed;
            result.signer = signer_text(before);
            return result;
        case Authenticode::unreadable:
            result.reason = path + " has " + signer_text(before);
            return result;
        case Authenticode::not_signed:
            break;
    }
    const std::string signing = path + ".signing";
    // A copy left by an interrupted run must not be mistaken for this run's output.
    files::remove(signing);
    ProcessRun run;
    run.argv = {options.osslsigncode};
    for (std::string& argument : osslsigncode_arguments(options))
        run.argv.push_back(std::move(argument));
    run.argv.insert(run.argv.end(), {"-in", path, "-out", signing});
    run.timeout_seconds = options.timeout_seconds;
    const ProcessResult ran = run_process(run);
    const std::string said = last_lines(ran.output + ran.error, 8);
    // The order matters: a timeout or exit code means something only once the process has started.
    // An empty reason afterwards stands for success.
    if (!ran.started) {
        result.reason = ran.error + " (osslsigncode signs the programs: install it, for example "
                                    "Debian's osslsigncode package, or name it with --osslsigncode)";
    } else if (ran.timed_out) {
        result.reason = "osslsigncode did not end within " +
                        std::to_string(options.timeout_seconds) + " s: " + said;
    } else if (ran.exit_code != 0) {
        result.reason = "osslsigncode could not sign " + path + " (exit code " +
                        std::to_string(ran.exit_code) + "): " + said;
    }
    if (!result.reason.empty()) {
        files::remove(signing);
        return result;
    }
    // Exit code 0 alone is not enough; the copy must read back as signed before it may replace the
    // original.
    const Authenticode after = authenticode_of_file(signing);
    if (after.state != Authenticode::signed_file) {
        files::remove(signing);
        result.reason = "osslsigncode's output for " + path + " is " + signer_text(after);
        return result;
    }
    // Until this rename the original is untouched. Renaming gives the path a new file, so other
    // hard links to the old one keep their bytes. The error text is taken before the removal,
    // which could change it.
    if (!files::rename_over(signing, path)) {
        result.reason = "cannot replace " + path + " with its signed copy: " + last_file_error();
        files::remove(signing);
        return result;
    }
    result.state = SignResult::signed_now;
    result.signer = signer_text(after);
    return result;
}

bool is_signed_kind(const std::string& name) {
    // Without this check size() - 4 would wrap around for a short name such as "a.c".
    if (name.size() < 4) return false;
    const std::string end = lower_ascii(name.substr(name.size() - 4));
    return end == ".exe" || end == ".dll";
}

// Stops at the first failure: if the second of three files fails, the first stays signed with its
// note and the third is never tried.
bool sign_files(const SigningOptions& options, const std::vector<FileToSign>& files,
                std::vector<std::string>& notes, std::string& error) {
    for (const FileToSign& file : files) {
        const SignResult result = sign_in_place(options, file.path);
        switch (result.state) {
            case SignResult::signed_now:
                notes.push_back("signed " + file.shown);
                break;
            case SignResult::already_signed:
                notes.push_back(file.shown + " is already " + result.signer +
                                ": shipped unchanged");
                break;
            case SignResult::not_a_program:
                notes.push_back(file.shown + " is not a Windows program: shipped unsigned");
                break;
            case SignResult::failed:
                error = "cannot sign " + file.shown + ": " + result.reason;
                return false;
        }
    }
    return true;
}

bool password_file_from_environment(const std::string& name, const std::string& path,
                                    SigningOptions& options, std::string& error) {
    std::string value;
    if (name.empty() || !environment_value(name, value)) {
        error = "--sign-password-env: the environment variable " + name + " is not set";
        return false;
    }
    if (!write_new_file(path, value, true, error)) return false;
    // Set only once the file is written. Each signing run reads it again, so it must exist until
    // the last one has ended.
    options.password_file = path;
    return true;
}
