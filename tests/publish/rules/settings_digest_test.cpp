// The digest pack records of the settings it installs, and reading it back
// from a package's version resource.

#include <string>

#include <gtest/gtest.h>

#include "pe_file.h"
#include "publish/rules/settings_digest.h"
#include "publish/rules/version_resource.h"
#include "temp_dir.h"

namespace {

TEST(SettingsDigest, Sha256InLowerCaseHex) {
    // The published digests of the empty string and of "abc" pin both the algorithm and the
    // lower-case spelling.
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The length is given because a string built from the bare literal would stop at the null byte
    // and hold only "a". The next line shows that the bytes from the null on count towards the
    // digest.
    EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
    EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
}

TEST(SettingsDigest, ReadBackFromThePackage) {
    using test_support::program_with_version_strings;
    test_support::TempDir dir;
    // Two outcomes are kept apart: none is a program that was read and has no such entry, not_read
    // is a file that could not be read as a program. The digest comes back as recorded, even when
    // it is as short as "00ff", and the key is found in any letter case.
    const struct {
        const char* what;
        std::string file;
        RecordedSettings::State state;
        std::string digest;
    } cases[] = {
        {"recorded", program_with_version_strings({{u"ProductVersion", u"1.2"},
                                                   {u"UpdaterSettingsSHA256", u"00ff"}}),
         RecordedSettings::found, "00ff"},
        {"the key in another letter case",
         program_with_version_strings({{u"updatersettingssha256", u"abcd"}}),
         RecordedSettings::found, "abcd"},
        {"a version resource without it",
         program_with_version_strings({{u"ProductVersion", u"1.2"}}), RecordedSettings::none, ""},
        {"no version resource at all", test_support::as_invoker_program(4096),
         RecordedSettings::none, ""},
        {"not a program", std::string(4096, 'x'), RecordedSettings::not_read, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row writes over the same package.exe, so a result has to come from the file as it
        // is now.
        const RecordedSettings recorded = recorded_settings_of_file(dir.write("package.exe", c.file));
        EXPECT_EQ(recorded.state, c.state);
        EXPECT_EQ(recorded.digest, c.digest);
    }
    // A file that does not exist gives the same state as one that is not a program.
    EXPECT_EQ(recorded_settings_of_file(dir.file("missing.exe")).state, RecordedSettings::not_read);
    // The other strings are still read as before.
    EXPECT_EQ(product_version_of_file(dir.write("both.exe", cases[0].file)).text, "1.2");
}

}  // namespace
