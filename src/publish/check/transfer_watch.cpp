/*
 * Times a download while passing its bytes to a memory or file sink, and lets Ctrl-C stop it.
 * run_transfer hands the same Transfer to both callbacks, so the caller sets its target and bound
 * beforehand and reads its times afterwards.
 */
#include "publish/check/transfer_watch.h"

namespace {

// The updater's own sinks, timed; the transfer's result counts what they take.
std::size_t timed_sink(char* data, std::size_t size, std::size_t count, void* context) {
    auto& transfer = *static_cast<Transfer*>(context);
    transfer.last_byte = Transfer::Clock::now();
    if (transfer.buffer != nullptr) return memory_sink(data, size, count, transfer.buffer);
    const auto offered = static_cast<std::int64_t>(size * count);
    // Subtracting from the bound avoids a sum that could overflow. With a bound of 100 and 90
    // written, 10 more bytes pass and 11 are refused whole; returning 0 for them makes libcurl end
    // the transfer with a write error.
    if (transfer.file_bound >= 0 && offered > transfer.file_bound - transfer.written) {
        transfer.over_bound = true;
        return 0;
    }
    const std::size_t taken = file_sink(data, size, count, transfer.file);
    transfer.written += static_cast<std::int64_t>(taken);
    return taken;
}

int watching_progress(void* context, curl_off_t download_total, curl_off_t downloaded, curl_off_t,
                      curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(context);
    // The bar starts once the length is known.
    if (download_total > 0 && transfer.draw_bar && transfer.bar.total == 0) {
        transfer.bar = progress_start("downloading", download_total, 0);
    }
    progress_set(transfer.bar, downloaded);
    // A nonzero return makes libcurl abort the transfer.
    return InterruptWatch::requested() ? 1 : 0;
}

}  // namespace

void run_transfer(const std::string& url, Transfer& transfer, const net::TransferBounds& bounds) {
    // last_byte starts equal to started, so that quiet_seconds covers the whole transfer when no
    // byte arrives.
    transfer.started = transfer.last_byte = Transfer::Clock::now();
    transfer.result =
        transfer_url(url.c_str(), timed_sink, &transfer, watching_progress, &transfer, bounds);
    transfer.ended = Transfer::Clock::now();
    progress_finish(transfer.bar);
}
