#pragma once

// Building an installer: the staging folder laid out in a scratch folder of
// its own, makensis run there, the installer moved to its place. The layout
// of the staging folder (every name fixed; the publisher's names only inside
// payload\plan.txt):
//   installer.nsi     the script (nsis_script.h)
//   payload\          unpacked by the installer into its run folder
//     plan.txt        the plan, UTF-16LE lines "K NNNNNN path" (layout.h)
//     undo.txt        the same lines in reverse
//     new\NNNNNN      each file entry's bytes
//   expected.cfg      an update: the settings it installs over, compared
//   next.cfg          an update with new settings: those, compared too
//   instance.txt      an update: the name of its updater's mutex, UTF-16LE
//   icon.ico          --icon
//   out.exe           what makensis writes
//   sign-uninstaller  signing: the uninstaller's helper, and its .args (sign.h)

#include <string>
#include <vector>

#include "publish/pack/layout.h"
#include "publish/pack/sign.h"

struct BuildOptions {
    std::string makensis = "makensis";
    std::string out_path;          // the installer's place; replaced only once it is complete
    std::string expected_settings; // an update: the settings file it was built for
    std::string keep_folder;       // not empty: the staging folder is kept (copied) there
    // Signing (Authenticode): the staged programs, the first installer's
    // uninstaller and the installer are signed with these, or nothing is.
    const SigningOptions* signing = nullptr;
};

struct BuildResult {
    bool ok = false;
    std::string error;  // why not
    std::vector<std::string> notes;  // what signing did, a line per file
};

// Builds the installer for values (which have no pack_problem).
[[nodiscard]] BuildResult build_installer(const PackValues& values, const BuildOptions& options);
