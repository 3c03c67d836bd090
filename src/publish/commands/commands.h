#pragma once

// The rows of the command table, each defined in its cmd_*.cpp beside its
// handler and listed in cli.cpp. A new command is a row here and in cli.cpp,
// and its file.

#include "publish/commands/command.h"

extern const Command keygen_command;
extern const Command sign_command;
extern const Command manifest_command;
extern const Command verify_command;
extern const Command config_command;
extern const Command check_command;
extern const Command pack_command;
extern const Command rehearse_command;
extern const Command stats_command;
