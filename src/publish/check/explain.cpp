/*
 * Turns the outcome of one transfer into words: a short id and a sentence saying why the updater
 * would refuse it. explain_transfer tests the result's fields in a fixed order, from an HTTP
 * status through a refused write, a stall and a TLS failure to a transfer that broke off or never
 * got a response. The order matters because several tests can hold for one transfer and the first
 * decides. The small text helpers supply the wording, and nothing is kept between calls.
 */
#include "publish/check/explain.h"

#include <cstdio>

#include "publish/check/check_rules.h"

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE:
            return true;
        default:
            return false;
    }
}

std::string tls_backend() {
    // The library owns this data, so nothing is freed here. ssl_version is null when curl was
    // built without TLS.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "no TLS library";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string speed_text(std::int64_t bytes, double seconds) {
    char text[48];
    // A duration of zero gives rate 0 instead of a division by zero. 3145728 bytes in 2 s are
    // 1572864 bytes a second, at least 1048576, hence "1.5 MiB/s"; 51200 bytes in 4 s give "12.5
    // KiB/s".
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    if (rate >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB/s", rate / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", rate / 1024);
    return text;
}

std::string stall_text(const TransferResult& result, long stall_seconds) {
    const std::string seconds = std::to_string(stall_seconds) + " s";
    if (result.bytes_received > 0) {
        return "the server sent nothing for " + seconds + " after " +
               std::to_string(result.bytes_received) + " bytes";
    }
    // The library counts body bytes only: headers that trickle in look like
    // silence to its stall bound.
    if (result.response_code != 0) {
        return "the server sent its status line (" + std::to_string(result.response_code) +
               ") but no body within " + seconds +
               ": its headers arrived slowly or never ended, or the body never began";
    }
    return "the server sent no status line within " + seconds +
           ": nothing arrived, or its headers arrived slowly";
}

TransferRefusal explain_transfer(const std::string& subject, const std::string& url,
                                 const char* url_key, const Transfer& transfer,
                                 const net::TransferBounds& bounds) {
    const TransferResult& result = transfer.result;
    const std::string head = subject + ": ";
    // Must come before the general status test, which would match 3xx too and lose the redirect's
    // target and advice.
    if (result.status >= 300 && result.status < 400) {
        return {"redirect", redirect_advice(subject, std::string(url_key) == "versionUrl",
                                            result.status, url, result.redirect_target)};
    }
    // -1 marks a transfer that produced no usable answer; the cases below split it up.
    // transfer_answered has already let 200 pass, so it does not reach this line.
    if (result.status != -1) {
        return {"status", head + "status " + std::to_string(result.status) + " from " + url +
                              ": the updater takes only 200"};
    }
    // Both sinks report through sink_refused. A set buffer means the body went to memory, where a
    // refusal means the size limit; without one it went to a file, and the next case blames the
    // write.
    if (result.sink_refused && transfer.buffer != nullptr) {
        return {"size", head + "the answer is larger than " +
                            std::to_string(net::max_memory_body / (1024 * 1024)) +
                            " MiB: the updater refuses a manifest that large while it arrives"};
    }
    if (result.sink_refused) {
        return {"transfer", head + "cannot write the download here (" +
                                std::to_string(result.bytes_taken) + " bytes written)"};
    }
    // The library ends a transfer on the stall bound and on the connection
    // bound with the same code; only the first leaves the line quiet that long.
    if (result.code == CURLE_OPERATION_TIMEDOUT &&
        transfer.quiet_seconds() >= 0.9 * static_cast<double>(bounds.stall_seconds)) {
        // With a stall bound of 60 s the line must have been quiet for at least 54 s. A timeout
        // after less quiet falls through to the cases below.
        return {"stall", head + stall_text(result, bounds.stall_seconds) +
                             ": the updater ends such a transfer"};
    }
    if (is_tls_failure(result.code)) {
        return {"tls", head + "TLS failure: " + result.library_text + " (" + trust_note() + ")"};
    }
    if (result.response_code != 0) {
        // A response had begun: the transfer broke off inside its body.
        return {"transfer", head + "the transfer of " + url + " broke off after " +
                                std::to_string(result.bytes_received) + " bytes" +
                                (result.announced_length > 0
                                     ? " of the " + std::to_string(result.announced_length) +
                                           " the server announced"
                                     : std::string()) +
                                ": the updater takes only a whole answer"};
    }
    // No status line arrived, so only the library's own text can tell what went wrong.
    return {"transfer", head + "the transfer of " + url + " failed: " + result.library_text};
}
