// Runs one update check against a given server and reports the peak memory
// of the process, so that packages of different sizes can be compared.
//   stage_bench VERSION_URL PUBLIC_KEY_FILE WORK_DIR [--progress]
// Without --progress the check runs as in a normal start (no progress
// callback); with it, as in a first installation (download_progress, whose
// native stand-in for posting keeps every message it was given: one per
// percentage).
// Prints "result=R peak_rss_kib=N package_bytes=B".

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "net/fetch.h"
#include "update/manifest.h"
#include "update/update_check.h"
#include "updater_config.h"

namespace {

// The peak resident set of this program's own address space (VmHWM), which,
// unlike getrusage, leaves out whatever the parent held before exec.
long peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    const bool progress = argc == 5 && std::string(argv[4]) == "--progress";
    if (argc != 4 && !progress) {
        std::fprintf(stderr,
                     "usage: stage_bench VERSION_URL PUBLIC_KEY_FILE WORK_DIR [--progress]\n");
        return 2;
    }
    std::ifstream key(argv[2], std::ios::binary);
    const std::string work = std::string(argv[3]) + "/";
    updater_config.versionUrl = argv[1];
    updater_config.publicKey.assign(std::istreambuf_iterator<char>(key), {});
    updater_config.tmpPatch = work + "tmp.exe";
    updater_config.patch = work + "patch.exe";
    updater_config.patchVersion = work + "patch.json";

    ProgressContext progress_context;
    const int result = check_and_stage_update(true, {}, progress ? download_progress : nullptr,
                                              progress ? &progress_context : nullptr);

    long long package_bytes = -1;
    if (std::FILE* patch = std::fopen(updater_config.patch.c_str(), "rb")) {
        std::fseek(patch, 0, SEEK_END);
        package_bytes = std::ftell(patch);
        std::fclose(patch);
    }
    std::printf("result=%d peak_rss_kib=%ld package_bytes=%lld\n", result, peak_rss_kib(),
                package_bytes);
    return result == 0 ? 0 : 1;
}
