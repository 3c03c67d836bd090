#pragma once

// The messages that say why the updater would refuse what it met: a
// transfer, a manifest, a signature.

#include <cstdint>
#include <string>

#include <curl/curl.h>

// Why the updater's manifest reader refuses these bytes, in words.
std::string explain_manifest_refusal(const std::string& bytes);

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
