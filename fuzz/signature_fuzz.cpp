// verify_signature with a fixed RSA-2048 key over a fixed small package. The
// first input byte picks what the rest of the input stands for: the
// signature text, the package bytes, or the public key text.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "verify/signature.h"

namespace {

// Made once with: openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048;
// openssl dgst -sha256 -sign over the package; base64 -w0.
const std::string public_key = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAy+3vkalo2Vu++fxrFqpf
bNoy4f73mRdYLI4YYzlmi051G59ewOKVUbe59L1j4aWluL5hvPXTNMleiJVfWSQl
dN+KLMVoooH6ArTB3AiJFGG4vfne+SyMb7IXsrJF4WaB6M1sDz86xaHCaXvmyIjV
x6YgvQagbxxgWrsImYiLSqb8LOSirWkXVuZDM4y3oS2xuerT55GDLjPdEGhIvmZu
oRlDUCXIKaUbZIzP6XC/OD1i7V939Gu+0mM3n36iL24gek+me7ylLvlToK4saSYj
+em0GfOCuEBCEbaWjI344wcnVpS4FiEoK8t3mnQkmdvXRYjBHxpOasFT90a0r5/5
3QIDAQAB
-----END PUBLIC KEY-----
)";
const std::string package = "a small installer package\n";
const std::string signature =
    "QgGIEMMMz+L4bD7m93j8/J+cjOXJBJFKhA00aD2dl94Mv0LNM8l/4RhzzaaIxe/3qZ1L6wmvaFhmWm5D8qPsEj6sg7dJ"
    "4JvXr09mNFmpgSwP3d7WFBxV92XuyfgGdKWVKYGgsIAZdgwUZ95tqz8pOEJw7erZsG9JT+2foKe5YEmYgB/IlUfYZm7Z"
    "wTXqQHFcC2bsAeUnRE5H1SLAvFG0CV0Q7uuD6GXpHF5i6cMTOHUJPe+pECv2LP8HNxElll0szDOSw4ATYYIFpMVLax9y"
    "0KFtJZUFz/vUvKbgbKPbcrypC7pgRgOetQNBYufOcmnut867djdjXp/t65eJFhdX/g==";

enum Role : std::uint8_t { signature_text, package_bytes, key_text, role_count };

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The fixed parts must verify, or every other property is empty.
    std::istringstream stream(package);
    FUZZ_CHECK(verify_signature(stream, public_key, signature));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);

    switch (data[0] % role_count) {
        case signature_text: {
            // Only text that decodes to the one valid signature verifies,
            // and with a good key the whole package is read.
            std::istringstream stream(package);
            const bool valid = verify_signature(stream, public_key, rest);
            FUZZ_CHECK(stream.eof());
            FUZZ_CHECK(valid == (decode_base64(rest) == decode_base64(signature)));
            break;
        }
        case package_bytes: {
            // Any other package fails, whatever its length.
            std::istringstream stream(rest);
            const bool valid = verify_signature(stream, public_key, signature);
            FUZZ_CHECK(stream.eof());
            FUZZ_CHECK(valid == (rest == package));
            break;
        }
        case key_text: {
            // A key that verifies read the whole package; the key text ends
            // at its first NUL byte.
            std::istringstream stream(package);
            const bool valid = verify_signature(stream, rest, signature);
            if (valid) FUZZ_CHECK(stream.eof());
            const std::string up_to_nul = rest.substr(0, rest.find('\0'));
            std::istringstream again(package);
            FUZZ_CHECK(verify_signature(again, up_to_nul, signature) == valid);
            break;
        }
    }
    return 0;
}
