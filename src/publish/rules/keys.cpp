/*
 * Makes and reads RSA keys, signs packages with RSA over SHA-256, and explains why a signature was
 * refused. Signing loads the private key, feeds the package to OpenSSL piece by piece and returns
 * the signature as base64 on one line. Explaining goes from the cheap to the costly: the public
 * key's text, the signature's text, then the RSA operation and a hash of the package. The diagnose
 * functions return an empty string when they find nothing wrong, and each later one relies on the
 * earlier ones having passed. Functions with an error parameter set it when they fail.
 */
#include "publish/rules/keys.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "publish/platform/file_io.h"

namespace {

// Copies the text out, because the buffer belongs to the BIO and goes away with it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Refuses to prompt for a pass phrase: the tool runs in scripts.
int no_password(char*, int, int, void*) { return -1; }

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The DER prefixes of a PKCS#1 v1.5 DigestInfo, before the digest bytes.
const unsigned char sha256_prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                       0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const unsigned char sha1_prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                     0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};

bool starts_with(const std::vector<unsigned char>& bytes, const unsigned char* prefix,
                 std::size_t size) {
    // The size is tested first, so that the comparison does not run past the end of a short input.
    return bytes.size() >= size && std::equal(prefix, prefix + size, bytes.begin());
}

// Computes the same digest that sign_package signs, so that diagnose_signature_crypto can compare
// the two.
bool package_sha256(const std::string& package_path, std::vector<unsigned char>& digest,
                    std::string& error) {
    const unique_md_ctx context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        error = "cannot start a SHA-256 digest";
        return false;
    }
    if (!stream_file(
            package_path, "hashing",
            [&](const unsigned char* piece, std::size_t size) {
                return EVP_DigestUpdate(context.get(), piece, size) == 1;
            },
            error)) {
        return false;
    }
    // Makes room for the longest digest OpenSSL knows; the resize below cuts it to the 32 bytes
    // SHA-256 writes.
    digest.assign(EVP_MAX_MD_SIZE, 0);
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1) {
        error = "cannot finish the SHA-256 digest";
        return false;
    }
    digest.resize(size);
    return true;
}

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

}  // namespace

void cleanse(std::string& text) {
    // OPENSSL_cleanse is used because a compiler may drop a plain memset before the clear. It has
    // to come first: after clear the size is 0 and nothing would be overwritten.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    text.clear();
}

bool generate_key_pair(int bits, KeyPairPem& pair, std::string& error) {
    const unique_pkey_ctx context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* raw = nullptr;
    // The order matters: the context has to be initialised for key generation before it takes the
    // size, and the size must be set before the key is made.
    if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), bits) <= 0 ||
        EVP_PKEY_generate(context.get(), &raw) <= 0) {
        error = "cannot generate an RSA key of " + std::to_string(bits) + " bits";
        return false;
    }
    // Takes ownership at once, so that the failure return below frees the key too.
    const unique_pkey key(raw);

    // The secure-memory BIO clears its buffer when freed.
    const unique_bio private_bio(BIO_new(BIO_s_secmem()));
    const unique_bio public_bio(BIO_new(BIO_s_mem()));
    if (!private_bio || !public_bio ||
        PEM_write_bio_PrivateKey(private_bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                 nullptr) != 1 ||
        PEM_write_bio_PUBKEY(public_bio.get(), key.get()) != 1) {
        error = "cannot write the key pair as PEM";
        return false;
    }
    // These are ordinary strings that outlive the BIOs. Freeing private_bio does not clear
    // private_pem; cleanse does that.
    pair.private_pem = bio_text(private_bio.get());
    pair.public_pem = bio_text(public_bio.get());
    return true;
}

unique_pkey load_private_key(const std::string& path, std::string& error) {
    std::string text;
    if (!read_whole_file(path, text)) {
        error = "cannot read the private key " + path;
        return nullptr;
    }
    unique_pkey key;
    {
        // The BIO reads text in place without a copy, so the block ends its life before cleanse
        // overwrites the bytes.
        const unique_bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
        if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
    }
    // Both questions are answered before the text is wiped, though the answers serve only to word
    // the error when no key was read. "ENCRYPTED" appears in the PKCS#8 header line as well as in
    // the older Proc-Type line.
    const bool encrypted = contains(text, "ENCRYPTED");
    const bool public_only = !contains(text, "PRIVATE KEY") && contains(text, "PUBLIC KEY");
    cleanse(text);
    if (!key) {
        if (encrypted) {
            error =
                path + " is encrypted; give an unencrypted copy (openssl pkey -in KEY -out PLAIN)";
        } else if (public_only) {
            error = path + " is a public key; signing needs the private key";
        } else {
            error = path + " holds no PEM private key";
        }
        return nullptr;
    }
    // The PEM reader takes keys of any kind, so the kind is checked separately.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        error = path + " is not an RSA key (the updater verifies RSA signatures only)";
        return nullptr;
    }
    return key;
}

// Returns an empty string when the key cannot be written; there is no error text.
std::string public_pem_of(EVP_PKEY* key) {
    const unique_bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return std::string();
    return bio_text(bio.get());
}

// Returns null when the text holds no readable key. The header line alone is no proof of one,
// which is why diagnose_public_key calls this after its text checks.
unique_pkey read_public_key(const std::string& text) {
    const unique_bio bio(BIO_new_mem_buf(text.c_str(), -1));  // up to the first NUL, as the updater
    if (!bio) return nullptr;
    return unique_pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, no_password, nullptr));
}

std::string base64_one_line(const std::vector<unsigned char>& bytes) {
    // Four characters for every three bytes begun, and one more for the NUL that EVP_EncodeBlock
    // writes. A 256-byte signature needs 4 * 86 + 1 = 345; the resize below drops the NUL and
    // leaves 344.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), bytes.data(),
                                     static_cast<int>(bytes.size()));
    text.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return text;
}

// Accepts only whole groups of four from the standard alphabet, with "=" at the end alone.
bool decode_base64_strict(const std::string& text, std::vector<unsigned char>& bytes) {
    if (text.empty() || text.size() % 4 != 0) return false;
    // The length is at least 4 here, so size() - 2 cannot wrap.
    const std::size_t padding = text.compare(text.size() - 2, 2, "==") == 0 ? 2
                                : text.back() == '='                        ? 1
                                                                            : 0;
    // EVP_DecodeBlock by itself skips blanks around the text, so strictness has to come from this
    // loop. It also catches surplus padding: in "A===" two signs count as padding and the one at
    // index 1 is refused.
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!is_base64_char(text[i])) return false;
    }
    bytes.assign(text.size() / 4 * 3, 0);
    const int size =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (size < 0) return false;
    // EVP_DecodeBlock counts padding as zero bytes. "QQ==" decodes to 3 bytes, and taking off the
    // padding of 2 leaves the 1 real byte.
    bytes.resize(static_cast<std::size_t>(size) - padding);
    return true;
}

bool sign_package(const std::string& package_path, const std::string& key_path,
                  std::string& signature, std::string& error) {
    const unique_pkey key = load_private_key(key_path, error);
    if (!key) return false;
    // Asked before any signing starts, so that a missing package gets a message of its own.
    if (file_size(package_path) < 0) {
        error = "cannot open the package " + package_path;
        return false;
    }
    const unique_md_ctx context(EVP_MD_CTX_new());
    EVP_PKEY_CTX* key_context = nullptr;  // owned by context
    if (!context ||
        EVP_DigestSignInit(context.get(), &key_context, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(key_context, RSA_PKCS1_PADDING) != 1) {
        error = "cannot start an RSA SHA-256 signature";
        return false;
    }
    if (!stream_file(
            package_path, "signing",
            [&](const unsigned char* piece, std::size_t size) {
                return EVP_DigestSignUpdate(context.get(), piece, size) == 1;
            },
            error)) {
        return false;
    }
    // The first call, without a buffer, only asks for the greatest length. The second writes the
    // signature and sets size to the length used, to which the buffer is then cut.
    std::size_t size = 0;
    if (EVP_DigestSignFinal(context.get(), nullptr, &size) != 1) {
        error = "cannot finish the signature";
        return false;
    }
    std::vector<unsigned char> bytes(size);
    if (EVP_DigestSignFinal(context.get(), bytes.data(), &size) != 1) {
        error = "cannot finish the signature";
        return false;
    }
    bytes.resize(size);
    signature = base64_one_line(bytes);
    return true;
}

std::string diagnose_public_key(const std::string& public_key, int& modulus_bytes) {
    // Stays 0 on every return that names a problem, which diagnose_signature_text takes as size
    // not known.
    modulus_bytes = 0;
    if (public_key.find_first_not_of(" \t\r\n") == std::string::npos)
        return "the public key is empty";
    // The usual mix-ups are told apart by their PEM header lines before parsing, since a failed
    // parse could not say which of them it was.
    if (!contains(public_key, "-----BEGIN PUBLIC KEY-----")) {
        if (contains(public_key, "-----BEGIN RSA PUBLIC KEY-----")) {
            return "the public key is a PKCS#1 \"RSA PUBLIC KEY\" block; the updater reads only a "
                   "\"PUBLIC KEY\" (SubjectPublicKeyInfo) block (convert it with: openssl rsa "
                   "-RSAPublicKey_in -in KEY.pem -pubout)";
        }
        // The short form matches the plain, "RSA" and "ENCRYPTED" headers alike.
        if (contains(public_key, "PRIVATE KEY-----")) {
            return "the public key text is a private key; give the public half (never ship the "
                   "private key)";
        }
        if (contains(public_key, "-----BEGIN CERTIFICATE-----")) {
            return "the public key text is a certificate; the updater needs a \"PUBLIC KEY\" block "
                   "(openssl x509 -in CERT.pem -pubkey -noout)";
        }
        return "the public key text holds no \"PUBLIC KEY\" PEM block";
    }
    const unique_pkey key = read_public_key(public_key);
    if (!key) return "the \"PUBLIC KEY\" block is damaged and cannot be read";
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        const char* name = EVP_PKEY_get0_type_name(key.get());
        return std::string("the public key is not an RSA key (it is ") +
               (name ? name : "another kind") + "); the updater verifies RSA signatures only";
    }
    // For RSA this is the modulus length in bytes, 256 for a 2048-bit key.
    modulus_bytes = EVP_PKEY_get_size(key.get());
    return std::string();
}

// The particular mistakes come first, because the general character check further down would catch
// them as well but could only give a position.
std::string diagnose_signature_text(const std::string& signature, int modulus_bytes) {
    if (signature.empty()) return "the signature is empty";
    if (signature.find_first_of("\r\n") != std::string::npos) {
        return "the signature has a line break in it; the updater needs the base64 text on one "
               "line "
               "(openssl base64 -A)";
    }
    if (signature.find_first_of(" \t") != std::string::npos) {
        return "the signature has blanks in it; the updater needs the base64 text without them";
    }
    if (signature.find_first_of("-_") != std::string::npos) {
        return "the signature uses the URL-safe base64 alphabet (- and _); the updater needs the "
               "standard one (+ and /)";
    }
    // An equals sign counts as padding only after the last other character. In "ab=c==" that is
    // index 3, so the sign at index 2 is reported, as position 3 counted from one.
    const std::size_t end = signature.find_last_not_of('=');
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const bool padding_at_end = signature[i] == '=' && (end == std::string::npos || i > end);
        if (!is_base64_char(signature[i]) && !padding_at_end) {
            return "the signature has a character that is not base64 at position " +
                   std::to_string(i + 1);
        }
    }
    std::vector<unsigned char> bytes;
    if (!decode_base64_strict(signature, bytes)) {
        return "the signature's base64 is cut or badly padded (" +
               std::to_string(signature.size()) + " characters, not a multiple of 4)";
    }
    // An RSA signature is exactly as long as the key's modulus, so another length rules the key
    // out before any cryptography.
    if (modulus_bytes > 0 && bytes.size() != static_cast<std::size_t>(modulus_bytes)) {
        return "the signature is " + std::to_string(bytes.size()) +
               " bytes, but the key's modulus is " + std::to_string(modulus_bytes) +
               " bytes: it was made with a key of another size, or cut";
    }
    return std::string();
}

std::string diagnose_signature_crypto(EVP_PKEY* key, const std::vector<unsigned char>& signature,
                                      const std::string& package_path) {
    // Undo the RSA operation with the public key: with the wrong key the
    // PKCS#1 padding does not appear; with the right key we get the digest
    // that was signed and can compare it with the package's.
    const unique_pkey_ctx context(EVP_PKEY_CTX_new(key, nullptr));
    std::vector<unsigned char> recovered(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
    std::size_t size = recovered.size();
    // No digest is set on the context, so OpenSSL hands back the whole DigestInfo, prefix
    // included, which the checks below need in order to see the hash used.
    if (!context || EVP_PKEY_verify_recover_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &size, signature.data(),
                                signature.size()) != 1) {
        return "the signature was made with another key (or not as RSASSA-PKCS1-v1_5): the public "
               "key does not match the private key that signed";
    }
    recovered.resize(size);
    if (starts_with(recovered, sha1_prefix, sizeof sha1_prefix)) {
        return "the signature is over a SHA-1 digest; the updater needs SHA-256 (openssl dgst "
               "-sha256)";
    }
    // The exact length, 19 + 32 = 51 bytes, also guarantees that the digest comparison below stays
    // inside recovered.
    if (!starts_with(recovered, sha256_prefix, sizeof sha256_prefix) ||
        recovered.size() != sizeof sha256_prefix + 32) {
        return "the signature is not over a SHA-256 digest; the updater needs SHA-256";
    }
    std::vector<unsigned char> digest;
    std::string error;
    // The package is read only now, once the signature is known to hold a SHA-256 digest to
    // compare with.
    if (!package_sha256(package_path, digest, error)) return error;
    if (!std::equal(digest.begin(), digest.end(), recovered.begin() + sizeof sha256_prefix)) {
        return "the package is not the one that was signed: it was changed after signing, or the "
               "manifest holds another package's signature";
    }
    return std::string();
}

std::string explain_signature_refusal(const std::string& signature, const std::string& package_path,
                                      const std::string& public_key) {
    int modulus_bytes = 0;
    // Has to come first: it supplies the modulus length for the signature check, and its success
    // means that the same text parses again into a key below.
    if (std::string problem = diagnose_public_key(public_key, modulus_bytes); !problem.empty())
        return problem;
    if (std::string problem = diagnose_signature_text(signature, modulus_bytes); !problem.empty())
        return problem;
    std::vector<unsigned char> bytes;
    if (!decode_base64_strict(signature, bytes)) return "the signature is not base64";
    const unique_pkey key = read_public_key(public_key);
    std::string problem = diagnose_signature_crypto(key.get(), bytes, package_path);
    // The caller asks about a refusal, so an answer is given even when every check passes.
    if (problem.empty()) problem = "the updater's signature check refuses the package";
    return problem;
}
