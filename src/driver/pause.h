#pragma once

// A pause of the run, handed in as a parameter: a test counts the pauses (and
// acts at each) instead of sleeping.
using PauseFunction = void (*)(unsigned long milliseconds);

// The system's pause (Sleep).
void system_pause(unsigned long milliseconds);
