/*
 * Words the Windows certificate note: tls_backend's library name, the root store consulted and the
 * clients' extra revocation check.
 */
#include "publish/explain.h"

std::string trust_note() {
    return "the certificate and host name were checked with " + tls_backend() +
           " against this machine's Windows root store; clients also check revocation, so a "
           "client that cannot reach the certificate's revocation server may still refuse it";
}
