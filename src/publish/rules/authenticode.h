#pragma once

// Who signed a Windows program (its Authenticode signature), read from the
// PE certificate table without loading or trusting anything: the signer
// certificate's names and expiry and the RFC 3161 time stamp, as facts.
// Whether Windows trusts them is Windows' decision, made on the client.

#include <cstdint>
#include <string>
#include <string_view>

#include "publish/rules/pe_resources.h"

struct AuthenticodeSigner {
    std::string subject;  // the signer certificate's subject, RFC 2253, UTF-8
    std::string issuer;   // its issuer, the same way
    std::int64_t not_after = 0;  // its expiry, seconds since 1970 (UTC)
    bool time_stamped = false;   // an RFC 3161 time stamp is attached
    std::int64_t time_stamp = 0; // the time stamp's genTime, seconds since 1970 (UTC)
};

struct Authenticode {
    enum State {
        not_a_program,  // not a PE file
        not_signed,     // a PE file without a certificate table
        signed_file,    // signer holds the facts
        unreadable,     // a certificate table that cannot be read: reason says why
    } state = not_a_program;
    AuthenticodeSigner signer;
    std::string reason;
};

// How much a certificate table may hold: a signature with its chain and time
// stamps is a few KiB, an attacker's table could claim gigabytes.
struct AuthenticodeLimits {
    std::uint32_t max_table_bytes = 1024 * 1024;
};

// The signature of a PE file read through read_at.
[[nodiscard]] Authenticode read_authenticode(const ReadAt& read_at,
                                             const AuthenticodeLimits& limits = {});
// The same over the bytes of a whole file.
[[nodiscard]] Authenticode authenticode_of_bytes(std::string_view file,
                                                 const AuthenticodeLimits& limits = {});
// The same for a file on disk; unreadable when it cannot be opened.
[[nodiscard]] Authenticode authenticode_of_file(const std::string& path,
                                                const AuthenticodeLimits& limits = {});

// The facts of a signed WIN_CERTIFICATE's PKCS#7 SignedData (its DER bytes).
[[nodiscard]] Authenticode authenticode_of_pkcs7(std::string_view der);

// "2027-12-21 06:35:07 UTC".
[[nodiscard]] std::string utc_time_text(std::int64_t seconds);

// One line naming the signer: subject, issuer, expiry, time stamp or none;
// or "not signed", "not a Windows program", "unreadable signature (reason)".
// The names are the file's text: the caller escapes what it prints.
[[nodiscard]] std::string signer_text(const Authenticode& signature);
