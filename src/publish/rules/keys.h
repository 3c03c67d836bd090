#pragma once

// Key pairs, signatures and their diagnosis with OpenSSL.

#include <string>
#include <vector>

#include "verify/openssl_owners.h"

struct KeyPairPem {
    std::string private_pem;  // PKCS#8 "PRIVATE KEY"; cleansed by its owner
    std::string public_pem;   // SubjectPublicKeyInfo "PUBLIC KEY"
};

// A new RSA key pair of the given size; false with error set on failure.
[[nodiscard]] bool generate_key_pair(int bits, KeyPairPem& pair, std::string& error);

// Overwrites the text's bytes before it is freed.
void cleanse(std::string& text);

// The RSA private key in a PEM file (PKCS#8 or PKCS#1); no password prompt.
unique_pkey load_private_key(const std::string& path, std::string& error);

// The public half of a key as a "PUBLIC KEY" PEM block.
std::string public_pem_of(EVP_PKEY* key);

// The first RSA "PUBLIC KEY" block of a text, as the updater reads it.
unique_pkey read_public_key(const std::string& text);

std::string base64_one_line(const std::vector<unsigned char>& bytes);

// Standard base64 with "=" padding, without line breaks; false when the
// text is not exactly that.
bool decode_base64_strict(const std::string& text, std::vector<unsigned char>& bytes);

// Why a signature that is well-formed base64 of the right size still fails
// for this key and package: another key, another digest, or another package.
std::string diagnose_signature_crypto(EVP_PKEY* key, const std::vector<unsigned char>& signature,
                                      const std::string& package_path);

// The base64 signature (one line) of the file at package_path with the PEM
// private key at key_path; false with error set on failure.
[[nodiscard]] bool sign_package(const std::string& package_path, const std::string& key_path,
                                std::string& signature, std::string& error);

// What is wrong with a public key text for the updater, or empty when it
// holds a usable RSA "PUBLIC KEY" block. modulus_bytes gets the key size.
std::string diagnose_public_key(const std::string& public_key, int& modulus_bytes);

// What is wrong with a signature text for a key of modulus_bytes (0 when
// unknown), or empty when it looks like one line of base64 of the right size.
std::string diagnose_signature_text(const std::string& signature, int modulus_bytes);

// Why the updater's signature check refuses the package at package_path: the
// key, the signature's text or its bytes, the first found.
std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key);
