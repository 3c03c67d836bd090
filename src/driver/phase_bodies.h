#pragma once

#include <windows.h>

#include <array>

#include "ui/progress_window.h"

// The bodies the run flow hands to the progress window's phases, and the
// late-loaded DLLs each part of a run calls into. Each part loads its DLLs at
// its start (load_deferred_dlls): one that cannot be loaded fails that part
// there, instead of raising an exception at its first call in the middle.

// The progress window: the dialog, the bar (common controls version 6) and
// what those draw with.
inline constexpr std::array<const char*, 3> window_dlls{"USER32.dll", "GDI32.dll", "COMCTL32.dll"};
// The update check: the transfer (certificates, random numbers for TLS) and
// the signature check. Both are loaded for http:// too: the package's URL
// comes from the manifest and may be https://.
inline constexpr std::array<const char*, 2> update_check_dlls{"CRYPT32.dll", "bcrypt.dll"};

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
