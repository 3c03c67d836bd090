// updater-publish manifest: signs the package and writes the manifest, read
// back with the updater's own reader and verifier before it succeeds.

#include <ostream>
#include <sstream>

#include "publish/check/check_rules.h"
#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/rules/keys.h"
#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/rules/version_resource.h"
#include "publish/text/text.h"
#include "update/manifest.h"
#include "verify/signature.h"

namespace {

// Builds a version manifest from the options, signs the package into it and releases the document
// only after reading it back. The checks on the version, the URL and the numbers come first, then
// the key comparison that --config asks for, then the version the package itself states, so these
// refusals cost no signing. The text is parsed and its signature verified in memory; with --out
// both checks run again on the temporary file before it replaces the target. One ManifestValues
// carries the input through and, once sign_package has filled in the signature, is what each
// reading is compared with.
int run_manifest(const Invocation& call, std::ostream& out, std::ostream& err) {
    ManifestValues values;
    values.version = call.value("version");
    values.fullPackageUrl = call.value("url");
    if (!is_publishable_version(values.version)) {
        return failure(call, err,
                       "the version " + json_string_literal(values.version) +
                           " would be refused: it names one directory, so it may not be empty, "
                           ". or .., nor hold \\ / : or control characters");
    }
    if (const std::string problem = diagnose_version_spelling(values.version); !problem.empty()) {
        return failure(call, err, problem);
    }
    if (values.fullPackageUrl.rfind("http://", 0) != 0 &&
        values.fullPackageUrl.rfind("https://", 0) != 0) {
        return failure(call, err, "--url must be an http:// or https:// URL");
    }
    // has_silent records that the option was given at all, which keeps --silent false apart from
    // leaving it out.
    if (call.has("silent")) {
        const std::string silent = call.value("silent");
        if (silent != "true" && silent != "false") {
            return usage_error(call, err, "--silent must be true or false");
        }
        values.has_silent = true;
        values.silent = silent == "true";
    }
    if (call.has("roll-start")) {
        values.has_roll_start = true;
        std::int64_t value = 0;
        if (std::string error;
            !integer_option(call, "roll-start", INT32_MIN, INT32_MAX, value, error))
            return usage_error(call, err, error);
        // The accepted range is exactly that of int32_t, so the cast cannot change the value:
        // 2147483648 has already ended as a usage error, while negative numbers pass.
        values.rollStartTimestamp = static_cast<std::int32_t>(value);
    }
    // The flag can be set before the number is parsed because a number that does not parse ends
    // the command here.
    if (call.has("roll-length")) {
        values.has_roll_length = true;
        std::int64_t value = 0;
        if (std::string error;
            !integer_option(call, "roll-length", INT32_MIN, INT32_MAX, value, error))
            return usage_error(call, err, error);
        values.rollLength = static_cast<std::int32_t>(value);
    }

    const std::string package = call.value("package");
    std::string error;
    if (call.has("config")) {
        // Sign only with the key whose public half the installations hold.
        UpdaterConfig settings;
        if (!load_settings(call.value("config"), settings, error)) return failure(call, err, error);
        const std::string& public_key = settings.publicKey;
        const unique_pkey key = load_private_key(call.value("key"), error);
        if (!key) return failure(call, err, error);
        // The configured key is diagnosed before read_public_key parses it further down, so a bad
        // one is reported under the settings file's name. The diagnosis also yields modulus_bytes,
        // which this command does not use.
        int modulus_bytes = 0;
        if (const std::string problem = diagnose_public_key(public_key, modulus_bytes);
            !problem.empty()) {
            return failure(call, err, call.value("config") + ": " + problem);
        }
        // Both keys are brought to the same PEM form before the comparison, so the keys themselves
        // are compared and not the way updater.cfg happens to write its one.
        if (public_pem_of(key.get()) != public_pem_of(read_public_key(public_key).get())) {
            return failure(call, err,
                           call.value("key") + " is not the private half of the publicKey in " +
                               call.value("config") +
                               ": the updaters with those settings would refuse the package");
        }
    }
    // The version the package says it installs: the previous version's
    // package under a new version number is installed again on every start.
    std::string note;
    if (const std::string refusal = manifest_version_refusal(product_version_of_file(package),
                                                             values.version, package, note);
        !refusal.empty()) {
        // The flag does not silence the refusal: the same text becomes a warning and signing goes
        // ahead.
        if (!call.has("allow-version-mismatch"))
            return failure(call, err, refusal + " (--allow-version-mismatch if this is meant)");
        warn(call, err, refusal);
    }
    if (!note.empty()) err << "updater-publish manifest: note: " << note << "\n";
    // The URL is decoded first, so a package named My App.exe is found in a URL ending in
    // My%20App.exe. It is only a warning, since a server may offer the file under another name.
    if (const std::string name = path_file_name(package);
        percent_decoded(values.fullPackageUrl).find(name) == std::string::npos) {
        warn(call, err,
             "the package's file name \"" + name + "\" does not appear in --url " +
                 values.fullPackageUrl);
    }
    // Signing fills values.fullPackageSignature, so it has to come before manifest_document turns
    // values into text.
    if (!sign_package(package, call.value("key"), values.fullPackageSignature, error)) {
        return failure(call, err, error);
    }
    const std::string document = manifest_document(values);

    // Read the document back as the updater will, and check the signature
    // with its own verifier against the key's public half.
    VersionManifest read_back;
    std::istringstream document_stream(document);
    // read_manifest reports success as 0. The comparison with values also catches a document that
    // parses but gives back another version or signature, as wrong escaping could cause.
    if (read_manifest(read_back, document_stream) != 0 || read_back.version != values.version ||
        read_back.fullPackageSignature != values.fullPackageSignature) {
        return failure(call, err, "the updater's manifest reader does not read the document back");
    }
    // The key is loaded again because the one compared with --config lives only inside that block.
    // This one serves the check below and the check of the written file.
    const unique_pkey key = load_private_key(call.value("key"), error);
    // The conditions that follow depend on their order: key is tested before public_pem_of uses
    // it, and the package is opened before its stream is read.
    ProgressFile package_file;
    if (!key || !open_progress_file(package, "verifying", package_file) ||
        !verify_signature(*package_file.stream, public_pem_of(key.get()),
                          values.fullPackageSignature)) {
        return failure(call, err, "the updater's signature check refuses the new signature");
    }

    // Without a path the document goes to out and nothing is replaced. Notes and warnings went to
    // err, so out holds the manifest alone.
    const std::string out_path = call.value("out");
    if (out_path.empty()) {
        out << document;
        out.flush();
        return exit_ok;
    }
    // The file as written is what the server will hand out: it is read back
    // and its signature checked before it takes --out's place.
    const std::string public_pem = public_pem_of(key.get());
    // Returns true to let the temporary file take the target's place, or false with the reason in
    // why. It captures the local variables by reference, so it must not be kept beyond this call
    // of run_manifest.
    const AcceptFile written_file_verifies = [&](const std::string& temporary, std::string& why) {
        VersionManifest stored;
        // Here the manifest comes from a path, not from the string in memory, so what is compared
        // has been through the disk.
        if (load_manifest(stored, temporary) != 0 || stored.version != values.version ||
            stored.fullPackageUrl != values.fullPackageUrl ||
            stored.fullPackageSignature != values.fullPackageSignature) {
            why = "the updater's manifest reader does not read " + temporary + " back; " +
                  out_path + " is left as it was";
            return false;
        }
        // The package is opened anew because the first verification has already read its own
        // stream. The signature used is the stored one, so the written file is what gets verified.
        ProgressFile check_file;
        if (!open_progress_file(package, "verifying", check_file) ||
            !verify_signature(*check_file.stream, public_pem, stored.fullPackageSignature)) {
            why = "the updater's signature check refuses the signature in " + temporary + "; " +
                  out_path + " is left as it was";
            return false;
        }
        return true;
    };
    // The acceptance check has to be passed along with the document: once the call returns, it
    // would be too late to keep the old file.
    if (!replace_file(out_path, document, error, written_file_verifies))
        return failure(call, err, error);
    return exit_ok;
}

}  // namespace

// The options beyond the first four are not required: run_manifest sets the has_ flags only for
// those given, compares keys only with --config, and writes to out when no file is named.
const Command manifest_command{
    "manifest",
    "sign a package and write its version manifest",
    {Option::required("version"), Option::required("url"), Option::required("package"),
     Option::required("key"), Option::value("silent"), Option::value("roll-start"),
     Option::value("roll-length"), Option::value("config"), Option::value("out"),
     Option::flag("allow-version-mismatch")},
    0,
    "usage: updater-publish manifest --version V --url URL --package PACKAGE --key PRIVATE.pem\n"
    "           [--silent true|false] [--roll-start N] [--roll-length N] [--config updater.cfg]\n"
    "           [--out FILE] [--allow-version-mismatch]\n"
    "\n"
    "Signs the package and writes the version manifest (to stdout, or replacing FILE):\n"
    "  version               V, the name of the new version's directory; it may not be empty,\n"
    "                        . or .., hold \\ / : or control characters, end with a dot or a\n"
    "                        blank, or begin with a blank\n"
    "  fullPackageUrl        URL, where the updater downloads the package (http or https)\n"
    "  fullPackageSignature  the signature, as `sign` prints it\n"
    "  silent                true runs the installer with /S (left out: the updater runs it\n"
    "                        silently)\n"
    "  rollStartTimestamp, rollLength\n"
    "                        --roll-start N, --roll-length N: 32-bit integers the updater\n"
    "                        carries and decides nothing by (every client takes the release at\n"
    "                        once)\n"
    "The document is written to a temporary file beside FILE, read back with the updater's own\n"
    "manifest reader and its signature checked with its own verifier, and only then renamed\n"
    "over FILE: a refusal leaves FILE as it was. With --config the key must be the private half\n"
    "of that updater.cfg's publicKey. When the package has a version resource, its\n"
    "ProductVersion string (NSIS: VIAddVersionKey ProductVersion) must be V: equal once trailing\n"
    ".0 parts are dropped is a note, another version is refused (the previous version's package\n"
    "would be installed again on every start) unless --allow-version-mismatch. A warning says\n"
    "when the package's file name does not appear in URL.\n",
    run_manifest,
};
