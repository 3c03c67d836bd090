#pragma once

// What ends the process when something escapes every handler: the updater
// shows no box and starts no debugger, it ends with -1.

// The exit code of a run ended so.
inline constexpr unsigned fault_exit_code = 0xFFFFFFFFu;  // -1

// Installs a top-level exception filter (a fault, an exception raised by the
// delay-load helper, any structured exception nobody handled) and a
// terminate handler (a C++ exception nobody caught, which would otherwise
// reach abort and its message box); both end the process at once with
// fault_exit_code.
void install_fault_exit();
