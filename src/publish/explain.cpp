/*
 * Puts into words why a manifest or a signature was refused, and formats TLS, time and speed
 * details for reports. The two explain functions are meant for input already refused: they go
 * through the possible causes in order, return the first that applies, and fall back to a general
 * sentence, so they never answer that the input is fine. The signature path leans on the diagnose
 * functions of keys.h, each step using what the one before established.
 */
#include "publish/explain.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "publish/keys.h"
#include "update/config.h"
#include "update/manifest.h"

namespace {

const char* json_type_name(const nlohmann::json& value) { return value.type_name(); }

}  // namespace

std::string explain_manifest_refusal(const std::string& bytes) {
    {
        // Parsed here only for the exception's text, which tells where the JSON breaks. The value
        // is thrown away; the checks below look at what read_json, the updater's own reader, makes
        // of the same bytes from a fresh stream.
        std::istringstream stream(bytes);
        nlohmann::json value;
        try {
            stream >> value;
        } catch (const nlohmann::json::exception& e) {
            return std::string("the manifest is not valid JSON (") + e.what() + ")";
        }
    }
    std::istringstream stream(bytes);
    const nlohmann::json document = read_json(stream);
    // A manifest of [1, 2] is reported as "array" here, before the lookups by key, which need an
    // object.
    if (!document.is_object()) {
        return std::string("the manifest's top level is ") + json_type_name(document) +
               ", not an object";
    }
    if (document.empty()) return "the manifest is an empty object";
    // The first key that is missing or of the wrong type ends the search. For {"version": 2} the
    // answer is that "version" is number, not a string, and the absent URL is not mentioned.
    for (const char* key : {"version", "fullPackageUrl", "fullPackageSignature"}) {
        const auto found = document.find(key);
        if (found == document.end()) return std::string("the manifest has no \"") + key + "\"";
        if (!found->is_string()) {
            return std::string("the manifest's \"") + key + "\" is " + json_type_name(*found) +
                   ", not a string";
        }
    }
    // The loop above has shown that the key exists and holds a string; without that, this lookup
    // on a const document would be undefined.
    const std::string version = document["version"].get<std::string>();
    if (!is_plain_version_name(version)) {
        // dump() quotes the version and writes control characters as escapes, so a newline in it
        // appears as \n in the message.
        return "the manifest's version " + nlohmann::json(version).dump() +
               " is refused: a version names one directory inside versionsDir, so it may not hold "
               "\\ / : or control characters, nor be . or ..";
    }
    // These keys are optional, so absence is no reason for refusal. A boolean is let through as
    // well as a number.
    for (const char* key : {"rollStartTimestamp", "rollLength"}) {
        const auto found = document.find(key);
        if (found != document.end() && !found->is_number() && !found->is_boolean()) {
            return std::string("the manifest's \"") + key + "\" is " + json_type_name(*found) +
                   ", not a number";
        }
    }
    const auto silent = document.find("silent");
    // Shows the value rather than its type, so 1 and "true" can be told apart in the message.
    if (silent != document.end() && !silent->is_boolean()) {
        return std::string("the manifest's \"silent\" is ") + silent->dump() +
               ", not true or false";
    }
    return "the updater's manifest reader refuses the manifest";
}

// The order is needed: the key is diagnosed first because its modulus size is what the signature's
// length is measured against. A 2048-bit key has 256 bytes, so its signature must decode to 256
// bytes as well. Only then are the package's bytes worth checking.
std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key) {
    int modulus_bytes = 0;
    if (std::string problem = diagnose_public_key(public_key, modulus_bytes); !problem.empty())
        return problem;
    if (std::string problem = diagnose_signature_text(signature, modulus_bytes); !problem.empty())
        return problem;
    std::vector<unsigned char> bytes;
    if (!decode_base64_strict(signature, bytes)) return "the signature is not base64";
    // The unique_pkey owns the key until the function returns; the check below only borrows the
    // pointer.
    const unique_pkey key = read_public_key(public_key);
    std::string problem = diagnose_signature_crypto(key.get(), bytes, package_path);
    if (problem.empty()) problem = "the updater's signature check refuses the package";
    return problem;
}

// Covers failures of the handshake, the certificates and the TLS settings. Any code not listed,
// such as a refused connection or a timeout, counts as no TLS failure.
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
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // libcurl leaves ssl_version null when it was built without TLS.
    return info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "no TLS library";
}

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

std::string speed_text(std::int64_t bytes, double seconds) {
    char text[48];
    // A time of zero or less gives a rate of 0 instead of a division by zero, and prints as 0.0
    // KiB/s.
    const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
    // 3145728 bytes in 2 seconds are 1572864 a second, printed as 1.5 MiB/s. A rate just under the
    // limit stays in the smaller unit and rounds to 1024.0 KiB/s.
    if (rate >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MiB/s", rate / (1024 * 1024));
    else
        std::snprintf(text, sizeof text, "%.1f KiB/s", rate / 1024);
    return text;
}
