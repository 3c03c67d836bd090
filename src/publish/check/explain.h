#pragma once

// The messages that say why the updater would refuse what it met: a
// transfer, a signature. (A manifest's reason is the reader's own, said by
// describe in update/manifest.h.)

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

// Why the updater's signature check refuses the package at package_path.
std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key);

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
