#pragma once

#include <windows.h>

#include "ui/progress_window.h"

// The bodies the run flow hands to the progress window's phases.

// The download phase: the update check with force true, its progress posted
// to bar (at most once per percentage).
PhaseBody download_body(HWND bar);

// The install phase: run_installer; its result lands in result, which the
// caller reads only after the phase has returned (the join orders it).
PhaseBody install_body(int& result);
