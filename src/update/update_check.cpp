#include "update/update_check.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <new>
#include <string>

#include "net/curl_owners.h"
#include "net/fetch.h"
#include "update/manifest.h"
#include "update/reserve.h"
#include "updater_config.h"
#include "utf8_files.h"
#include "verify/signature.h"

namespace {

// file_sink that keeps the reserve: it reads the volume's free space (and its
// size, which sets the reserve) at the start and again every
// free_space_reading_interval bytes, and takes nothing (which ends the
// transfer) before a piece would take the volume below it.
struct ReserveKeepingFile {
    std::FILE* file;
    const StagingOptions& options;
    std::string folder;
    std::int64_t free_bytes = -1;
    std::uint64_t reserve = reserve_cap_bytes;
    std::uint64_t since_reading = 0;

    // buffered: what the file may hold that is not on the volume yet, so not
    // in the reading; counted as unwritten until the next one.
    void read_free_space(std::uint64_t buffered) {
        const files::VolumeSpace space = options.disk.space(folder);
        free_bytes = space.free_for_user;
        // A size that cannot be read counts as unknown: the full reserve.
        reserve = reserve_bytes(space.total > 0 ? static_cast<std::uint64_t>(space.total) : 0);
        since_reading = buffered;
    }

    static std::size_t write(char* data, std::size_t size, std::size_t count, void* self) {
        auto& sink = *static_cast<ReserveKeepingFile*>(self);
        const std::uint64_t piece = static_cast<std::uint64_t>(size) * count;
        if (sink.since_reading >= free_space_reading_interval)
            sink.read_free_space(package_write_buffer_bytes);
        if (!leaves_reserve(sink.free_bytes, sink.since_reading, piece, sink.reserve)) return 0;
        const std::size_t written = file_sink(data, size, count, sink.file);
        sink.since_reading += static_cast<std::uint64_t>(written) * size;
        return written;
    }
};

// The staging files are the updater's own: one left read-only (by a user, a
// copy tool, a restore) is made writable before it is replaced or opened for
// writing (files::remove_own before a removal), which Windows would refuse at
// every start.
std::FILE* open_own_file_for_writing(const std::string& path) {
    files::make_writable(path);
    return files::open(path, "wb");
}

// Downloads the package into tmpPatch. When tmpPatch cannot be created the
// check goes on with whatever file is already there. False when the
// download failed (and its partial file is gone).
bool download_package(const std::string& url, curl_xferinfo_callback progress_callback,
                      void* progress_context, const StagingOptions& options) {
    const std::string& tmp_patch = updater_config.tmpPatch;
    // Declared before the file, so it outlives the close that flushes it.
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[package_write_buffer_bytes]);
    files::unique_file file(open_own_file_for_writing(tmp_patch));
    if (!file) return true;
    if (buffer) std::setvbuf(file.get(), buffer.get(), _IOFBF, package_write_buffer_bytes);

    ReserveKeepingFile sink{file.get(), options, free_space_folder(tmp_patch)};
    sink.read_free_space(0);
    net::TransferBounds bounds = options.bounds;
    const std::int64_t room = room_above_reserve(sink.free_bytes, sink.reserve);
    int status = -1;
    // A package announced larger than the room is refused before any of it
    // is written; with no room at all nothing is asked of the server.
    if (room != 0) {
        bounds.max_body_bytes = room > 0 ? room : 0;
        status = transfer_url(url.c_str(), ReserveKeepingFile::write, &sink, progress_callback,
                              progress_context, bounds)
                     .status;
    }
    // On the device before it is renamed into patch: otherwise a power loss
    // can leave patch zero-filled beside a valid manifest copy.
    if (status == 200 && !options.disk.flush(file.get())) status = -1;
    // Bytes still buffered that cannot be written (a full disk) leave the
    // package short: a failed download, not one for the signature to refuse.
    if (std::fclose(file.release()) != 0) status = -1;
    if (status == 200) return true;
    files::remove_own(tmp_patch);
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
bool replace_patch(const StagingDisk& disk) {
    const std::string& tmp_patch = updater_config.tmpPatch;
    const std::string& patch = updater_config.patch;
    errno = 0;
    if (files::remove_own(patch) != 0 && errno != ENOENT) {
        files::remove_own(tmp_patch);
        return false;
    }
    if (disk.rename(tmp_patch, patch) != 0) {
        files::remove_own(tmp_patch);
        return false;
    }
    return true;
}

// A staged package is only installed together with its manifest copy, so a
// copy that cannot be written whole (no such directory, a full disk) takes
// the package out again: the next start checks anew instead of finding a
// package it cannot install.
bool write_patch_version(const ByteBuffer& manifest_bytes, const StagingDisk& disk) {
    const std::string& patch_version = updater_config.patchVersion;
    files::unique_file file(open_own_file_for_writing(patch_version));
    bool written = file != nullptr;
    if (written && !manifest_bytes.empty())
        written = std::fwrite(manifest_bytes.data(), 1, manifest_bytes.size(), file.get()) ==
                  manifest_bytes.size();
    // It counts as written once it is on the device (see download_package).
    if (written && !disk.flush(file.get())) written = false;
    if (file && std::fclose(file.release()) != 0) written = false;
    if (!written) {
        files::remove_own(patch_version);
        files::remove_own(updater_config.patch);
    }
    return written;
}

int check_with_curl(bool force, curl_xferinfo_callback progress_callback, void* progress_context,
                    const StagingOptions& options) {
    ByteBuffer manifest_bytes;
    if (transfer_url(updater_config.versionUrl.c_str(), memory_sink, &manifest_bytes, nullptr,
                     nullptr, options.bounds)
            .status != 200)
        return -1;
    if (parse_manifest(update_manifest, manifest_bytes.data(), manifest_bytes.size()) != 0)
        return -1;
    if (!force && update_manifest.version == installed_manifest.version) return 0;

    const std::string package_url = update_manifest.fullPackageUrl;
    const std::string signature = update_manifest.fullPackageSignature;

    // A directory (or a device) at any of the three names could never be
    // staged: refused before the package is asked for, not after each
    // download of it.
    for (const std::string* path :
         {&updater_config.tmpPatch, &updater_config.patch, &updater_config.patchVersion})
        if (files::names_something_but_a_file(*path)) return -1;
    if (!download_package(package_url, progress_callback, progress_context, options)) return -1;

    bool opened = false;
    if (!package_verifies(updater_config.tmpPatch, signature, opened)) {
        // A package that cannot be read is left alone; a refused one goes.
        if (opened) files::remove_own(updater_config.tmpPatch);
        return -1;
    }
    if (!replace_patch(options.disk)) return -1;
    return write_patch_version(manifest_bytes, options.disk) ? 0 : -1;
}

}  // namespace

StagingDisk system_staging_disk() {
    return {files::volume_space, files::flush_to_device, files::rename_written_through};
}

std::string free_space_folder(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

bool leaves_reserve(std::int64_t free_bytes, std::uint64_t unwritten, std::uint64_t more,
                    std::uint64_t reserve) {
    if (free_bytes < 0) return true;
    const auto free = static_cast<std::uint64_t>(free_bytes);
    if (free < reserve) return false;
    const std::uint64_t room = free - reserve;
    return unwritten <= room && more <= room - unwritten;
}

std::int64_t room_above_reserve(std::int64_t free_bytes, std::uint64_t reserve) {
    if (free_bytes < 0) return -1;
    const auto free = static_cast<std::uint64_t>(free_bytes);
    return free <= reserve ? 0 : static_cast<std::int64_t>(free - reserve);
}

int check_and_stage_update(bool force, CompletionCallback on_finish,
                           curl_xferinfo_callback progress_callback, void* progress_context,
                           const StagingOptions& options) {
    // First: on_finish runs last, on every way out.
    const CompletionGuard guard(std::move(on_finish));
    // Destroyed before the guard, so on_finish comes after the clean-up.
    const CurlGlobal curl;
    // manifest_bytes lives inside, so it is released before the clean-up.
    return check_with_curl(force, progress_callback, progress_context, options);
}
