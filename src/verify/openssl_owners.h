#pragma once

// Owners of what libcrypto hands out, for every place that calls it (the
// updater's signature check and the publisher's key tools).

#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

struct bio_free_all {
    // A chain of BIOs goes with its head.
    void operator()(BIO* bio) const { BIO_free_all(bio); }
};
struct pkey_free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct pkey_ctx_free {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct rsa_free {
    // The RSA type is deprecated in OpenSSL 3, but its reader is the one that
    // refuses what the updater must refuse (see signature.cpp).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    void operator()(RSA* key) const { RSA_free(key); }
#pragma GCC diagnostic pop
};

using unique_bio = std::unique_ptr<BIO, bio_free_all>;
using unique_pkey = std::unique_ptr<EVP_PKEY, pkey_free>;
using unique_pkey_ctx = std::unique_ptr<EVP_PKEY_CTX, pkey_ctx_free>;
using unique_md_ctx = std::unique_ptr<EVP_MD_CTX, md_ctx_free>;
using unique_rsa = std::unique_ptr<RSA, rsa_free>;
