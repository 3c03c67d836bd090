#pragma once

// updater-publish: the publisher's tool that makes key pairs, signatures,
// manifests and settings files the updater accepts, and checks a release
// the way the updater will. Each command is a free function over its
// arguments (without the program and command names) that writes its
// results to out, its messages to err, and returns the exit code.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

// Exit codes of every command.
constexpr int exit_ok = 0;
constexpr int exit_failure = 1;  // the command ran and failed, or a release is refused
constexpr int exit_usage = 2;    // the command line was wrong

using Arguments = std::vector<std::string>;

int command_keygen(const Arguments& args, std::ostream& out, std::ostream& err);
int command_sign(const Arguments& args, std::ostream& out, std::ostream& err);
int command_manifest(const Arguments& args, std::ostream& out, std::ostream& err);
int command_verify(const Arguments& args, std::ostream& out, std::ostream& err);
int command_config(const Arguments& args, std::ostream& out, std::ostream& err);
int command_check(const Arguments& args, std::ostream& out, std::ostream& err);
int command_pack(const Arguments& args, std::ostream& out, std::ostream& err);
int command_rehearse(const Arguments& args, std::ostream& out, std::ostream& err);

// The whole program: args[0] is the command name.
int run_publish(const Arguments& args, std::ostream& out, std::ostream& err);

// --- pieces the commands are made of ---------------------------------------

// The JSON string literal of text, quotes included, as it goes into a
// settings file ("-----BEGIN PUBLIC KEY-----\nMII...").
std::string json_string_literal(const std::string& text);

// Why this updater would refuse a release, or empty when it accepts it.
struct ReleaseCheck {
    bool accepted = false;
    std::string version;                // of the manifest, when it could be read
    std::vector<std::string> reasons;   // why not, most telling first
    std::vector<std::string> warnings;  // accepted, but worth a look
};

// Checks a package against a manifest file and a public key text the way the
// updater does (its own read_manifest and verify_signature give the
// verdict), and explains a refusal.
ReleaseCheck check_release(const std::string& package_path, const std::string& manifest_path,
                           const std::string& public_key);

// Why the updater's manifest reader refuses these bytes, in words.
std::string explain_manifest_refusal(const std::string& bytes);

// Why the updater's signature check refuses the package at package_path.
std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key);

// What is wrong with a public key text for the updater, or empty when it
// holds a usable RSA "PUBLIC KEY" block. modulus_bytes gets the key size.
std::string diagnose_public_key(const std::string& public_key, int& modulus_bytes);

// What is wrong with a signature text for a key of modulus_bytes (0 when
// unknown), or empty when it looks like one line of base64 of the right size.
std::string diagnose_signature_text(const std::string& signature, int modulus_bytes);

// The base64 signature (one line) of the file at package_path with the PEM
// private key at key_path; false with error set on failure.
[[nodiscard]] bool sign_package(const std::string& package_path, const std::string& key_path,
                                std::string& signature, std::string& error);

// The settings a `config` command writes, in the file's key order.
struct ConfigValues {
    std::string appName, currentVersion, patchVersion, tmpPatch, patch, app, versionsDir,
        versionUrl, publicKey;
    // Not written: the updater's folder relative to the root, when known.
    std::string updater_dir;
};
// What is wrong with the values for the updater, or empty when nothing is.
std::string diagnose_config(const ConfigValues& values);
std::string config_document(const ConfigValues& values);

// The manifest a `manifest` command writes.
struct ManifestValues {
    std::string version, fullPackageUrl, fullPackageSignature;
    bool has_silent = false, silent = true;
    bool has_roll_start = false, has_roll_length = false;
    std::int32_t rollStartTimestamp = 0, rollLength = 0;
};
std::string manifest_document(const ManifestValues& values);

// Whether a version name can be published: one the updater reads (a plain
// directory name) and not empty.
bool is_publishable_version(const std::string& version);

// Why a version name that the updater reads is still wrong to publish (a
// trailing dot or blank Windows drops from the folder name, a leading
// blank), or empty.
std::string diagnose_version_spelling(const std::string& version);

// Why versionsDir (relative to the installation root) would make the cleanup
// delete what it must not: empty, the root, above or beside it, or, with the
// updater's folder relative to the root, that folder or a parent of it.
// Empty when nothing is wrong.
std::string diagnose_versions_dir(const std::string& versions_dir, const std::string& updater_dir);

// Why appName cannot name the single-instance lock, or empty.
std::string diagnose_app_name(const std::string& app_name);

// A URL's text with its %XX escapes decoded, as a server reads the file name
// (%20 is a blank, %C3%A9 the UTF-8 of an accented e); other text unchanged.
std::string percent_decoded(const std::string& url);

// --- check: the live release as an updater sees it -------------------------

// What the application manifest inside a Windows executable asks for.
enum class ExecutionLevel {
    not_a_program,      // not a PE file
    no_manifest,        // no RT_MANIFEST resource
    not_requested,      // a manifest without requestedExecutionLevel
    as_invoker,         // level="asInvoker"
    highest_available,  // level="highestAvailable"
    administrator,      // level="requireAdministrator"
    unknown,            // another level value
};
// Reads the PE headers and the resource directory through read_at(offset,
// size, bytes), which gives fewer bytes at the end of the file.
ExecutionLevel execution_level(
    const std::function<bool(std::uint64_t, std::size_t, std::string&)>& read_at);
ExecutionLevel execution_level_of_file(const std::string& path);

// One line of check's report.
struct Finding {
    enum Level { ok, note, warning, error } level = ok;
    std::string id;       // stable, for scripts: "manifest.status", "package.length", ...
    std::string message;  // one line
};

// Findings about the version name on its own and against the installed one
// (empty when none is given).
std::vector<Finding> version_findings(const std::string& version, const std::string& installed,
                                      bool has_installed);
