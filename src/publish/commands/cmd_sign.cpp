// updater-publish sign: the signature of a package as the updater checks it.

#include <ostream>

#include "publish/commands/commands.h"
#include "publish/rules/keys.h"

namespace {

// The row below asks for one positional argument and a mandatory --key, which is what lets the
// handler read call.files[0] and the key without testing for them.
int run_sign(const Invocation& call, std::ostream& out, std::ostream& err) {
    std::string signature;
    std::string error;
    if (!sign_package(call.files[0], call.value("key"), signature, error)) {
        return failure(call, err, error);
    }
    // Written only after sign_package succeeded, so a failed run leaves out empty and puts its
    // reason on err.
    out << signature << "\n";
    return exit_ok;
}

}  // namespace

const Command sign_command{
    "sign",
    "print the signature of a package",
    {Option::required("key")},
    1,
    "usage: updater-publish sign PACKAGE --key PRIVATE.pem\n"
    "\n"
    "Prints the signature of the package file as the updater checks it: RSASSA-PKCS1-v1_5 with\n"
    "SHA-256 over every byte of the file, in base64 on one line (fullPackageSignature).\n",
    run_sign,
};
