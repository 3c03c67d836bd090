#include "update/update_check.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "update/manifest.h"
#include "updater_config.h"
#include "utf8_files.h"
#include "verify/signature.h"

namespace {

// Downloads the package into tmpPatch. When tmpPatch cannot be created the
// check goes on with whatever file is already there. False when the
// download failed (and its partial file is gone).
bool download_package(const std::string& url, curl_xferinfo_callback progress_callback,
                      void* progress_context, const net::TransferBounds& bounds) {
    const std::string& tmp_patch = updater_config.tmpPatch;
    // Declared before the file, so it outlives the close that flushes it.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[package_write_buffer_bytes]);
    files::unique_file file(files::open(tmp_patch, "wb"));
    if (!file) return true;
    if (buffer) std::setvbuf(file.get(), buffer.get(), _IOFBF, package_write_buffer_bytes);
    int status = transfer_url(url.c_str(), file_sink, file.get(), progress_callback,
                              progress_context, bounds)
                     .status;
    // Bytes still buffered that cannot be written (a full disk) leave the
    // package short: a failed download, not one for the signature to refuse.
    if (std::fclose(file.release()) != 0) status = -1;
    if (status == 200) return true;
    files::remove(tmp_patch);
    return false;
}

bool package_verifies(const std::string& path, const std::string& signature, bool& opened) {
    std::ifstream package = files::input(path, std::ios::binary);
    opened = package.is_open();
    return opened && verify_signature(package, updater_config.publicKey, signature);
}

// Puts the verified tmpPatch in place of patch. Non-throwing file calls: on
// any failure tmpPatch goes and an earlier pending pair stays as it was, so
// patch exists exactly when it holds a verified package.
bool replace_patch() {
    const std::string& tmp_patch = updater_config.tmpPatch;
    const std::string& patch = updater_config.patch;
    errno = 0;
    if (files::remove(patch) != 0 && errno != ENOENT) {
        files::remove(tmp_patch);
        return false;
    }
    if (files::rename(tmp_patch, patch) != 0) {
        files::remove(tmp_patch);
        return false;
    }
    return true;
}

// A staged package is only installed together with its manifest copy, so a
// copy that cannot be written whole (no such directory, a full disk) takes
// the package out again: the next start checks anew instead of finding a
// package it cannot install.
bool write_patch_version(const ByteBuffer& manifest_bytes) {
    const std::string& patch_version = updater_config.patchVersion;
    files::unique_file file(files::open(patch_version, "wb"));
    bool written = file != nullptr;
    if (written && !manifest_bytes.empty())
        written = std::fwrite(manifest_bytes.data(), 1, manifest_bytes.size(), file.get()) ==
                  manifest_bytes.size();
    if (file && std::fclose(file.release()) != 0) written = false;
    if (!written) {
        files::remove(patch_version);
        files::remove(updater_config.patch);
    }
    return written;
}

int check_with_curl(bool force, curl_xferinfo_callback progress_callback, void* progress_context,
                    const net::TransferBounds& bounds) {
    ByteBuffer manifest_bytes;
    if (transfer_url(updater_config.versionUrl.c_str(), memory_sink, &manifest_bytes, nullptr,
                     nullptr, bounds)
            .status != 200)
        return -1;
    if (parse_manifest(update_manifest, manifest_bytes.data(), manifest_bytes.size()) != 0)
        return -1;
    if (!force && update_manifest.version == installed_manifest.version) return 0;

    const std::string package_url = update_manifest.fullPackageUrl;
    const std::string signature = update_manifest.fullPackageSignature;

    if (files::names_something_but_a_file(updater_config.tmpPatch)) return -1;
    if (!download_package(package_url, progress_callback, progress_context, bounds)) return -1;

    bool opened = false;
    if (!package_verifies(updater_config.tmpPatch, signature, opened)) {
        // A package that cannot be read is left alone; a refused one goes.
        if (opened) files::remove(updater_config.tmpPatch);
        return -1;
    }
    if (!replace_patch()) return -1;
    return write_patch_version(manifest_bytes) ? 0 : -1;
}

}  // namespace

int check_and_stage_update(bool force, CompletionCallback on_finish,
                           curl_xferinfo_callback progress_callback, void* progress_context,
                           const net::TransferBounds& bounds) {
    // First: on_finish runs last, on every way out.
    const CompletionGuard guard(std::move(on_finish));
    // Destroyed before the guard, so on_finish comes after the clean-up.
    const CurlGlobal curl;
    // manifest_bytes lives inside, so it is released before the clean-up.
    return check_with_curl(force, progress_callback, progress_context, bounds);
}
