#include "driver/pause.h"

#include <windows.h>

void system_pause(unsigned long milliseconds) { Sleep(milliseconds); }
