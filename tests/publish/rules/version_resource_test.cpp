// The ProductVersion of a package's version resource, read from PE files
// made here byte by byte (for the layouts a reader must survive) and from a
// real NSIS installer (PUBLISH_VERSIONED_INSTALLER, VIAddVersionKey).

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pe_file.h"
#include "publish/rules/version_resource.h"

namespace {

using test_support::block;
using test_support::pe_with_resource;
using test_support::string_file_info;
using test_support::string_value;
using test_support::var_file_info;
using test_support::version_info;

// Feeds product_version from a string through the read callback it takes, so no test file touches
// the disk. The callback returns true even past the end: a cut file then shows itself as fewer
// bytes than were asked for, not as a failed read, and the reader has to notice the short answer.
ProductVersion read(const std::string& file) {
    return product_version([&](std::uint64_t offset, std::size_t size, std::string& bytes) {
        // substr throws when the offset lies beyond the end, so that case gives an empty string
        // instead. A read that starts inside the file and runs over its end is shortened by substr
        // itself.
        bytes = offset < file.size() ? file.substr(offset, size) : std::string();
        return true;
    });
}

TEST(ProductVersion, ReadFromTheVersionResource) {
    const std::string company = string_value(u"CompanyName", u"Acme");
    const std::string product = string_value(u"ProductVersion", u"1.4");
    // CompanyName stands before ProductVersion, so the reader has to step over one string to reach
    // the one it wants.
    const std::string english = block(u"040904b0", "", true, {company, product});
    const std::string full = version_info({string_file_info({english}), var_file_info()});
    // Two rows look alike but end differently. With the last 8 bytes of the resource gone the
    // resource is still found, but holds no usable ProductVersion; with the whole file cut at
    // 0x200 + 0x58 + 40 = 640 bytes, the resource itself counts as missing.
    const struct {
        const char* what;
        std::string file;
        ProductVersion::State state;
        // UTF-8, whatever the resource holds in UTF-16: the beta becomes ce b2, the surrogate pair
        // one four-byte character, and the lone surrogate ef bf bd, the replacement character.
        std::string text;
    } cases[] = {
        {"not a program", std::string(4096, 'x'), ProductVersion::not_a_program, ""},
        {"the empty file", "", ProductVersion::not_a_program, ""},
        {"a manifest but no version resource", pe_with_resource(resource_type_manifest, "<a/>"),
         ProductVersion::no_version_resource, ""},
        {"ProductVersion in the first string table", pe_with_resource(16, full),
         ProductVersion::found, "1.4"},
        {"VarFileInfo before StringFileInfo",
         pe_with_resource(16, version_info({var_file_info(), string_file_info({english})})),
         ProductVersion::found, "1.4"},
        {"in the second table only",
         pe_with_resource(
             16, version_info({string_file_info(
                     {block(u"040704b0", "", true, {company}),
                      block(u"040904b0", "", true, {string_value(u"ProductVersion", u"1.5")})})})),
         ProductVersion::found, "1.5"},
        {"a value length counted in bytes",
         pe_with_resource(16, version_info({string_file_info(
                                  {block(u"040904b0", "", true,
                                         {string_value(u"ProductVersion", u"2.0 beta", true)})})})),
         ProductVersion::found, "2.0 beta"},
        {"text beyond ASCII, a surrogate pair and an unpaired one",
         pe_with_resource(
             16, version_info({string_file_info(
                     {block(u"040904b0", "", true,
                            {string_value(u"ProductVersion", u"2.0-\u03b2\U0001F600\xD800")})})})),
         ProductVersion::found, "2.0-\xce\xb2\xf0\x9f\x98\x80\xef\xbf\xbd"},
        {"only the numeric version", pe_with_resource(16, version_info({var_file_info()})),
         ProductVersion::no_product_version, ""},
        {"strings without ProductVersion",
         pe_with_resource(
             16, version_info({string_file_info({block(u"040904b0", "", true, {company})})})),
         ProductVersion::no_product_version, ""},
        {"another block than VS_VERSION_INFO",
         pe_with_resource(16, block(u"SOMETHING_ELSE", "", true, {string_file_info({english})})),
         ProductVersion::no_product_version, ""},
        {"a block longer than the resource", pe_with_resource(16, full.substr(0, full.size() - 8)),
         ProductVersion::no_product_version, ""},
        {"a file cut inside the resource", pe_with_resource(16, full).substr(0, 0x200 + 0x58 + 40),
         ProductVersion::no_version_resource, ""},
    };
    for (const auto& c : cases) {
        const ProductVersion version = read(c.file);
        // State and text are both checked, so a row that finds nothing must also leave the text
        // empty.
        EXPECT_EQ(version.state, c.state) << c.what;
        EXPECT_EQ(version.text, c.text) << c.what;
    }
}

TEST(ProductVersion, OfARealNsisInstaller) {
    // VIProductVersion 1.4.0.0 and VIAddVersionKey ProductVersion "1.4 beta".
    const ProductVersion version = product_version_of_file(PUBLISH_VERSIONED_INSTALLER);
    EXPECT_EQ(version.state, ProductVersion::found);
    // The words of the string table are wanted, not the numeric 1.4.0.0.
    EXPECT_EQ(version.text, "1.4 beta");
    // The macro has to be a string literal, since ".missing" is joined to it by the compiler. A
    // file that cannot be opened reports the same state as one that is no program.
    EXPECT_EQ(product_version_of_file(PUBLISH_VERSIONED_INSTALLER ".missing").state,
              ProductVersion::not_a_program);
}

TEST(ProductVersion, PairedWithTheManifestsVersion) {
    const struct {
        const char* product;
        const char* manifest;
        VersionPairing pairing;
    } cases[] = {
        {"1.4", "1.4", VersionPairing::equal},
        {"1.4.0.0", "1.4", VersionPairing::equal_but_zeros},
        {"1.4", "1.4.0", VersionPairing::equal_but_zeros},
        {"1.4.0", "1.4.0.0", VersionPairing::equal_but_zeros},
        {"2.0", "2", VersionPairing::equal_but_zeros},
        {"1.4", "1.5", VersionPairing::mismatch},
        {"1.40", "1.4", VersionPairing::mismatch},
        {"1.4.00", "1.4", VersionPairing::mismatch},
        {"1.10.0", "1.1", VersionPairing::mismatch},
        {"1.4 ", "1.4", VersionPairing::mismatch},
        {"V1.4", "1.4", VersionPairing::mismatch},
        {"1.4-RC", "1.4-rc", VersionPairing::mismatch},
        {"", "1.4", VersionPairing::mismatch},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compare_product_version(c.product, c.manifest), c.pairing)
            << c.product << " | " << c.manifest;
    }
}

}  // namespace
