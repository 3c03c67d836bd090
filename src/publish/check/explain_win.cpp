/*
 * Words the certificate verdict for a check run on Windows, naming the TLS library through
 * tls_backend.
 */
#include "publish/check/explain.h"

std::string trust_note() {
    return "the certificate and host name were checked with " + tls_backend() +
           " against this machine's Windows root store and its revocation checked as clients "
           "check it: a revoked certificate is refused, an unreachable revocation server is not "
           "an error";
}
