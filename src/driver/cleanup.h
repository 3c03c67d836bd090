#pragma once

// Removes every entry of versionsDir whose name is not exactly the installed
// version. Reports nothing; what cannot be removed stays for a later start.
void remove_stale_versions();
