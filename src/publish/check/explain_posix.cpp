/*
 * Words the certificate verdict for a check run on Linux, naming the TLS library through
 * tls_backend and how the Windows clients' own check differs.
 */
#include "publish/check/explain.h"

std::string trust_note() {
    return "the certificate and host name were checked with " + tls_backend() +
           " against this machine's Linux trust store; Windows clients check with Schannel "
           "against Windows' own root store and also check revocation (a revoked certificate "
           "is refused, an unreachable revocation server is not an error), so run check on "
           "Windows as well before relying on it";
}
