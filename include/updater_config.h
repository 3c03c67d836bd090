#pragma once

#include <string>

// The settings of updater.cfg, filled once by load_config on the main thread
// before any other thread exists and only read afterwards. Paths are 8-bit
// strings joined by plain concatenation.
struct UpdaterConfig {
    std::string rootDir;
    std::string appName;
    std::string currentVersion;
    std::string patchVersion;
    std::string tmpPatch;
    std::string patch;
    std::string app;
    std::string versionsDir;
    std::string versionUrl;
    std::string publicKey;
};

// The process-wide settings.
extern UpdaterConfig updater_config;
