#pragma once

// The rehearsal's state and its parts, for rehearsal.cpp and the tests: the
// scratch folder, the installation's layout and each step's run.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "publish/platform/rehearse_host.h"
#include "publish/rehearse/rehearsal.h"
#include "publish/rehearse/rehearse.h"
#include "publish/rehearse/rehearse_server.h"
#include "update/config.h"

inline constexpr int updater_seconds = 300;  // a normal start downloads the package
inline constexpr int settle_seconds = 15;    // the application the updater started, then ended

// The scratch folder, removed with everything in it at the end.
struct Scratch {
    std::string top;
    HeldLockPtr lock;  // on top's "lock" file, for the folder's whole life
    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();
};

// A new scratch folder in the temporary folder, locked; this user's earlier
// scratch folders whose lock is free (their rehearsal ended without removing
// them) are removed first.
[[nodiscard]] bool make_scratch(Scratch& scratch, std::string& error);

// Whether a scratch folder may be removed as left behind: its lock is free,
// or it has no lock file (an older tool's) and is older than an hour.
[[nodiscard]] bool is_left_behind(bool has_lock_file, bool lock_free, long long age_seconds);



// The scratch installation's files, as host paths.
struct Layout {
    std::string root, bin, settings_file, current, patch, patch_version, app, versions;
};

Layout layout_of(const UpdaterConfig& settings, const std::string& root, const std::string& bin);

struct Rehearsal {
    RehearsalOptions options;
    UpdaterConfig settings;  // --config as the updater loads it
    std::string package_bytes, manifest_bytes, served_manifest;
    std::string previous_served_manifest;
    std::string settings_bytes;  // --config as given
    std::string manifest_path, package_path, previous_package_path;
    std::string version_url;  // the scratch settings'
    std::string pointed_settings;  // the settings file as the rehearsal last wrote it
    RehearsalFacts facts;
    Scratch scratch;
    HostSessionPtr host;
    std::unique_ptr<RehearsalServer> server;
    Layout layout;
    std::vector<std::string> notes;
    std::vector<Finding> findings;
    std::vector<std::string> outside_made;  // by the first installer
    std::vector<std::string> allowed_paths;
    double run_seconds = 0;  // the programs' own runs, each until its programs settled
};

// Whether the user asked the rehearsal to stop (Ctrl-C and the like).
bool interrupted();
void add_findings(Rehearsal& run, const std::vector<Finding>& findings);
// The progress line, when the options ask for them.
void say(const Rehearsal& run, const std::string& line);

struct StepRun {
    std::size_t first_request = 0;  // the server's record before the step
    StepObservation seen;
    std::vector<Finding> findings;
};

// The installed settings' versionUrl pointed at the rehearsal's server;
// false with problem set when they cannot be.
[[nodiscard]] bool point_settings_at_server(Rehearsal& run, std::string& problem);

// What lies in the scratch installation after a step, and what the server
// was asked since first_request.
void observe(const Rehearsal& run, const std::vector<ServedRequest>& requests,
             std::size_t first_request, StepObservation& seen);

// Runs one start of the updater (or an installer) and records what it did.
StepRun run_step(Rehearsal& run, const Step& step, const std::string& program,
                 const std::vector<std::string>& args, int bound,
                 const std::function<bool()>& end_early);

void not_run(Rehearsal& run, const std::vector<Step>& plan, std::size_t from);
void serve_release(Rehearsal& run, bool previous);

// Step 1; false when the rest cannot run.
bool install_starting_point(Rehearsal& run, const Step& step);
// The first installer's uninstaller, and what it left.
void uninstall(Rehearsal& run);
