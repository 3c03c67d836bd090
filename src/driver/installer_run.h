#pragma once

#include "completion.h"

// Runs the staged installer (patch) described by patchVersion, waits for it,
// and removes both files. Returns 0 once the manifest copy was loaded into
// update_manifest, -1 otherwise. on_finish runs once, last, on every path.
int run_installer(CompletionCallback on_finish);
