#include "verify/signature.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "verify/openssl_owners.h"

namespace {

constexpr std::size_t read_buffer_size = 65536;

// Before any other libcrypto call: no configuration file is read, neither
// OPENSSL_CONF nor the one under the OPENSSLDIR baked in at build time (on
// Windows a path on the current drive that any signed-in user can create),
// and so no OPENSSL_MODULES either. A file there that activated only the
// base provider would fail every signature; the settings come from
// updater.cfg alone. Repeated calls cost next to nothing.
void init_libcrypto() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// A public key needs no pass phrase. Without a callback of its own, OpenSSL
// would ask for one on the terminal or read it from standard input whenever
// a block carries encryption headers, and wait there.
int refuse_pass_phrase(char*, int, int, void*) { return -1; }

// The key in the first PEM "PUBLIC KEY" block, if that block holds an RSA
// key. The RSA-specific reader is what refuses PKCS#1 blocks and other
// algorithms; it is deprecated in OpenSSL 3 but does exactly that.
unique_rsa read_rsa_public_key(const std::string& pem) {
    const unique_bio source(BIO_new_mem_buf(pem.c_str(), -1));
    if (!source) return nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return unique_rsa(PEM_read_bio_RSA_PUBKEY(source.get(), nullptr, refuse_pass_phrase, nullptr));
#pragma GCC diagnostic pop
}

}  // namespace

bool verify_signature(std::istream& stream, std::string public_key, std::string signature) {
    init_libcrypto();
    unique_rsa key = read_rsa_public_key(public_key);
    if (!key) return false;
    const std::vector<unsigned char> signature_bytes = decode_base64(signature);
    const DigestVerifyResult result = digest_verify_stream(key.release(), signature_bytes, stream);
    return result.no_error && result.valid;
}

std::vector<unsigned char> decode_base64(const std::string& text) {
    init_libcrypto();
    unique_bio memory(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    unique_bio base64(BIO_new(BIO_f_base64()));
    if (!memory || !base64) return {};
    BIO_set_flags(base64.get(), BIO_FLAGS_BASE64_NO_NL);
    // From here on the chain owns the memory source.
    BIO* const chain = BIO_push(base64.get(), memory.release());

    const long length = BIO_get_mem_data(chain, nullptr);
    std::vector<unsigned char> bytes(length > 0 ? static_cast<std::size_t>(length) : 0, 0);
    if (length > 0) {
        const int read = BIO_read(chain, bytes.data(), static_cast<int>(length));
        // A read error decodes nothing, which no signature survives.
        bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    }
    return bytes;
}

DigestVerifyResult digest_verify_stream(RSA* key, const std::vector<unsigned char>& signature,
                                        std::istream& stream) {
    init_libcrypto();
    DigestVerifyResult result;
    unique_rsa owned_key(key);
    const unique_pkey pkey(EVP_PKEY_new());
    if (!pkey) return result;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (EVP_PKEY_assign(pkey.get(), EVP_PKEY_RSA, owned_key.get()) != 1) return result;
#pragma GCC diagnostic pop
    owned_key.release();  // the key object owns it now

    const unique_md_ctx context(EVP_MD_CTX_new());
    if (!context) return result;
    if (EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) <= 0)
        return result;

    // Hashed piece by piece: the package is never held in memory.
    std::vector<char> buffer(read_buffer_size, 0);
    if (!stream.eof()) {
        do {
            stream.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const auto delivered = static_cast<std::size_t>(stream.gcount());
            if (EVP_DigestVerifyUpdate(context.get(), buffer.data(), delivered) <= 0) return result;
        } while (stream.good());
        // A stream that stopped without reaching its end (a read error)
        // counts as a library error rather than looping for ever.
        if (!stream.eof()) return result;
    }

    const int final_result =
        EVP_DigestVerifyFinal(context.get(), signature.data(), signature.size());
    result.valid = final_result == 1;
    result.no_error = final_result == 0 || final_result == 1;
    return result;
}
