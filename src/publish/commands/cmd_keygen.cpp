// updater-publish keygen: a new RSA key pair, the private half readable by
// its owner only.

#include <ostream>

#include "publish/commands/commands.h"
#include "publish/platform/file_io.h"
#include "publish/rules/keys.h"
#include "publish/text/text.h"

namespace {

// Makes an RSA key pair in memory and stores each half in a file of its own. The key size and both
// file names are settled before the pair is generated, so a wrong option costs no key generation.
// The private file is written before the public one, and only when both writes succeeded does the
// public key go to out, as a JSON string; the explanation goes to err, so a script can capture out
// alone.
int run_keygen(const Invocation& call, std::ostream& out, std::ostream& err) {
    std::int64_t bits = 3072;
    // The range is checked only for a given --bits; otherwise 3072 stands. 1024, for example, is
    // below 2048 and ends as a usage error.
    if (std::string error;
        call.has("bits") && !integer_option(call, "bits", 2048, 16384, bits, error)) {
        return usage_error(call, err, error);
    }
    const std::string private_path = call.value("out-private", "private.pem");
    const std::string public_path = call.value("out-public", "public.pem");
    if (private_path == public_path) {
        return usage_error(call, err, "--out-private and --out-public name the same file");
    }
    // Both names are looked at before anything is generated, so an existing public file stops the
    // command before a private key is written.
    for (const std::string& path : {private_path, public_path}) {
        if (path_exists(path))
            return failure(call, err, path + " already exists; not overwriting it");
    }

    KeyPairPem pair;
    std::string error;
    const bool made = generate_key_pair(static_cast<int>(bits), pair, error) &&
                      write_new_file(private_path, pair.private_pem, true, error);
    // Comes before made is tested, so the failing path passes through it too.
    cleanse(pair.private_pem);
    if (!made) return failure(call, err, error);
    if (!write_new_file(public_path, pair.public_pem, false, error))
        return failure(call, err, error);

    out << json_string_literal(pair.public_pem) << "\n";
    err << "wrote " << private_path << " (private, owner only: keep it offline) and " << public_path
        << "; the line above is the publicKey value for updater.cfg\n";
    return exit_ok;
}

}  // namespace

const Command keygen_command{
    "keygen",
    "make a new RSA key pair for signing packages",
    {Option::value("bits"), Option::value("out-private"), Option::value("out-public")},
    0,
    "usage: updater-publish keygen [--bits N] [--out-private PRIVATE.pem] [--out-public "
    "PUBLIC.pem]\n"
    "\n"
    "Makes a new RSA key pair (3072 bits unless --bits says otherwise, at least 2048) and writes\n"
    "the private key (PKCS#8 \"PRIVATE KEY\", default private.pem) readable by its owner only,\n"
    "and the public key (\"PUBLIC KEY\", default public.pem). Existing files are never\n"
    "overwritten. Prints the public key as a JSON string, ready for publicKey in updater.cfg.\n"
    "Keep the private key offline: whoever holds it can ship code to every installation.\n",
    run_keygen,
};
