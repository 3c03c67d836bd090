// Bytes as a package: the PE headers and resource directory found, the
// application manifest's execution level and the version resource's
// ProductVersion read, as check and rehearse read a package from the server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "publish/rules/pe_resources.h"
#include "publish/rules/version_resource.h"
#include "utf8_decode.h"

namespace {

// What the readers may ask for at once: a resource is refused above 1 MiB,
// the PE headers are smaller.
constexpr std::size_t largest_read = 1024 * 1024;

// A ReadAt over the input that checks every request is bounded.
ReadAt bounded_reader(const std::string& file) {
    return [&file](std::uint64_t offset, std::size_t size, std::string& bytes) {
        FUZZ_CHECK(size <= largest_read);
        bytes = offset < file.size() ? file.substr(static_cast<std::size_t>(offset), size)
                                     : std::string();
        return true;
    };
}

bool valid_utf8(const std::string& text) {
    std::vector<std::uint32_t> points;
    return utf8::decode_all(text, points);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string file(reinterpret_cast<const char*>(data), size);
    const ReadAt read_at = bounded_reader(file);

    const PeResource version = find_pe_resource(read_at, resource_type_version);
    // A resource found is never larger than a reader takes (its offset may
    // lie past the file's end: that read comes back short).
    if (version.state == PeResource::found) FUZZ_CHECK(version.size <= largest_read);
    const ProductVersion product = product_version(read_at);
    // Found only in a program with a version resource; the text is UTF-8
    // (an unpaired surrogate becomes U+FFFD), so it can go into a message.
    if (product.state == ProductVersion::found) FUZZ_CHECK(version.state == PeResource::found);
    if (product.state != ProductVersion::found) FUZZ_CHECK(product.text.empty());
    FUZZ_CHECK(valid_utf8(product.text));
    if (version.state == PeResource::not_a_program)
        FUZZ_CHECK(product.state == ProductVersion::not_a_program);

    const ExecutionLevel level = execution_level(read_at);
    if (version.state == PeResource::not_a_program)
        FUZZ_CHECK(level == ExecutionLevel::not_a_program);

    // The input as the block itself: the same reader of the strings.
    const ProductVersion in_block = product_version_in_block(file);
    FUZZ_CHECK(valid_utf8(in_block.text));

    // A version always goes with itself, and with itself and ".0" after it.
    FUZZ_CHECK(compare_product_version(product.text, product.text) == VersionPairing::equal);
    if (!product.text.empty()) {
        FUZZ_CHECK(compare_product_version(product.text + ".0", product.text) !=
                   VersionPairing::mismatch);
    }
    return 0;
}
