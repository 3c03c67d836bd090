#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include <curl/curl.h>

#include "completion.h"
#include "net/fetch.h"
#include "utf8_files.h"

// The stdio buffer of the package file: the package arrives in pieces of up
// to 100 KiB, and few large writes keep the download as fast as the network.
inline constexpr std::size_t package_write_buffer_bytes = std::size_t{1} << 20;

// The free space is read again after this many bytes were handed to the file,
// so that other programs' writes meanwhile count too.
inline constexpr std::uint64_t free_space_reading_interval = std::uint64_t{4} << 20;

// The file calls of staging that decide what survives a full disk or a power
// loss, as a seam: tests put a fake free-space reading and recorders here.
struct StagingDisk {
    // files::volume_space: the bytes the user may still write on the volume
    // that holds folder and the volume's size, each -1 when unknown.
    std::function<files::VolumeSpace(const std::string& folder)> space;
    // files::flush_to_device.
    std::function<bool(std::FILE* file)> flush;
    // files::rename_written_through.
    std::function<int(const std::string& from, const std::string& to)> rename;
};
StagingDisk system_staging_disk();

struct StagingOptions {
    net::TransferBounds bounds;
    StagingDisk disk = system_staging_disk();
};

// The folder whose volume the free space of a staging file is read for: the
// path up to and including its last separator, \ or / ("C:\a\b.exe" ->
// "C:\a\"), or empty for a bare name (the current directory).
std::string free_space_folder(const std::string& path);

// Whether `more` bytes may still go to the file: free_bytes is the last
// reading (-1: unknown, which refuses nothing), unwritten the bytes handed to
// the file since that reading (in its buffer or written after the reading,
// so not in it). The write may not take the volume below reserve.
bool leaves_reserve(std::int64_t free_bytes, std::uint64_t unwritten, std::uint64_t more,
                    std::uint64_t reserve);

// The largest package that fits above the reserve at a reading: what an
// announced length may be; -1 when the reading is unknown (no bound), 0 when
// nothing fits.
std::int64_t room_above_reserve(std::int64_t free_bytes, std::uint64_t reserve);

// Asks the server for its manifest and, when its version differs from the
// installed one (or force is set), downloads, verifies and stages the package
// as patch with the manifest bytes as patchVersion. Returns 0 when nothing
// was needed or a package was staged, -1 on every failure. on_finish runs
// once, last, on every path. Both transfers run within options.bounds; the
// package download keeps reserve_bytes of its volume free (update/reserve.h), and the
// package and its manifest copy are on the device before they count.
int check_and_stage_update(bool force, CompletionCallback on_finish,
                           curl_xferinfo_callback progress_callback, void* progress_context,
                           const StagingOptions& options = StagingOptions{});
