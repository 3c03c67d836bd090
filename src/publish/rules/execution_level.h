#pragma once

// Whether Windows starts a package the way the updater starts it: unelevated,
// by its own name. One finding for check and rehearse alike.

#include <optional>
#include <string>

#include "publish/report/finding.h"
#include "publish/rules/pe_resources.h"

// The finding about the package's execution level, or none when its manifest
// asks for asInvoker: an error otherwise, since Windows refuses to start it
// from the updater (which runs it as patch_name, the patch setting's file
// name; empty when not known). The id is the caller's ("package.manifest",
// "step3.elevation"), the message starts with "the package".
[[nodiscard]] std::optional<Finding> execution_level_finding(ExecutionLevel level,
                                                             const std::string& patch_name);
