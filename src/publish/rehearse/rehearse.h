#pragma once

// updater-publish rehearse: one release run through the real updater in a
// scratch installation before it goes live. What can be decided without
// running anything lives here, as values: the steps, the URLs and documents
// the scratch server hands out, and what each step's observations mean.

#include <cstdint>
#include <string>
#include <vector>

#include "publish/report/finding.h"
#include "publish/rules/pe_resources.h"

// --- URLs and documents -----------------------------------------------------

// The manifest bytes with only fullPackageUrl's origin replaced: the rest of
// the document, its spacing and its other values byte for byte. False when
// the document has no fullPackageUrl string.
[[nodiscard]] bool manifest_with_package_origin(const std::string& manifest,
                                                const std::string& origin, std::string& result);

// The settings document with versionUrl set to url and every other key kept
// (as a JSON object written anew). False when it is not a JSON object.
[[nodiscard]] bool settings_with_version_url(const std::string& settings, const std::string& url,
                                             std::string& result);

// A host path of a file named relative to base by a settings value, which
// spells folders with backslashes: on Windows as it is, elsewhere with '/'.
std::string joined_path(const std::string& base, const std::string& relative, char separator);

// --- the steps ----------------------------------------------------------------

enum class StepKind {
    first_installer,   // the first installer with /S and /D=
    previous_release,  // a first installation of the previous release by the updater
    normal_start,      // the application starts, the release is staged
    pending_start,     // the staged installer runs, the new version starts
    cleanup_start,     // the old version's folder goes, nothing is staged
};

struct Step {
    int number = 0;
    StepKind kind = StepKind::normal_start;
    std::string title;  // "a normal start: the application starts and the release is staged"
};

// The four steps, the first as the starting point is given.
std::vector<Step> rehearsal_plan(bool from_first_installer);

// What the tool saw of one step.
struct StepObservation {
    bool started = true;            // the program could be started at all
    bool timed_out = false;         // it did not end within its bound
    bool ended_by_tool = false;     // ended on purpose (the first installation's "OK")
    int exit_code = 0;              // the updater's, -1 as the updater means it
    int bound_seconds = 0;          // the bound it ran under
    bool current_readable = false;  // currentVersion read by the updater's reader
    std::string current_version;
    bool new_version_executable = false;   // versionsDir\V\<updater's name>
    bool previous_version_folder = false;  // versionsDir\<starting version>
    bool app_present = false;
    bool patch_present = false, patch_matches = false;  // patch == the package's bytes
    bool patch_version_present = false, patch_version_matches = false;  // == the served manifest
    int manifest_requests = 0, package_requests = 0;
    // Outside the scratch installation, as Windows programs name them (and
    // HKCU\ keys): written or made, removed, and those --allow-outside
    // declared (each with the patterns it matched).
    std::vector<std::string> written_outside, removed_outside, allowed_outside;
};

// What every step is judged against.
struct RehearsalFacts {
    std::string version;           // the release's
    std::string starting_version;  // installed by step 1
    std::string updater_name;      // the updater's file name
    std::string versions_dir;      // the setting, for messages
    std::string current_version_setting;
    std::string app_setting;
    ExecutionLevel package_level = ExecutionLevel::as_invoker;
    // versionsDir\<release>\<updater> was there after the installation run:
    // when it was not, the next start cannot remove it as stale.
    bool new_version_installed = true;
};

// The findings of one step from what was seen; every id begins "stepN.".
// A step held when none of them is an error.
std::vector<Finding> step_findings(const Step& step, const RehearsalFacts& facts,
                                   const StepObservation& seen);

