#pragma once

// updater-publish: the publisher's tool that makes key pairs, signatures,
// manifests and settings files the updater accepts, and checks a release
// the way the updater will. The program is one function over its arguments
// (without the program name) that writes its results to out, its messages to
// err, and returns the exit code; each command is a row of cli.cpp's table.

#include <iosfwd>
#include <string>
#include <vector>

#include "publish/report/exit_code.h"

using Arguments = std::vector<std::string>;

// The whole program: args[0] is the command name.
int run_publish(const Arguments& args, std::ostream& out, std::ostream& err);
