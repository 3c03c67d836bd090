// updater-publish rehearse: the command line read into the rehearsal's
// options, the rehearsal run, its findings rendered.

#include <ostream>

#include <nlohmann/json.hpp>

#include "net/printable.h"
#include "publish/commands/commands.h"
#include "publish/platform/interrupt.h"
#include "publish/rehearse/rehearsal.h"
#include "publish/report/exit_code.h"
#include "publish/report/report_render.h"

namespace {

// Runs a release through a trial update and reports how it went, as text or as one JSON document.
// read_options fills RehearsalOptions and settles the starting point, a first installer or a
// previous release, before anything is run. rehearse_release then fills a RehearsalOutcome,
// sending progress to stderr through a callback, and rehearsal_verdict judges that outcome. Its
// passed flag decides both the printed verdict and the exit code. An interrupt noticed after the
// run turns even a completed one into a failure without a verdict.
const char* const rehearse_usage =
    "usage: updater-publish rehearse --config updater.cfg --manifest version.json\n"
    "           --package FILE --updater updater.exe\n"
    "           (--first FIRST_INSTALLER | --previous-manifest M --previous-package P)\n"
    "           [--installer-seconds N] [--allow-outside PATTERN]... [--json]\n"
    "\n"
    "Runs the real updater.exe through one whole update before the release is live, in a\n"
    "scratch installation laid out by the settings, against a server of its own on 127.0.0.1\n"
    "that serves the release: the manifest as given with only its package URL's origin pointed\n"
    "at that server, and the package's bytes unchanged. The scratch settings' versionUrl points\n"
    "at that server, again after every installer step.\n"
    "  1. the starting point: the first installer run with /S and /D= into the scratch root\n"
    "     (its uninstaller runs at the end), or the previous release installed by the updater;\n"
    "     refused when its version equals the release's;\n"
    "  2. a normal start: the application starts and the release is staged;\n"
    "  3. the next start: the installer runs and the new version's executable starts;\n"
    "  4. the next normal start: the starting version's folder goes and nothing is staged.\n"
    "Each step checks the updater's exit code, currentVersion naming the manifest's version byte\n"
    "for byte, versionsDir\\V\\ and its executable once the installer ends, that nothing was\n"
    "written outside the scratch installation and the temporary folder, the installer ending\n"
    "within --installer-seconds (default 120), and that the package asks to run as the invoker.\n"
    "After step 3 the settings the package installed are read: an installer that removes or\n"
    "breaks updater.cfg fails, and new settings (a key rotation) are checked as check\n"
    "--next-config checks them: their versionUrl, fetched live, answers with a manifest the\n"
    "updater reads, and its package verifies with their publicKey.\n"
    "\n"
    "Writes outside the scratch installation (files, and new keys under HKCU\\Software) are\n"
    "errors but for the first installer's. --allow-outside PATTERN (repeatable) declares those an\n"
    "installer means to make; they are listed as notes. A pattern is a Windows path, which may\n"
    "begin with %APPDATA%, %LOCALAPPDATA%, %USERPROFILE%, %PROGRAMDATA%, %PUBLIC%, %TEMP%,\n"
    "%PROGRAMFILES%, %WINDIR% and the like, or a key HKCU\\...; * matches within one name, **\n"
    "any number of folders; letter case as Windows compares names. Example:\n"
    "  --allow-outside \"%APPDATA%\\Kite Works\\**\" --allow-outside \"HKCU\\Software\\Kite Works\\**\"\n"
    "\n"
    "The programs really run: the installers, and the application (whatever the release's\n"
    "installer put at the app setting) at steps 2 to 4; it is ended when it still runs after\n"
    "15 s. On Linux they run under Wine, in a sealed prefix of their own that is removed\n"
    "afterwards (a copy of one made once per Wine version in ~/.cache/updater-publish), on the\n"
    "display in DISPLAY or an Xvfb of the tool's own: its shell folders, HOME and XDG folders\n"
    "lie in the scratch folder, no drive shows the host's files and menu integration is off.\n"
    "Wine's \\\\?\\unix\\ names still reach the host: the seal guards against mistakes, not\n"
    "malice. On Windows they run natively and unsealed; only the scratch folder, the Start\n"
    "menu's programs and HKCU's uninstall entries are watched, so writes to the other profile\n"
    "folders, the roots of the drives and HKCU\\Software show only in the Linux rehearsal.\n"
    "Each step is announced on stderr as it starts. Ctrl-C, SIGTERM and SIGHUP end the\n"
    "rehearsal and remove what it made; scratch folders a killed rehearsal left are removed\n"
    "by the next one.\n"
    "Prints one line per finding and a verdict (--json: one JSON document). The exit code is 0\n"
    "only when every step held, 1 otherwise, 2 for a wrong command line.\n";

// The options of a command line the table has read; false with error set
// when they do not go together.
bool read_options(const Invocation& call, RehearsalOptions& options, bool& json,
                  std::string& error) {
    // The fields are copied before any check, so options is partly filled when this function
    // returns false and must not be used then.
    options.config = call.value("config");
    options.manifest = call.value("manifest");
    options.package = call.value("package");
    options.updater = call.value("updater");
    options.first = call.value("first");
    options.previous_manifest = call.value("previous-manifest");
    options.previous_package = call.value("previous-package");
    options.allow_outside = call.all("allow-outside");
    json = call.has("json");
    const bool first = call.has("first");
    // One of the two is enough to count as the previous release. A lone --previous-manifest thus
    // gets past the next test and reaches the message that says its partner is needed.
    const bool previous = call.has("previous-manifest") || call.has("previous-package");
    // Equal values mean both starting points or neither. --first with --previous-package gives
    // true and true, a command line with none of them false and false; both are refused.
    if (first == previous) {
        error = "give either --first or --previous-manifest with --previous-package";
        return false;
    }
    if (previous && (options.previous_manifest.empty() || options.previous_package.empty())) {
        error = "--previous-manifest and --previous-package go together";
        return false;
    }
    // Without the option the limit already in RehearsalOptions stays in force.
    if (call.has("installer-seconds")) {
        std::int64_t seconds = 0;
        if (!integer_option(call, "installer-seconds", 1, 86400, seconds, error)) return false;
        // The value is between 1 and 86400 here, so it fits an int.
        options.installer_seconds = static_cast<int>(seconds);
    }
    return true;
}

// There are three ways out: a usage error before anything has run, a failure when the rehearsal
// could not be carried through or was interrupted, and otherwise the verdict's own exit code.
int command_rehearse(const Invocation& call, std::ostream& out, std::ostream& err) {
    RehearsalOptions options;
    bool json = false;
    std::string error;
    if (!read_options(call, options, json, error)) return usage_error(call, err, error);
    // Created before the rehearsal starts and held until the function returns. It needs its name
    // even though nothing refers to it: an unnamed object would be destroyed at the end of this
    // statement.
    const InterruptWatch watch;
    // Progress on stderr, the verdict alone on stdout.
    options.progress = [&err](const std::string& line) {
        // std::endl flushes, so a step's line is visible while the step is still running.
        // printable escapes the line, which may quote names taken from the release.
        err << "updater-publish rehearse: " << net::printable(line) << std::endl;
    };
    RehearsalOutcome outcome;
    // False means the rehearsal could not be carried through; steps that did not hold are findings
    // in outcome instead. After an interrupt the error is probably only its consequence, so the
    // message says interrupted.
    if (!rehearse_release(options, outcome, error))
        return failure(call, err, InterruptWatch::requested() ? "interrupted" : error);
    // Asked again because rehearse_release can return true although an interrupt arrived. A
    // verdict on a run that was cut short would mislead, so none is printed.
    if (InterruptWatch::requested()) return failure(call, err, "interrupted");
    const Verdict verdict = rehearsal_verdict(outcome);
    if (json) {
        // ordered_json keeps the keys in the order they are added here; the plain json type would
        // sort them by name.
        nlohmann::ordered_json document;
        document["passed"] = verdict.passed;
        document["verdict"] = verdict.text;
        document["version"] = outcome.version;
        document["startingVersion"] = outcome.starting_version;
        document["notes"] = outcome.notes;
        document["findings"] = findings_json(outcome.findings);
        // Tenths of a second: what the programs took, against the whole run's time.
        document["runSeconds"] = static_cast<long long>(outcome.run_seconds * 10 + 0.5) / 10.0;
        // The document is printed once, when complete. Its runSeconds was rounded by adding a half
        // before cutting to whole tenths: 12.36 gives 123.6, then 124.1, then 124, and is stored
        // as 12.4.
        out << terminal_json(document);
    } else {
        // The messages quote the manifest's strings and the names an
        // installer wrote: escaped on the way out, as check's are.
        for (const std::string& note : outcome.notes)
            out << "note    " << net::printable(note) << "\n";
        // Findings come after the notes and before the verdict, so the last line of the text
        // output is the result.
        render_findings_text(outcome.findings, out);
        out << (verdict.passed ? "passed   " : "failed   ") << net::printable(verdict.text) << "\n";
    }
    // Findings alone do not decide the exit code; it follows passed, so it cannot disagree with
    // the verdict printed above.
    return verdict.passed ? exit_ok : exit_failure;
}

}  // namespace

// first and the two previous options are not marked as required, since which of them is needed
// depends on the others; read_options decides that. allow-outside is repeatable, which is why it
// is read with all and not with value.
const Command rehearse_command{
    "rehearse",
    "run a release through the real updater in a scratch installation before it\ngoes live",
    {Option::required("config"), Option::required("manifest"), Option::required("package"),
     Option::required("updater"), Option::value("first"), Option::value("previous-manifest"),
     Option::value("previous-package"), Option::value("installer-seconds"), Option::repeatable("allow-outside"),
     Option::flag("json")},
    0,
    rehearse_usage,
    command_rehearse,
};
