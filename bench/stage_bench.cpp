// Runs one update check against a given server and reports the peak memory
// of the process, so that packages of different sizes can be compared.
//   stage_bench VERSION_URL PUBLIC_KEY_FILE WORK_DIR
// Prints "result=R peak_rss_kib=N package_bytes=B".

#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "net/fetch.h"
#include "update/manifest.h"
#include "update/update_check.h"
#include "updater_config.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stage_bench VERSION_URL PUBLIC_KEY_FILE WORK_DIR\n");
        return 2;
    }
    std::ifstream key(argv[2], std::ios::binary);
    const std::string work = std::string(argv[3]) + "/";
    updater_config.versionUrl = argv[1];
    updater_config.publicKey.assign(std::istreambuf_iterator<char>(key), {});
    updater_config.tmpPatch = work + "tmp.exe";
    updater_config.patch = work + "patch.exe";
    updater_config.patchVersion = work + "patch.json";

    const int result = check_and_stage_update(true, {}, download_progress, nullptr);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    long long package_bytes = -1;
    if (std::FILE* patch = std::fopen(updater_config.patch.c_str(), "rb")) {
        std::fseek(patch, 0, SEEK_END);
        package_bytes = std::ftell(patch);
        std::fclose(patch);
    }
    std::printf("result=%d peak_rss_kib=%ld package_bytes=%lld\n", result, usage.ru_maxrss,
                package_bytes);
    return result == 0 ? 0 : 1;
}
