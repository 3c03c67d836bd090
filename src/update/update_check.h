#pragma once

#include <cstddef>

#include <curl/curl.h>

#include "completion.h"
#include "net/fetch.h"

// The stdio buffer of the package file: the package arrives in pieces of up
// to 100 KiB, and few large writes keep the download as fast as the network.
inline constexpr std::size_t package_write_buffer_bytes = std::size_t{1} << 20;

// Asks the server for its manifest and, when its version differs from the
// installed one (or force is set), downloads, verifies and stages the package
// as patch with the manifest bytes as patchVersion. Returns 0 when nothing
// was needed or a package was staged, -1 on every failure. on_finish runs
// once, last, on every path. Both transfers run within bounds.
int check_and_stage_update(bool force, CompletionCallback on_finish,
                           curl_xferinfo_callback progress_callback, void* progress_context,
                           const net::TransferBounds& bounds = net::TransferBounds{});
