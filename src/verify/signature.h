#pragma once

#include <istream>
#include <string>
#include <vector>

#include <openssl/types.h>

// Whether signature (base64 on one line) is a valid RSASSA-PKCS1-v1_5
// SHA-256 signature of every byte of the stream, for the RSA key in the PEM
// "PUBLIC KEY" block of public_key. A bad key is found before the stream is
// read.
[[nodiscard]] bool verify_signature(std::istream& stream, std::string public_key,
                                    std::string signature);

// The bytes of a one-line base64 text, up to where it stops being base64.
std::vector<unsigned char> decode_base64(const std::string& text);

struct DigestVerifyResult {
    bool no_error = false;  // the verification ran without a library error
    bool valid = false;     // the signature matched
};

// Hashes the stream in 64 KiB pieces and checks the signature. Takes
// ownership of key.
DigestVerifyResult digest_verify_stream(RSA* key, const std::vector<unsigned char>& signature,
                                        std::istream& stream);
