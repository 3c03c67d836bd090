#pragma once

// pack's signing steps around makensis: the programs among the staged files
// (the version's .exe and .dll files and the updater) signed in the staging
// folder before makensis runs, and last the installer itself. The first
// installer's uninstaller is signed by a helper makensis runs
// (write_uninstaller_helper, sign.h).

#include <string>
#include <vector>

#include "publish/pack/layout.h"
#include "publish/pack/sign.h"

// The staged programs of the plan signed in place: entry i's bytes staged
// as staged_folder/plan_number(i), for each file entry taken from a file
// whose path ends in .exe or .dll. A staged hard link is replaced, never
// written through. False with error set (the signing tool's reason).
[[nodiscard]] bool sign_staged_programs(const SigningOptions& options,
                                        const std::vector<PlanEntry>& plan,
                                        const std::string& staged_folder,
                                        std::vector<std::string>& notes, std::string& error);

// Signs the installer makensis wrote; false with error set.
[[nodiscard]] bool sign_installer(const SigningOptions& options, const std::string& installer,
                                  std::vector<std::string>& notes, std::string& error);
