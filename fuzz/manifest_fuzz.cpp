// Bytes as a server's manifest body: parse_manifest and read_manifest.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz_check.h"
#include "update/config.h"
#include "update/manifest.h"
#include "update/read_json.h"

namespace {

bool same(const VersionManifest& a, const VersionManifest& b) {
    return a.version == b.version && a.fullPackageUrl == b.fullPackageUrl &&
           a.fullPackageSignature == b.fullPackageSignature &&
           a.rollStartTimestamp == b.rollStartTimestamp && a.rollLength == b.rollLength &&
           a.silent == b.silent;
}

// A record unlike a fresh one in every field, to see what a read changes.
VersionManifest used_record() {
    VersionManifest manifest;
    manifest.version = "old version";
    manifest.fullPackageUrl = "http://old/url";
    manifest.fullPackageSignature = "b2xk";
    manifest.rollStartTimestamp = -7;
    manifest.rollLength = 123456;
    manifest.silent = false;
    return manifest;
}

// The low 32 bits of a JSON number as a signed value, worked out apart from
// the reader: floating-point values are cut to whole numbers first, and the
// largest ones are taken apart into mantissa and exponent.
std::int32_t expected_int32(const nlohmann::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    if (value.is_number_integer())
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    const double whole = std::trunc(value.get<double>());
    if (std::fabs(whole) < 9.0e18)
        return static_cast<std::int32_t>(
            static_cast<std::uint32_t>(static_cast<std::int64_t>(whole)));
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(whole), &exponent);
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;  // at least 10 here
    std::uint32_t low = shift >= 32 ? 0u : static_cast<std::uint32_t>(mantissa << shift);
    if (whole < 0) low = 0u - low;
    return static_cast<std::int32_t>(low);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* const text = reinterpret_cast<const char*>(data);
    const std::string bytes(text, size);

    VersionManifest fresh;
    const int result = parse_manifest(fresh, text, size);
    FUZZ_CHECK(result == 0 || result == -1);

    // The stream reader is the same reader.
    VersionManifest streamed;
    std::istringstream stream(bytes);
    FUZZ_CHECK(read_manifest(streamed, stream) == result);
    FUZZ_CHECK(same(streamed, fresh));

    // The reader with a reason is the same reader; its line is one line that
    // a terminal cannot act on.
    VersionManifest explained;
    ManifestReason reason;
    FUZZ_CHECK(parse_manifest(explained, text, size, reason) == result);
    FUZZ_CHECK(same(explained, fresh));
    FUZZ_CHECK((reason.rule == ManifestRule::none) == (result == 0));
    const std::string line = describe(reason);
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
    }

    // What was in the record before does not change the outcome, and an
    // absent optional key leaves its field as it was.
    const VersionManifest before = used_record();
    VersionManifest used = before;
    FUZZ_CHECK(parse_manifest(used, text, size) == result);
    if (result != 0) return 0;

    FUZZ_CHECK(is_plain_version_name(fresh.version));
    FUZZ_CHECK(used.version == fresh.version);
    FUZZ_CHECK(used.fullPackageUrl == fresh.fullPackageUrl);
    FUZZ_CHECK(used.fullPackageSignature == fresh.fullPackageSignature);
    // Present optional keys are read alike; absent ones leave the field be.
    std::istringstream again(bytes);
    const nlohmann::json document = read_json(again);
    const VersionManifest defaults;
    if (document.contains("rollStartTimestamp"))
        FUZZ_CHECK(used.rollStartTimestamp == fresh.rollStartTimestamp &&
                   fresh.rollStartTimestamp == expected_int32(document.at("rollStartTimestamp")));
    else
        FUZZ_CHECK(used.rollStartTimestamp == before.rollStartTimestamp &&
                   fresh.rollStartTimestamp == defaults.rollStartTimestamp);
    if (document.contains("rollLength"))
        FUZZ_CHECK(used.rollLength == fresh.rollLength &&
                   fresh.rollLength == expected_int32(document.at("rollLength")));
    else
        FUZZ_CHECK(used.rollLength == before.rollLength && fresh.rollLength == defaults.rollLength);
    if (document.contains("silent"))
        FUZZ_CHECK(used.silent == fresh.silent &&
                   fresh.silent == document.at("silent").get<bool>());
    else
        FUZZ_CHECK(used.silent == before.silent && fresh.silent == defaults.silent);

    // Text after the first complete value is never read.
    const std::string longer = bytes + "]]} \"version\": 1 \xFF";
    VersionManifest trailing;
    FUZZ_CHECK(parse_manifest(trailing, longer.data(), longer.size()) == 0);
    FUZZ_CHECK(same(trailing, fresh));
    return 0;
}
