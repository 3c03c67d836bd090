#pragma once

// The messages that say why the updater would refuse a transfer it met. (A
// signature's reason is explain_signature_refusal in rules/keys.h, a
// manifest's the reader's own, said by describe in update/manifest.h.)

#include <cstdint>
#include <string>

#include <curl/curl.h>

#include "net/fetch.h"
#include "publish/check/transfer_watch.h"

// Why the updater refuses a transfer that did not answer 200, from what that
// one transfer showed: the last part of the finding's id ("status",
// "redirect", "tls", "stall", "size", "transfer") and its message, which
// begins with the subject ("manifest", "package"). url_key names the setting
// or manifest key that holds the URL.
struct TransferRefusal {
    std::string id;
    std::string message;
};
TransferRefusal explain_transfer(const std::string& subject, const std::string& url,
                                 const char* url_key, const Transfer& transfer,
                                 const net::TransferBounds& bounds);

// What a transfer the stall bound ended had sent, in words: the bytes of
// its body, or of its head (the status line and headers) when no body came.
std::string stall_text(const TransferResult& result, long stall_seconds);

// Whether the library's code is a failed TLS handshake or certificate check.
bool is_tls_failure(CURLcode code);

// The TLS library the transfer uses, as the HTTP library names it.
std::string tls_backend();

// Where this check's certificate verdict comes from, and what a client adds
// (one file per platform: the trust store differs).
std::string trust_note();

// "1.234 s"
std::string seconds_text(double seconds);

// "12.3 KiB/s" or "1.5 MiB/s"
std::string speed_text(std::int64_t bytes, double seconds);
