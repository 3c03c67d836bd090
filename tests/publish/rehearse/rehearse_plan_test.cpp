// The rehearsal's decisions as values: what the scratch server hands out and
// what each step's observations mean. The runs themselves are in
// rehearse_test.py (the real updater.exe under Wine).

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publish/rehearse/rehearse.h"
#include "publish/text/url.h"

namespace {

// The rehearsal moves a URL to its own server through the one URL splitter.
TEST(RehearseUrls, OnlyTheOriginChanges) {
    // The origin carries scheme, host and port but no trailing slash, and the target starts with
    // the slash, so the two join without doubling or losing it.
    EXPECT_EQ(url::origin("https://updates.example.com:8443/demo/a.exe?x=1"),
              "https://updates.example.com:8443");
    EXPECT_EQ(url::target("https://updates.example.com/demo/a%20b.exe?x=1"), "/demo/a%20b.exe?x=1");
    // A URL without a path still yields "/", and one with only a query gets the slash put before
    // it, so a target can be appended to an origin as it is.
    EXPECT_EQ(url::target("http://host"), "/");
    EXPECT_EQ(url::target("http://host?q"), "/?q");
    // An upper-case scheme is still recognised. This is the move the rehearsal makes: the host
    // goes, while path and query stay as they were.
    EXPECT_EQ("http://127.0.0.1:5" + url::target("HTTPS://Updates.Example.com/d/v.json"),
              "http://127.0.0.1:5/d/v.json");
    // Takes a target rather than a whole URL, and cuts both the query and the fragment.
    EXPECT_EQ(url::path("/d/p.exe?v=2#f"), "/d/p.exe");
    // Without a scheme there is no origin, and the empty string is how a caller can tell.
    EXPECT_EQ(url::origin("no-scheme/path"), "");
}

// The odd layout is deliberate: a blank before one colon, three after another, and CRLF line ends.
// Parsing the manifest and writing it out again would normalise all of that, so the comparison of
// the whole text holds only if the URL alone is replaced in place.
TEST(RehearseManifest, KeepsEveryOtherByte) {
    const std::string manifest =
        "{\r\n  \"version\" : \"2.0\",\r\n  \"fullPackageUrl\":   "
        "\"https://cdn.example.com/r/setup-2.0.exe\",\r\n  \"fullPackageSignature\": \"QUJD\","
        "\r\n  \"silent\": true\r\n}\r\n";
    std::string served;
    ASSERT_TRUE(manifest_with_package_origin(manifest, "http://127.0.0.1:4000", served));
    EXPECT_EQ(served,
              "{\r\n  \"version\" : \"2.0\",\r\n  \"fullPackageUrl\":   "
              "\"http://127.0.0.1:4000/r/setup-2.0.exe\",\r\n  \"fullPackageSignature\": "
              "\"QUJD\",\r\n  \"silent\": true\r\n}\r\n");

    // An escaped slash in the URL is still the same string.
    std::string escaped;
    // The raw text reads https:\/\/h\/p.exe, so a plain search for the decoded URL would not find
    // it. The result is compared after parsing, which leaves open how the slashes are spelled in
    // the rewritten text.
    ASSERT_TRUE(manifest_with_package_origin(
        R"({"version":"1","fullPackageUrl":"https:\/\/h\/p.exe","fullPackageSignature":""})",
        "http://127.0.0.1:1", escaped));
    EXPECT_EQ(nlohmann::json::parse(escaped)["fullPackageUrl"], "http://127.0.0.1:1/p.exe");

    std::string none;
    // Valid JSON without the URL and text that is not JSON both end in false.
    EXPECT_FALSE(manifest_with_package_origin(R"({"version":"1"})", "http://x", none));
    EXPECT_FALSE(manifest_with_package_origin("not json", "http://x", none));
}

TEST(RehearseSettings, VersionUrlRepointedOtherKeysKept) {
    std::string pointed;
    // The input starts with a UTF-8 byte-order mark and holds a two-byte letter. The parser skips
    // such a mark, so this test does not settle whether the result keeps it; it does settle that
    // the other values survive, including the backslash at the end of versionsDir.
    ASSERT_TRUE(settings_with_version_url(
        "\xEF\xBB\xBF{\"appName\": \"D\xC3\xA9mo\", \"versionUrl\": \"https://a/v.json\", "
        "\"versionsDir\": \"versions\\\\\"}",
        "http://127.0.0.1:9/v.json", pointed));
    const nlohmann::json document = nlohmann::json::parse(pointed);
    EXPECT_EQ(document["versionUrl"], "http://127.0.0.1:9/v.json");
    EXPECT_EQ(document["appName"], "D\xC3\xA9mo");
    EXPECT_EQ(document["versionsDir"], "versions\\");
    // The root has to be an object: an array is valid JSON but has no place for the key.
    EXPECT_FALSE(settings_with_version_url("[1]", "http://x", pointed));
}

TEST(RehearsePaths, SettingsValuesJoinedForTheHost) {
    // Backslashes in the setting become the host's separator and one separator is put between the
    // parts. The ".." is kept, not resolved.
    EXPECT_EQ(joined_path("/tmp/r/program/bin", "..\\app\\demo.exe", '/'),
              "/tmp/r/program/bin/../app/demo.exe");
    // A base that already ends in a separator gets no second one, and the value's own trailing
    // separator stays.
    EXPECT_EQ(joined_path("C:\\r\\", "versions\\", '\\'), "C:\\r\\versions\\");
}

RehearsalFacts facts() {
    RehearsalFacts values;
    values.version = "2.0";
    values.starting_version = "1.0";
    values.updater_name = "updater.exe";
    values.versions_dir = "versions\\";
    values.current_version_setting = "current.json";
    values.app_setting = "demo.exe";
    return values;
}

// What a release that holds shows at each step.
StepObservation good(StepKind kind) {
    // Whatever a step does not set below stays at its default, so a test that starts from here
    // changes only what differs from a good run.
    StepObservation seen;
    // This number can surface in a message, which is why the timeout case replaces it with one of
    // its own.
    seen.bound_seconds = 120;
    seen.current_readable = true;
    seen.app_present = true;
    switch (kind) {
        case StepKind::first_installer:
        case StepKind::previous_release:
            seen.current_version = "1.0";
            seen.new_version_executable = true;  // the starting version's
            // Only the previous release's run is ended by the tool. With the flag cleared and an
            // exit code of -1, the same step reports step1.exit.
            seen.ended_by_tool = kind == StepKind::previous_release;
            break;
        // This start only fetches and stages: one request each for manifest and package, and both
        // patch files present and matching. The current version stays 1.0 until the pending start.
        case StepKind::normal_start:
            seen.current_version = "1.0";
            seen.previous_version_folder = true;
            seen.patch_present = seen.patch_matches = true;
            seen.patch_version_present = seen.patch_version_matches = true;
            seen.manifest_requests = seen.package_requests = 1;
            break;
        // The version switches here, from 1.0 to 2.0, while the old version's folder is still
        // there; it has to be gone only one step later.
        case StepKind::pending_start:
            seen.current_version = "2.0";
            seen.new_version_executable = true;
            seen.previous_version_folder = true;
            break;
        // The old folder is left unset because this start is the one that removes it. The manifest
        // is asked for again, but no package request is counted, since a download here would be a
        // sign of the loop.
        case StepKind::cleanup_start:
            seen.current_version = "2.0";
            seen.new_version_executable = true;
            seen.manifest_requests = 1;
            break;
    }
    return seen;
}

// Both plans are searched because first_installer occurs only in the plan for true and
// previous_release only in the one for false. The step is returned by value, as the plan it comes
// from lives only as long as the loop.
Step step_of(StepKind kind) {
    for (bool first : {true, false})
        for (const Step& step : rehearsal_plan(first))
            if (step.kind == kind) return step;
    return {};
}

// Order and repeats are kept, so a test can expect the same id twice, as the loop case does with
// step4.loop.
std::vector<std::string> error_ids(const std::vector<Finding>& findings) {
    std::vector<std::string> ids;
    for (const Finding& finding : findings)
        if (finding.level == Finding::error) ids.push_back(finding.id);
    return ids;
}

TEST(RehearsePlan, FourStepsFromEitherStartingPoint) {
    for (bool first : {true, false}) {
        const std::vector<Step> plan = rehearsal_plan(first);
        // ASSERT rather than EXPECT, because the lines below index the plan and would run past the
        // end of a shorter one.
        ASSERT_EQ(plan.size(), 4u);
        EXPECT_EQ(plan[0].kind, first ? StepKind::first_installer : StepKind::previous_release);
        EXPECT_EQ(plan[1].kind, StepKind::normal_start);
        EXPECT_EQ(plan[2].kind, StepKind::pending_start);
        EXPECT_EQ(plan[3].kind, StepKind::cleanup_start);
        // Numbers count from 1 and match the prefix of the finding ids: the pending start at index
        // 2 is step 3 and reports "step3.current" and the like.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(plan[i].number, i + 1);
    }
}

TEST(RehearseSteps, AGoodReleaseHoldsAtEveryStep) {
    for (StepKind kind :
         {StepKind::first_installer, StepKind::previous_release, StepKind::normal_start,
          StepKind::pending_start, StepKind::cleanup_start}) {
        const std::vector<Finding> findings = step_findings(step_of(kind), facts(), good(kind));
        // The streamed part is evaluated only when the expectation fails, which means there is an
        // error in the list, so front() has an element to show.
        EXPECT_TRUE(error_ids(findings).empty()) << findings.front().message;
        ASSERT_FALSE(findings.empty());
        // Notes may come before it, but the closing finding of a good step has to be ok.
        EXPECT_EQ(findings.back().level, Finding::ok);
    }
}

struct BrokenCase {
    const char* name;
    StepKind kind;
    // A plain function pointer, so the lambdas in the table cannot capture; all they change must
    // come in through the two arguments.
    void (*breaks)(StepObservation&, RehearsalFacts&);
    // Compared as a whole and in order, so an extra error fails the case just as a lacking one
    // does.
    std::vector<std::string> errors;
    const char* words;  // in the first error's message
};

TEST(RehearseSteps, EachFaultNamesItsStep) {
    // Each row changes a good run only by what its cause would leave behind. The first two show
    // that versions are compared as bytes: "V2.0" and "2.0 " both differ from "2.0".
    const std::vector<BrokenCase> cases = {
        {"another spelling",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) { seen.current_version = "V2.0"; },
         {"step3.current"},
         "reinstall loop"},
        {"a trailing blank",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) { seen.current_version = "2.0 "; },
         {"step3.current"},
         "byte for byte"},
        {"the previous package",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) {
             // One cause with three traces, hence three errors. The words are looked for in the
             // first of them, the one about the executable.
             seen.current_version = "1.0";
             seen.new_version_executable = false;
             seen.exit_code = -1;
         },
         {"step3.executable", "step3.exit", "step3.current"},
         "versions\\2.0\\updater.exe"},
        {"a hand-off to a child",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) {
             // Here current_version stays 2.0, so step3.current must not appear, and the first
             // message points to a child process.
             seen.new_version_executable = false;
             seen.exit_code = -1;
         },
         {"step3.executable", "step3.exit"},
         "child process"},
        {"a click awaited",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) {
             seen.timed_out = true;
             // Differs from the 120 in good(), so the message has to quote the observed bound and
             // not a constant.
             seen.bound_seconds = 7;
         },
         {"step3.bound"},
         "7 seconds"},
        {"elevation",
         StepKind::pending_start,
         [](StepObservation&, RehearsalFacts& values) {
             // The execution level is a property of the package, not something seen during the
             // run, so this row changes the facts.
             values.package_level = ExecutionLevel::administrator;
         },
         {"step3.elevation"},
         "requireAdministrator"},
        {"no manifest",
         StepKind::pending_start,
         [](StepObservation&, RehearsalFacts& values) {
             // Same id as for administrator, but the message has to name the level that is wanted.
             values.package_level = ExecutionLevel::no_manifest;
         },
         {"step3.elevation"},
         "asInvoker"},
        {"written outside",
         StepKind::pending_start,
         [](StepObservation& seen, RehearsalFacts&) {
             seen.written_outside = {"C:\\users\\root\\Desktop\\x.txt"};
         },
         {"step3.outside"},
         "Desktop\\x.txt"},
        {"the loop seen at the next start",
         StepKind::cleanup_start,
         [](StepObservation& seen, RehearsalFacts&) {
             // The missing executable alone gives one step4.loop, as
             // OneFindingPerFactInTheOrderTheyHappened shows; the second comes from the patch
             // being back and the package being requested again.
             seen.new_version_executable = false;
             seen.patch_present = true;
             seen.package_requests = 1;
         },
         {"step4.loop", "step4.loop"},
         "removed as stale"},
        {"the old folder kept",
         StepKind::cleanup_start,
         [](StepObservation& seen, RehearsalFacts&) { seen.previous_version_folder = true; },
         {"step4.previous"},
         "versions\\1.0"},
        {"nothing staged",
         StepKind::normal_start,
         [](StepObservation& seen, RehearsalFacts&) {
             // The missing request and the missing files are separate errors, while the two absent
             // patch files share the single step2.staged.
             seen.package_requests = 0;
             seen.patch_present = seen.patch_version_present = false;
         },
         {"step2.package", "step2.staged"},
         "package"},
        {"a normal start that fails",
         StepKind::normal_start,
         [](StepObservation& seen, RehearsalFacts&) {
             seen.exit_code = -1;
             seen.app_present = false;
         },
         {"step2.exit", "step2.app"},
         "-1"},
        {"the starting version is the release's",
         StepKind::first_installer,
         [](StepObservation& seen, RehearsalFacts&) { seen.current_version = "2.0"; },
         {"step1.same"},
         "equals the release's"},
        {"no version installed",
         StepKind::first_installer,
         [](StepObservation& seen, RehearsalFacts&) { seen.current_readable = false; },
         {"step1.current"},
         "no starting version"},
        {"the first installation not completed",
         StepKind::previous_release,
         [](StepObservation& seen, RehearsalFacts&) {
             seen.ended_by_tool = false;
             seen.exit_code = -1;
         },
         {"step1.exit"},
         "Installation Complete"},
    };
    for (const BrokenCase& test : cases) {
        SCOPED_TRACE(test.name);
        // Both values are built anew for each row, so no change carries over to the next.
        StepObservation seen = good(test.kind);
        RehearsalFacts values = facts();
        test.breaks(seen, values);
        const std::vector<Finding> findings = step_findings(step_of(test.kind), values, seen);
        EXPECT_EQ(error_ids(findings), test.errors);
        // Only the first error's message is checked; findings of other levels ahead of it are
        // skipped.
        for (const Finding& finding : findings) {
            if (finding.level != Finding::error) continue;
            EXPECT_NE(finding.message.find(test.words), std::string::npos) << finding.message;
            break;
        }
    }
}

TEST(RehearseSteps, WhatTheFirstInstallerMadeOutsideIsANote) {
    StepObservation seen = good(StepKind::first_installer);
    seen.written_outside = {"/p/Start Menu/Programs/Demo.lnk"};
    const std::vector<Finding> findings =
        step_findings(step_of(StepKind::first_installer), facts(), seen);
    EXPECT_TRUE(error_ids(findings).empty());
    // The note has to come first, ahead of the closing ok.
    EXPECT_EQ(findings.front().level, Finding::note);
    EXPECT_NE(findings.front().message.find("Demo.lnk"), std::string::npos);
    // The previous release installed by the updater may not.
    StepObservation by_updater = good(StepKind::previous_release);
    // The very same path turns into an error when the updater did the installing. Both kinds are
    // step 1, so the id starts with step1 either way.
    by_updater.written_outside = seen.written_outside;
    EXPECT_EQ(error_ids(step_findings(step_of(StepKind::previous_release), facts(), by_updater)),
              std::vector<std::string>{"step1.outside"});
}

TEST(RehearseSteps, OneFindingPerFactInTheOrderTheyHappened) {
    // The installation run left no versions\2.0\updater.exe: step 3 says
    // so, and step 4 cannot then say it was removed as stale.
    StepObservation installed = good(StepKind::pending_start);
    installed.new_version_executable = false;
    const std::vector<Finding> at_three =
        step_findings(step_of(StepKind::pending_start), facts(), installed);
    EXPECT_EQ(error_ids(at_three), std::vector<std::string>{"step3.executable"});
    RehearsalFacts after = facts();
    // Carries the result of step 3 into step 4: a file that was never there cannot have been
    // removed.
    after.new_version_installed = false;
    StepObservation next = good(StepKind::cleanup_start);
    next.new_version_executable = false;
    // Only the wording is tested here; the step may still report other things.
    for (const Finding& finding :
         step_findings(step_of(StepKind::cleanup_start), after, next))
        EXPECT_EQ(finding.message.find("removed as stale"), std::string::npos) << finding.message;
    // When it was there, its removal is the finding.
    EXPECT_EQ(error_ids(step_findings(step_of(StepKind::cleanup_start), facts(), next)),
              std::vector<std::string>{"step4.loop"});
}

TEST(RehearseSteps, WritesOutsideRemovalsAndDeclaredWrites) {
    StepObservation seen = good(StepKind::pending_start);
    seen.written_outside = {"C:\\users\\me\\Documents\\a.txt"};
    seen.removed_outside = {"C:\\windows\\twain_32\\sane.ds"};
    // An entry in this list names the path together with the rule that allowed it, and ends up as
    // a note instead of an error.
    seen.allowed_outside = {"C:\\users\\me\\AppData\\Roaming\\K\\s.ini (--allow-outside %APPDATA%\\K\\**)"};
    const std::vector<Finding> findings =
        step_findings(step_of(StepKind::pending_start), facts(), seen);
    EXPECT_EQ(error_ids(findings), (std::vector<std::string>{"step3.outside", "step3.removed"}));
    bool noted = false;
    // Searches the whole list, so the test does not depend on where the note stands among the
    // errors.
    for (const Finding& finding : findings)
        noted = noted || (finding.id == "step3.allowed" && finding.level == Finding::note &&
                          finding.message.find("s.ini") != std::string::npos);
    EXPECT_TRUE(noted);
    // The first installer removing what is not its own is an error too.
    StepObservation first = good(StepKind::first_installer);
    // Creating files outside is only a note for the first installer, but removing them is not.
    first.removed_outside = seen.removed_outside;
    EXPECT_EQ(error_ids(step_findings(step_of(StepKind::first_installer), facts(), first)),
              std::vector<std::string>{"step1.removed"});
}

}  // namespace
