#pragma once

#include <string>

// Removes every entry of versionsDir whose name is not exactly the installed
// version. Reports nothing; what cannot be removed stays for a later start.
void remove_stale_versions();

// The same, pausing through pause (given milliseconds) instead of Sleep, so a
// test can count the pauses.
using PauseFunction = void (*)(unsigned long milliseconds);
void remove_stale_versions(PauseFunction pause);

// An entry name as the 8-bit file functions spell it: converted from UTF-16
// with code_page, characters it lacks replaced by its default character.
// False when the result does not fit into 260 bytes with its terminator.
bool entry_name_8bit(const wchar_t* name, unsigned code_page, std::string& converted);
