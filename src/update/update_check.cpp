#include "update/update_check.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "net/fetch.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "verify/signature.h"

namespace {

struct file_close {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_close>;

// Pairs the library's global set-up with its clean-up; destroyed before the
// completion guard, so on_finish comes after the clean-up.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};

// Downloads the package into tmpPatch. When tmpPatch cannot be created the
// check goes on with whatever file is already there. False when the
// download failed (and its partial file is gone).
bool download_package(const std::string& url, curl_xferinfo_callback progress_callback,
                      void* progress_context) {
    const std::string& tmp_patch = updater_config.tmpPatch;
    int status = -1;
    {
        const unique_file file(std::fopen(tmp_patch.c_str(), "wb"));
        if (!file) return true;
        status = fetch_url(url.c_str(), file_sink, file.get(), progress_callback, progress_context);
    }
    if (status == 200) return true;
    std::remove(tmp_patch.c_str());
    return false;
}

bool package_verifies(const std::string& path, const std::string& signature, bool& opened) {
    std::ifstream package(path, std::ios::binary);
    opened = package.is_open();
    return opened && verify_signature(package, updater_config.publicKey, signature);
}

// Puts the verified tmpPatch in place of patch. Non-throwing file calls: on
// any failure tmpPatch goes and an earlier pending pair stays as it was, so
// patch exists exactly when it holds a verified package.
bool replace_patch() {
    const char* const tmp_patch = updater_config.tmpPatch.c_str();
    const char* const patch = updater_config.patch.c_str();
    errno = 0;
    if (std::remove(patch) != 0 && errno != ENOENT) {
        std::remove(tmp_patch);
        return false;
    }
    if (std::rename(tmp_patch, patch) != 0) {
        std::remove(tmp_patch);
        return false;
    }
    return true;
}

void write_patch_version(const ByteBuffer& manifest_bytes) {
    // A manifest copy that cannot be written still leaves a staged package.
    const unique_file file(std::fopen(updater_config.patchVersion.c_str(), "wb"));
    if (!file) return;
    if (!manifest_bytes.empty())
        std::fwrite(manifest_bytes.data(), 1, manifest_bytes.size(), file.get());
}

int check_with_curl(bool force, curl_xferinfo_callback progress_callback, void* progress_context) {
    ByteBuffer manifest_bytes;
    if (fetch_url(updater_config.versionUrl.c_str(), memory_sink, &manifest_bytes, nullptr,
                  nullptr) != 200)
        return -1;
    if (parse_manifest(update_manifest, manifest_bytes.data(), manifest_bytes.size()) != 0)
        return -1;
    if (!force && update_manifest.version == installed_manifest.version) return 0;

    const std::string package_url = update_manifest.fullPackageUrl;
    const std::string signature = update_manifest.fullPackageSignature;

    if (!download_package(package_url, progress_callback, progress_context)) return -1;

    bool opened = false;
    if (!package_verifies(updater_config.tmpPatch, signature, opened)) {
        // A package that cannot be read is left alone; a refused one goes.
        if (opened) std::remove(updater_config.tmpPatch.c_str());
        return -1;
    }
    if (!replace_patch()) return -1;
    write_patch_version(manifest_bytes);
    return 0;
}

}  // namespace

int check_and_stage_update(bool force, CompletionCallback on_finish,
                           curl_xferinfo_callback progress_callback, void* progress_context) {
    // First: on_finish runs last, on every way out.
    const CompletionGuard guard(std::move(on_finish));
    const CurlGlobal curl;
    // manifest_bytes lives inside, so it is released before the clean-up.
    return check_with_curl(force, progress_callback, progress_context);
}
