#pragma once

#include <string>

// Removes every entry of versionsDir whose name, in UTF-8, is not exactly the
// installed version. Reports nothing; what cannot be removed stays for a later start.
void remove_stale_versions();

// The same, pausing through pause (given milliseconds) instead of Sleep, so a
// test can count the pauses.
using PauseFunction = void (*)(unsigned long milliseconds);
void remove_stale_versions(PauseFunction pause);
