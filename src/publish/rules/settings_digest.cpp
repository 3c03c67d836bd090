/*
 * Produces SHA-256 digests as hexadecimal text and reads back the digest a package records, so
 * that a caller can compare the two strings.
 */
#include "publish/rules/settings_digest.h"

#include <openssl/evp.h>

#include "publish/rules/version_resource.h"

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // An empty result means the hash failed, not that the input was empty: no bytes at all still
    // have a digest of 64 digits.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        return "";
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 0x0F];
    }
    return text;
}

RecordedSettings recorded_settings_of_file(const std::string& path) {
    const ProductVersion value = version_string_of_file(path, settings_digest_key);
    RecordedSettings recorded;
    // A package without any version resource records nothing either: pack's
    // installers always have one, so both say "no new settings".
    if (value.state == ProductVersion::no_product_version ||
        value.state == ProductVersion::no_version_resource) {
        recorded.state = RecordedSettings::none;
    } else if (value.state == ProductVersion::found) {
        recorded.state = RecordedSettings::found;
        recorded.digest = value.text;
    }
    // A file that cannot be opened or is no program keeps the initial not_read, so it is not
    // mistaken for none.
    return recorded;
}
