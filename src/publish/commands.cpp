/*
 * Runs the updater-publish command line: run_publish picks a command by the first argument and
 * hands the remaining ones to that command's function, whose result becomes the exit code. The
 * command functions defined here start with prepare, which parses the arguments against a Command
 * table and settles help and usage errors before any file is touched. They then check the values,
 * do the work, and send results to out and diagnostics to err. Written files are loaded again with
 * the updater's own readers; load_config fills the global updater_config, which load_settings and
 * command_verify read afterwards.
 */
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <ostream>
#include <sstream>

#include "publish/file_io.h"
#include "publish/keys.h"
#include "publish/publish.h"
#include "update/config.h"
#include "update/manifest.h"
#include "verify/signature.h"

namespace {

// One option a command accepts. parse_arguments refuses a name that is not in the command's list,
// and a listed name may be given once.
struct OptionRule {
    const char* name;  // without the leading "--"
    // Tests presence only: `--key=` counts as given and stores an empty value.
    bool required;
};

// What parse_arguments collected. When help is set, the required options and the number of file
// arguments were not checked, so the other members may be incomplete; prepare returns false then,
// and no command goes on with them.
struct Parsed {
    // Keyed by the name without its dashes. Indexing with [] inserts an empty string for a missing
    // name, and a later count() would then report it as given, so optional names go through
    // option() or a count() test first.
    std::map<std::string, std::string> options;
    std::vector<std::string> positional;
    bool help = false;
};

// Static description of a command: the parser reads options and positional_count, messages use
// name, and --help prints usage as it stands. The usage text is written by hand, so a change to
// the options needs the same change there.
struct Command {
    const char* name;
    std::vector<OptionRule> options;
    // An exact number, not a minimum. The command functions index positional up to it without
    // testing the size again.
    std::size_t positional_count;
    const char* usage;
};

// Every option takes a value, given as "--name value" or "--name=value".
bool parse_arguments(const Arguments& args, const Command& command, Parsed& parsed,
                     std::string& error) {
    // Set by a bare `--`. Later arguments that begin with two dashes are then file arguments, so a
    // package named `--x.exe` can still be passed.
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (arg == "-h") {
                parsed.help = true;
                continue;
            }
            parsed.positional.push_back(arg);
            continue;
        }
        // Without this test `--` would reach the lookup below as an option with an empty name and
        // be refused as unknown.
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "--help") {
            parsed.help = true;
            continue;
        }
        // Splits at the first `=`, so the value may hold more of them. In `--bits=4096` it is at
        // index 6: the name is the 4 characters from index 2, `bits`, and the value starts at
        // index 7. `--url=a?b=c` gives the value `a?b=c`.
        const std::size_t equals = arg.find('=');
        const std::string name =
            arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        bool known = false;
        for (const OptionRule& rule : command.options) known = known || name == rule.name;
        if (!known) {
            error = "unknown option --" + name;
            return false;
        }
        // Tested before the value is stored, because a second assignment would silently replace
        // the first one in the map.
        if (parsed.options.count(name) != 0) {
            error = "--" + name + " is given twice";
            return false;
        }
        if (equals != std::string::npos) {
            parsed.options[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // Takes the next argument whatever it looks like: `--out --help` stores `--help` as
            // the value and does not ask for help. The increment keeps the loop from reading the
            // value again as an argument of its own.
            parsed.options[name] = args[++i];
        } else {
            error = "--" + name + " needs a value";
            return false;
        }
    }
    // Help skips the completeness checks, so `manifest --help` works without its four required
    // options. An unknown, repeated or valueless option met in the loop has already returned an
    // error and wins over help.
    if (parsed.help) return true;
    for (const OptionRule& rule : command.options) {
        if (rule.required && parsed.options.count(rule.name) == 0) {
            error = std::string("--") + rule.name + " is required";
            return false;
        }
    }
    if (parsed.positional.size() != command.positional_count) {
        error = "expected " + std::to_string(command.positional_count) + " file argument" +
                (command.positional_count == 1 ? "" : "s") + ", got " +
                std::to_string(parsed.positional.size());
        return false;
    }
    return true;
}

// For a command line that cannot be carried out as written, hence the pointer to --help; failure
// below is for work that was tried and did not succeed. Both return the code the command should
// end with, so a caller can print and return in one statement.
int usage_error(const Command& command, std::ostream& err, const std::string& message) {
    err << "updater-publish " << command.name << ": " << message << " (see updater-publish "
        << command.name << " --help)\n";
    return exit_usage;
}

int failure(const Command& command, std::ostream& err, const std::string& message) {
    err << "updater-publish " << command.name << ": " << message << "\n";
    return exit_failure;
}

// Parses the command line; on --help or a usage error sets code and
// returns false.
bool prepare(const Command& command, const Arguments& args, std::ostream& out, std::ostream& err,
             Parsed& parsed, int& code) {
    std::string error;
    if (!parse_arguments(args, command, parsed, error)) {
        code = usage_error(command, err, error);
        return false;
    }
    if (parsed.help) {
        // Help that was asked for is a result, so it goes to out with exit_ok, while the
        // complaints go to err.
        out << command.usage;
        code = exit_ok;
        return false;
    }
    return true;
}

// Looks up without inserting, unlike [], and returns a copy. The fallback covers only a missing
// option: `--out=` yields an empty string, which emit then treats like no --out at all.
std::string option(const Parsed& parsed, const char* name, const std::string& fallback = "") {
    const auto found = parsed.options.find(name);
    return found == parsed.options.end() ? fallback : found->second;
}

// Accepts one whole decimal number in the 32-bit range and leaves value untouched on failure.
// `12x` stops at the x and is refused; `2147483648` fits a long long but is one above INT32_MAX,
// so it is refused too. Leading blanks and a sign pass, as strtoll allows them.
bool parse_int32(const std::string& text, std::int32_t& value) {
    // For an empty text strtoll returns 0 with end already on the terminator, which the checks
    // below would take for a valid 0.
    if (text.empty()) return false;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < INT32_MIN || parsed > INT32_MAX) return false;
    value = static_cast<std::int32_t>(parsed);
    return true;
}

// The document to stdout, or replacing the file named by --out.
bool emit(const std::string& document, const std::string& out_path, std::ostream& out,
          std::string& error) {
    if (out_path.empty()) {
        out << document;
        out.flush();
        return true;
    }
    return replace_file(out_path, document, error);
}

// Nothing is required because command_keygen supplies 3072, private.pem and public.pem itself. The
// text below repeats those defaults and has to change with them.
const Command keygen_command{
    "keygen",
    {{"bits", false}, {"out-private", false}, {"out-public", false}},
    0,
    "usage: updater-publish keygen [--bits N] [--out-private PRIVATE.pem] [--out-public "
    "PUBLIC.pem]\n"
    "\n"
    "Makes a new RSA key pair (3072 bits unless --bits says otherwise, at least 2048) and writes\n"
    "the private key (PKCS#8 \"PRIVATE KEY\", default private.pem) readable by its owner only,\n"
    "and the public key (\"PUBLIC KEY\", default public.pem). Existing files are never\n"
    "overwritten. Prints the public key as a JSON string, ready for publicKey in updater.cfg.\n"
    "Keep the private key offline: whoever holds it can ship code to every installation.\n",
};

const Command sign_command{
    "sign",
    {{"key", true}},
    1,
    "usage: updater-publish sign PACKAGE --key PRIVATE.pem\n"
    "\n"
    "Prints the signature of the package file as the updater checks it: RSASSA-PKCS1-v1_5 with\n"
    "SHA-256 over every byte of the file, in base64 on one line (fullPackageSignature).\n",
};

// The package is named by an option, so no file arguments are taken. The required options
// guarantee the values command_manifest reads with [] without asking whether they are there.
const Command manifest_command{
    "manifest",
    {{"version", true},
     {"url", true},
     {"package", true},
     {"key", true},
     {"silent", false},
     {"roll-start", false},
     {"roll-length", false},
     {"config", false},
     {"out", false}},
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
};

// Both key sources are listed as optional because the table cannot express "exactly one of these";
// command_verify enforces that. The two file arguments are read by position, the package first and
// the manifest second.
const Command verify_command{
    "verify",
    {{"public-key", false}, {"config", false}, {"updater-dir", false}},
    2,
    "usage: updater-publish verify PACKAGE MANIFEST (--public-key PUBLIC.pem | --config "
    "updater.cfg\n"
    "           [--updater-dir DIR\\])\n"
    "\n"
    "Says whether this updater would accept the package with the manifest, checked with the\n"
    "updater's own manifest reader and signature check, and why not when it would not: a\n"
    "manifest it refuses, a key it cannot read (for example a PKCS#1 \"RSA PUBLIC KEY\" block),\n"
    "a signature that is not one line of base64 or has the wrong size, a signature made with\n"
    "another key, or a package changed since it was signed. Exit code 0 when accepted, 1 when\n"
    "refused. With --config the public key is the publicKey of that updater.cfg, and warnings\n"
    "name settings that cannot work (see config --help); --updater-dir as for config.\n",
};

// One required option for each setting, so a configuration cannot be written with a key left out
// by oversight. command_config copies them one by one, and a new setting has to be added in both
// places.
const Command config_command{
    "config",
    {{"app-name", true},
     {"current-version", true},
     {"patch-version", true},
     {"tmp-patch", true},
     {"patch", true},
     {"app", true},
     {"versions-dir", true},
     {"version-url", true},
     {"public-key", true},
     {"updater-dir", false},
     {"out", false}},
    0,
    "usage: updater-publish config --app-name NAME --current-version FILE --patch-version FILE\n"
    "           --tmp-patch FILE --patch FILE --app FILE --versions-dir DIR\\ --version-url URL\n"
    "           --public-key PUBLIC.pem [--updater-dir DIR\\] [--out updater.cfg]\n"
    "\n"
    "Writes a complete updater.cfg (to stdout, or replacing the --out file) with publicKey taken\n"
    "from the PEM file. The file options are relative to the updater's folder; --versions-dir is\n"
    "relative to the folder two levels above it (the installation root) and must end with a\n"
    "backslash. The updater removes everything in versionsDir but the installed version, so a\n"
    "versionsDir that is empty, the root or outside it is refused; --updater-dir names the\n"
    "updater's folder relative to the root (for example program\\bin\\) and refuses a\n"
    "versionsDir that is that folder or holds it. An appName with a backslash is refused. See\n"
    "docs/configuration.md.\n",
};

// Kept by hand beside the comparisons in run_publish; a new command needs an entry in both.
const char program_usage[] =
    "usage: updater-publish COMMAND [options]   (updater-publish COMMAND --help for each)\n"
    "\n"
    "  keygen    make a new RSA key pair for signing packages\n"
    "  sign      print the signature of a package\n"
    "  manifest  sign a package and write its version manifest\n"
    "  verify    check whether the updater would accept a package with its manifest\n"
    "  config    write an updater.cfg\n"
    "  check     fetch the live release as an updater with an updater.cfg would, and say why it\n"
    "            would or would not stage it\n"
    "  pack      build a release's installer (or the first installer) with NSIS\n"
    "  rehearse  run a release through the real updater in a scratch installation before it\n"
    "            goes live\n";

// The settings as the updater loads them (all nine keys or nothing), raw:
// updater_config then holds the values as written.
bool load_settings(const std::string& path, std::string& public_key, std::string& error) {
    // Tested first so that a wrong path gets its own message instead of the one about the file's
    // contents.
    if (!path_exists(path)) {
        error = "cannot read the settings " + path;
        return false;
    }
    if (load_config("", "", path) != 0) {
        error = "the updater would not load " + path +
                " (it needs one JSON object with all nine keys as strings)";
        return false;
    }
    // The other settings stay in the global updater_config after this returns, and command_verify
    // reads appName and versionsDir from there. public_key is assigned only on success.
    public_key = updater_config.publicKey;
    return true;
}

// Both separators count, and the last of either kind wins: `dist\pkg/app.exe` gives `app.exe`. A
// path without one is returned whole, and a path that ends in one gives an empty name.
std::string file_name_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Makes the pair in memory, writes the private file and then the public one, and prints the public
// key only once both writes have succeeded.
int command_keygen(const Arguments& args, std::ostream& out, std::ostream& err) {
    const Command& command = keygen_command;
    Parsed parsed;
    int code = exit_ok;
    if (!prepare(command, args, out, err, parsed, code)) return code;

    std::int32_t bits = 3072;
    // parse_int32 runs before the range tests, so they see the parsed number. The limits 2048 and
    // 16384 are themselves accepted, and a left-out --bits keeps 3072.
    if (parsed.options.count("bits") != 0 &&
        (!parse_int32(parsed.options["bits"], bits) || bits < 2048 || bits > 16384)) {
        return usage_error(command, err, "--bits must be a number from 2048 to 16384");
    }
    const std::string private_path = option(parsed, "out-private", "private.pem");
    const std::string public_path = option(parsed, "out-public", "public.pem");
    // Equal names would pass the existence test below, since neither file is there yet, and the
    // second write would then meet the file made by the first.
    if (private_path == public_path) {
        return usage_error(command, err, "--out-private and --out-public name the same file");
    }
    // Both paths are tested before the key is generated, so a leftover public file is reported
    // before a new private key has been written.
    for (const std::string& path : {private_path, public_path}) {
        if (path_exists(path))
            return failure(command, err, path + " already exists; not overwriting it");
    }

    KeyPairPem pair;
    std::string error;
    // The && keeps a failed generation from writing a private file, and error holds the message of
    // whichever step failed.
    const bool made = generate_key_pair(bits, pair, error) &&
                      write_new_file(private_path, pair.private_pem, true, error);
    // Placed ahead of the test of made so that it runs whether or not the file was written.
    // Nothing after this may use private_pem.
    cleanse(pair.private_pem);
    if (!made) return failure(command, err, error);
    if (!write_new_file(public_path, pair.public_pem, false, error))
        return failure(command, err, error);

    // Only the JSON string goes to out, so redirected output holds just the publicKey value; the
    // explanation goes to err.
    out << json_string_literal(pair.public_pem) << "\n";
    err << "wrote " << private_path << " (private, owner only: keep it offline) and " << public_path
        << "; the line above is the publicKey value for updater.cfg\n";
    return exit_ok;
}

// prepare has made sure of one file argument and a --key, which makes positional[0] and the []
// lookup below valid. On failure nothing is written to out.
int command_sign(const Arguments& args, std::ostream& out, std::ostream& err) {
    const Command& command = sign_command;
    Parsed parsed;
    int code = exit_ok;
    if (!prepare(command, args, out, err, parsed, code)) return code;

    std::string signature;
    std::string error;
    if (!sign_package(parsed.positional[0], parsed.options["key"], signature, error)) {
        return failure(command, err, error);
    }
    out << signature << "\n";
    return exit_ok;
}

// Works in stages: validate the values, compare the key with --config when given, sign and check
// the document in memory, and only then emit it. A failure before emit leaves stdout empty and an
// existing --out file as it was.
int command_manifest(const Arguments& args, std::ostream& out, std::ostream& err) {
    const Command& command = manifest_command;
    Parsed parsed;
    int code = exit_ok;
    if (!prepare(command, args, out, err, parsed, code)) return code;

    ManifestValues values;
    values.version = parsed.options["version"];
    values.fullPackageUrl = parsed.options["url"];
    if (!is_publishable_version(values.version)) {
        return usage_error(command, err,
                           "the version " + json_string_literal(values.version) +
                               " would be refused: it names one directory, so it may not be empty, "
                               ". or .., nor hold \\ / : or control characters");
    }
    // An empty string means no problem was found, the convention of the diagnose_ functions called
    // here.
    if (const std::string problem = diagnose_version_spelling(values.version); !problem.empty()) {
        return usage_error(command, err, problem);
    }
    if (values.fullPackageUrl.rfind("http://", 0) != 0 &&
        values.fullPackageUrl.rfind("https://", 0) != 0) {
        return usage_error(command, err, "--url must be an http:// or https:// URL");
    }
    if (parsed.options.count("silent") != 0) {
        const std::string& silent = parsed.options["silent"];
        if (silent != "true" && silent != "false") {
            return usage_error(command, err, "--silent must be true or false");
        }
        // The has_ members keep a left-out option apart from an explicit false or 0, which matters
        // because the updater gives a missing silent a meaning of its own.
        values.has_silent = true;
        values.silent = silent == "true";
    }
    if (parsed.options.count("roll-start") != 0) {
        values.has_roll_start = true;
        // Negative numbers pass, as the whole 32-bit range is allowed. A bad number ends the
        // command, so setting the has_ member beforehand has no effect then.
        if (!parse_int32(parsed.options["roll-start"], values.rollStartTimestamp)) {
            return usage_error(command, err, "--roll-start must be a 32-bit integer");
        }
    }
    if (parsed.options.count("roll-length") != 0) {
        values.has_roll_length = true;
        if (!parse_int32(parsed.options["roll-length"], values.rollLength)) {
            return usage_error(command, err, "--roll-length must be a 32-bit integer");
        }
    }

    const std::string package = parsed.options["package"];
    std::string error;
    if (parsed.options.count("config") != 0) {
        // Sign only with the key whose public half the installations hold.
        std::string public_key;
        if (!load_settings(parsed.options["config"], public_key, error))
            return failure(command, err, error);
        const unique_pkey key = load_private_key(parsed.options["key"], error);
        if (!key) return failure(command, err, error);
        int modulus_bytes = 0;
        // Runs before the comparison so that a publicKey that cannot be used is reported as such
        // and not as belonging to another key.
        if (const std::string problem = diagnose_public_key(public_key, modulus_bytes);
            !problem.empty()) {
            return failure(command, err, parsed.options["config"] + ": " + problem);
        }
        // Both keys are written out as PEM by the same function before they are compared.
        // Comparing the text from the settings directly would turn a difference in line breaks
        // into a mismatch.
        if (public_pem_of(key.get()) != public_pem_of(read_public_key(public_key).get())) {
            return failure(command, err,
                           parsed.options["key"] + " is not the private half of the publicKey in " +
                               parsed.options["config"] +
                               ": the updaters with those settings would refuse the package");
        }
    }
    // Only a warning, and the URL is decoded first: `My%20App.exe` in it matches a package named
    // `My App.exe`. The name may stand anywhere in the URL.
    if (const std::string name = file_name_of(package);
        percent_decoded(values.fullPackageUrl).find(name) == std::string::npos) {
        err << "updater-publish manifest: warning: the package's file name \"" << name
            << "\" does not appear in --url " << values.fullPackageUrl << "\n";
    }
    if (!sign_package(package, parsed.options["key"], values.fullPackageSignature, error)) {
        return failure(command, err, error);
    }
    const std::string document = manifest_document(values);

    // Read the document back as the updater will, and check the signature
    // with its own verifier against the key's public half.
    VersionManifest read_back;
    std::istringstream document_stream(document);
    // A zero result alone would not show that the values survived being written and parsed, so the
    // version and the signature are compared as well.
    if (read_manifest(read_back, document_stream) != 0 || read_back.version != values.version ||
        read_back.fullPackageSignature != values.fullPackageSignature) {
        return failure(command, err,
                       "the updater's manifest reader does not read the document back");
    }
    // The order of the tests below matters: key is tested before public_pem_of uses it, and the
    // stream is dereferenced only after the file was opened. The package is opened afresh, so the
    // signature is checked against what is on disk.
    const unique_pkey key = load_private_key(parsed.options["key"], error);
    ProgressFile package_file;
    if (!key || !open_progress_file(package, "verifying", package_file) ||
        !verify_signature(*package_file.stream, public_pem_of(key.get()),
                          values.fullPackageSignature)) {
        return failure(command, err, "the updater's signature check refuses the new signature");
    }

    const std::string out_path = option(parsed, "out");
    if (!emit(document, out_path, out, error)) return failure(command, err, error);
    VersionManifest stored;
    // With an empty out_path the document went to stdout and there is no file to load. Otherwise
    // the stored file is read again, so the check covers the write as well as the document in
    // memory.
    if (!out_path.empty() && (load_manifest(stored, out_path) != 0 ||
                              stored.fullPackageSignature != values.fullPackageSignature)) {
        return failure(command, err, "the updater's manifest reader does not read " + out_path);
    }
    return exit_ok;
}

// Takes the public key text from one of two sources and leaves the decision to check_release; this
// function only reports it. Warnings go to err and do not change the exit code.
int command_verify(const Arguments& args, std::ostream& out, std::ostream& err) {
    const Command& command = verify_command;
    Parsed parsed;
    int code = exit_ok;
    if (!prepare(command, args, out, err, parsed, code)) return code;

    const bool has_key = parsed.options.count("public-key") != 0;
    const bool has_config = parsed.options.count("config") != 0;
    // Equal flags mean that both were given or neither, and both cases are refused.
    if (has_key == has_config) {
        return usage_error(command, err, "give either --public-key or --config");
    }
    if (has_key && parsed.options.count("updater-dir") != 0) {
        return usage_error(command, err, "--updater-dir goes with --config");
    }
    std::string public_key;
    if (has_key) {
        if (!read_whole_file(parsed.options["public-key"], public_key)) {
            return failure(command, err,
                           "cannot read the public key " + parsed.options["public-key"]);
        }
    } else {
        std::string error;
        // Also leaves the settings in updater_config, which the two diagnoses below read. With
        // --public-key this command loads no settings, so those diagnoses belong in this branch.
        if (!load_settings(parsed.options["config"], public_key, error))
            return failure(command, err, "refused: " + error);
        // Settings already deployed are checked all the same; what cannot
        // work is said beside the verdict.
        for (const std::string& problem :
             {diagnose_app_name(updater_config.appName),
              diagnose_versions_dir(updater_config.versionsDir, option(parsed, "updater-dir"))}) {
            if (!problem.empty()) err << "updater-publish verify: warning: " << problem << "\n";
        }
    }

    const std::string& package = parsed.positional[0];
    const ReleaseCheck check = check_release(package, parsed.positional[1], public_key);
    for (const std::string& warning : check.warnings) {
        err << "updater-publish verify: warning: " << warning << "\n";
    }
    if (!check.accepted) {
        // Only the first reason is shown. The fallback text covers an empty list, on which front()
        // would be undefined.
        std::string reason =
            check.reasons.empty() ? "the updater refuses it" : check.reasons.front();
        return failure(command, err, "refused: " + reason);
    }
    out << "accepted: the updater would stage " << package << " as version "
        << json_string_literal(check.version) << "\n";
    return exit_ok;
}

// Collects the options into ConfigValues, has diagnose_config judge them as a set, and writes only
// what it accepts.
int command_config(const Arguments& args, std::ostream& out, std::ostream& err) {
    const Command& command = config_command;
    Parsed parsed;
    int code = exit_ok;
    if (!prepare(command, args, out, err, parsed, code)) return code;

    ConfigValues values;
    values.appName = parsed.options["app-name"];
    values.currentVersion = parsed.options["current-version"];
    values.patchVersion = parsed.options["patch-version"];
    values.tmpPatch = parsed.options["tmp-patch"];
    values.patch = parsed.options["patch"];
    values.app = parsed.options["app"];
    values.versionsDir = parsed.options["versions-dir"];
    values.versionUrl = parsed.options["version-url"];
    values.updater_dir = option(parsed, "updater-dir");
    // The option names a file, and the setting receives that file's contents, not its path.
    if (!read_whole_file(parsed.options["public-key"], values.publicKey)) {
        return failure(command, err, "cannot read the public key " + parsed.options["public-key"]);
    }
    if (const std::string problem = diagnose_config(values); !problem.empty()) {
        return usage_error(command, err, problem);
    }

    const std::string document = config_document(values);
    std::string error;
    const std::string out_path = option(parsed, "out");
    if (!emit(document, out_path, out, error)) return failure(command, err, error);
    // Loading the file back overwrites the global updater_config; nothing later in this command
    // depends on the earlier contents.
    if (!out_path.empty() && load_config("", "", out_path) != 0) {
        return failure(command, err, "the updater would not load the written " + out_path);
    }
    return exit_ok;
}

int run_publish(const Arguments& args, std::ostream& out, std::ostream& err) {
    // The empty test comes first so that args[0] is not read from an empty list. Running without
    // arguments is a usage error and prints to err; asking for help prints the same text to out.
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        (args.empty() ? err : out) << program_usage;
        return args.empty() ? exit_usage : exit_ok;
    }
    // Drops the command name, so positions in a command count from its own arguments: `sign a.exe
    // --key k.pem` leaves three, and `a.exe` becomes positional[0].
    const Arguments rest(args.begin() + 1, args.end());
    const std::string& name = args[0];
    if (name == "keygen") return command_keygen(rest, out, err);
    if (name == "sign") return command_sign(rest, out, err);
    if (name == "manifest") return command_manifest(rest, out, err);
    if (name == "verify") return command_verify(rest, out, err);
    if (name == "config") return command_config(rest, out, err);
    if (name == "check") return command_check(rest, out, err);
    if (name == "pack") return command_pack(rest, out, err);
    if (name == "rehearse") return command_rehearse(rest, out, err);
    err << "updater-publish: unknown command \"" << name << "\" (see updater-publish --help)\n";
    return exit_usage;
}
