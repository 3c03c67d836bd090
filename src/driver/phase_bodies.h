#pragma once

#include <windows.h>

#include "driver/deferred_dlls.h"
#include "ui/progress_window.h"

// The bodies the run flow hands to the progress window's phases. Each part of
// a run loads the late-loaded DLLs it calls into at its start
// (load_deferred_dlls with window_dlls or update_check_dlls, generated from
// the one list in cmake/DelayLoad.cmake): one that cannot be loaded fails
// that part there, instead of raising an exception at its first call in the
// middle.

// The download phase: the update check with force true, its progress posted
// to bar (at most once per percentage). Stages nothing when its DLLs cannot
// be loaded.
PhaseBody download_body(HWND bar);

// The install phase: run_installer; its result lands in result, which the
// caller reads only after the phase has returned (the join orders it).
PhaseBody install_body(int& result);

// A normal start's update check, on the calling thread, without a window.
// Asks nothing of the server when its DLLs cannot be loaded. Reports nothing:
// a normal start ends with 0 whatever the check found (its files tell), as
// the application has started already.
void run_update_check();
