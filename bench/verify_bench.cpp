// verify_signature of one file, as the update check calls it.
//   verify_bench PUBLIC_KEY_PEM SIGNATURE_BASE64_FILE FILE
// Exits 0 when the signature holds, 1 when it does not.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "verify/signature.h"

namespace {

std::string read_text(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: verify_bench PUBLIC_KEY_PEM SIGNATURE_BASE64_FILE FILE\n");
        return 2;
    }
    std::string signature = read_text(argv[2]);
    while (!signature.empty() && (signature.back() == '\n' || signature.back() == '\r'))
        signature.pop_back();
    std::ifstream package(argv[3], std::ios::binary);
    if (!package) return 2;
    return verify_signature(package, read_text(argv[1]), signature) ? 0 : 1;
}
