// Bytes as a Windows program whose signature pack, verify and check read:
// the first byte picks the reader (even: a whole PE file, odd: the PKCS#7
// SignedData of a certificate entry), the rest is its input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "publish/rules/authenticode.h"

namespace {

bool same(const Authenticode& a, const Authenticode& b) {
    return a.state == b.state && a.reason == b.reason && a.signer.subject == b.signer.subject &&
           a.signer.issuer == b.signer.issuer && a.signer.not_after == b.signer.not_after &&
           a.signer.time_stamped == b.signer.time_stamped &&
           a.signer.time_stamp == b.signer.time_stamp;
}

void check_facts(const Authenticode& found) {
    // A reason exactly when the signature could not be read.
    FUZZ_CHECK((found.state == Authenticode::unreadable) == !found.reason.empty());
    if (found.state != Authenticode::signed_file) {
        FUZZ_CHECK(found.signer.subject.empty() && !found.signer.time_stamped);
    }
    if (!found.signer.time_stamped) FUZZ_CHECK(found.signer.time_stamp == 0);
    FUZZ_CHECK(!signer_text(found).empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) != 0) {
        check_facts(authenticode_of_pkcs7(input));
        return 0;
    }
    const Authenticode found = authenticode_of_bytes(input);
    check_facts(found);
    // A reader that delivers the file in pieces sees the same; a limit of the
    // input's own size changes no verdict, since no table that fits is larger
    // (a table that claims more is unreadable either way, for another reason).
    const ReadAt piecewise = [input](std::uint64_t offset, std::size_t wanted, std::string& bytes) {
        bytes.clear();
        while (wanted > 0 && offset < input.size()) {
            const std::size_t piece = wanted < 7 ? wanted : 7;
            bytes += input.substr(static_cast<std::size_t>(offset), piece);
            offset += piece;
            wanted -= piece;
        }
        return true;
    };
    FUZZ_CHECK(same(read_authenticode(piecewise), found));
    AuthenticodeLimits limits;
    limits.max_table_bytes = static_cast<std::uint32_t>(input.size());
    const Authenticode limited = authenticode_of_bytes(input, limits);
    FUZZ_CHECK(limited.state == found.state);
    if (found.state != Authenticode::unreadable) FUZZ_CHECK(same(limited, found));
    return 0;
}
