// updater-publish manifest: signs the package and writes the manifest, read
// back with the updater's own reader and verifier before it succeeds.

#include <ostream>
#include <sstream>

#include "publish/commands.h"
#include "publish/file_io.h"
#include "publish/keys.h"
#include "publish/release.h"
#include "publish/settings.h"
#include "publish/text.h"
#include "update/manifest.h"
#include "verify/signature.h"

namespace {

// Checks the options, signs the package, builds the manifest around the signature, and proves the
// result before delivering it. The order matters: the key is matched against --config before
// signing, the signature must exist before the document is built, and the document is parsed and
// its signature verified in memory before emit sends it anywhere. One error string is shared by
// the helpers along the way, and the first failure ends the command.
int run_manifest(const Invocation& call, std::ostream& out, std::ostream& err) {
    ManifestValues values;
    values.version = call.value("version");
    values.fullPackageUrl = call.value("url");
    // The version becomes a directory name on the installed machine, so anything that could name
    // another place is refused here. json_string_literal quotes it in the message, which keeps
    // control characters readable.
    if (!is_publishable_version(values.version)) {
        return usage_error(call, err,
                           "the version " + json_string_literal(values.version) +
                               " would be refused: it names one directory, so it may not be empty, "
                               ". or .., nor hold \\ / : or control characters");
    }
    // A second, separate test for names that pass the first but that Windows would store under
    // another spelling, such as one ending with a dot.
    if (const std::string problem = diagnose_version_spelling(values.version); !problem.empty()) {
        return usage_error(call, err, problem);
    }
    if (values.fullPackageUrl.rfind("http://", 0) != 0 &&
        values.fullPackageUrl.rfind("https://", 0) != 0) {
        return usage_error(call, err, "--url must be an http:// or https:// URL");
    }
    if (call.has("silent")) {
        const std::string silent = call.value("silent");
        if (silent != "true" && silent != "false") {
            return usage_error(call, err, "--silent must be true or false");
        }
        // The has_ flag tells a manifest without the field from one that says false, since leaving
        // silent out makes the updater run the installer silently.
        values.has_silent = true;
        values.silent = silent == "true";
    }
    if (call.has("roll-start")) {
        values.has_roll_start = true;
        // parse_int32 writes straight into the manifest value; a false return ends the command, so
        // a value that did not parse never reaches the document.
        if (!parse_int32(call.value("roll-start"), values.rollStartTimestamp)) {
            return usage_error(call, err, "--roll-start must be a 32-bit integer");
        }
    }
    if (call.has("roll-length")) {
        values.has_roll_length = true;
        if (!parse_int32(call.value("roll-length"), values.rollLength)) {
            return usage_error(call, err, "--roll-length must be a 32-bit integer");
        }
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
        int modulus_bytes = 0;
        // Diagnosed before the comparison, so an unusable publicKey is reported as such, under the
        // settings file's name, and not as a key that does not match.
        if (const std::string problem = diagnose_public_key(public_key, modulus_bytes);
            !problem.empty()) {
            return failure(call, err, call.value("config") + ": " + problem);
        }
        // Both sides are written out as PEM by the same function, so differences in line breaks or
        // layout of the PEM text in the settings do not count, only the key itself.
        if (public_pem_of(key.get()) != public_pem_of(read_public_key(public_key).get())) {
            return failure(call, err,
                           call.value("key") + " is not the private half of the publicKey in " +
                               call.value("config") +
                               ": the updaters with those settings would refuse the package");
        }
    }
    // The URL is decoded first, so a package "My App.exe" is found in ".../My%20App.exe". The name
    // may stand anywhere in the URL. This only warns, because a server may well offer the package
    // under another name.
    if (const std::string name = path_file_name(package);
        percent_decoded(values.fullPackageUrl).find(name) == std::string::npos) {
        warn(call, err,
             "the package's file name \"" + name + "\" does not appear in --url " +
                 values.fullPackageUrl);
    }
    // Fills in fullPackageSignature, the last value the manifest needs; manifest_document must
    // come after it.
    if (!sign_package(package, call.value("key"), values.fullPackageSignature, error)) {
        return failure(call, err, error);
    }
    const std::string document = manifest_document(values);

    // Read the document back as the updater will, and check the signature
    // with its own verifier against the key's public half.
    VersionManifest read_back;
    std::istringstream document_stream(document);
    // Parsing alone is not enough: version and signature must come back exactly as they went in,
    // which catches text that the writer and the reader treat differently.
    if (read_manifest(read_back, document_stream) != 0 || read_back.version != values.version ||
        read_back.fullPackageSignature != values.fullPackageSignature) {
        return failure(call, err, "the updater's manifest reader does not read the document back");
    }
    // Loaded here regardless of --config, since the key compared above exists only inside that
    // block.
    const unique_pkey key = load_private_key(call.value("key"), error);
    ProgressFile package_file;
    // The order of these tests is needed: the key must be there and the file open before stream
    // and key are used in the verification. The package is read again from disk, so the signature
    // is checked against the file as it is now.
    if (!key || !open_progress_file(package, "verifying", package_file) ||
        !verify_signature(*package_file.stream, public_pem_of(key.get()),
                          values.fullPackageSignature)) {
        return failure(call, err, "the updater's signature check refuses the new signature");
    }

    const std::string out_path = call.value("out");
    // The first point at which the manifest leaves the program; each check above can still fail
    // without touching an existing --out file.
    if (!emit(document, out_path, out, error)) return failure(call, err, error);
    VersionManifest stored;
    // Reads the stored file once more, into a fresh VersionManifest, so nothing left from the
    // first reading can hide a bad write. With stdout there is nothing to read back.
    if (!out_path.empty() && (load_manifest(stored, out_path) != 0 ||
                              stored.fullPackageSignature != values.fullPackageSignature)) {
        return failure(call, err, "the updater's manifest reader does not read " + out_path);
    }
    return exit_ok;
}

}  // namespace

const Command manifest_command{
    "manifest",
    "sign a package and write its version manifest",
    {Option::required("version"), Option::required("url"), Option::required("package"),
     Option::required("key"), Option::value("silent"), Option::value("roll-start"),
     Option::value("roll-length"), Option::value("config"), Option::value("out")},
    0,
    "usage: updater-publish manifest --version V --url URL --package PACKAGE --key PRIVATE.pem\n"
    "           [--silent true|false] [--roll-start N] [--roll-length N] [--config updater.cfg]\n"
    "           [--out FILE]\n"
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
    "                        32-bit integers, carried in the manifest; the updater ignores them\n"
    "The written document is read back with the updater's own manifest reader and the signature\n"
    "checked with its own verifier before the command succeeds. With --config the key must be\n"
    "the private half of that updater.cfg's publicKey. A warning says when the package's file\n"
    "name does not appear in URL.\n",
    run_manifest,
};
