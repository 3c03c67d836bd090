// check's decisions that need no network, as values.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "publish/check/check_rules.h"
#include "publish/text/url.h"

namespace {

// True when one single finding has this level and id and a message containing text. An empty text
// is found in every message, so passing "" asks for level and id alone. Further findings in the
// list do not matter.
bool has(const std::vector<Finding>& findings, Finding::Level level, const std::string& id,
         const std::string& text) {
    for (const Finding& finding : findings) {
        if (finding.level == level && finding.id == id &&
            finding.message.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Gives one "id: message" line per finding for the failure output. Levels are left out, so a
// finding that failed only by its level looks right here.
std::string listed(const std::vector<Finding>& findings) {
    std::string text;
    for (const Finding& finding : findings) text += finding.id + ": " + finding.message + "\n";
    return text;
}

// The table pins two ways to be taken for HTML. The content type counts up to the semicolon,
// whatever its letter case or surrounding blanks, and wins even over a JSON body; "text/htmlx"
// shows that it is compared whole, not as a prefix. With another type or none, a body that opens
// with a doctype or an html tag decides, after a byte-order mark or blank space is skipped.
TEST(CheckRules, AnHtmlPageIsNamedAsOne) {
    const struct {
        const char* content_type;
        std::string body;
        bool html;
    } cases[] = {
        {"text/html", "{\"version\": \"1\"}", true},
        {"Text/HTML; charset=utf-8", "", true},
        {" text/html ;q=1", "", true},
        {"application/xhtml+xml", "", true},
        {"", "<!DOCTYPE html><html>", true},
        {"application/octet-stream", "\r\n  <html>", true},
        {"", "\xEF\xBB\xBF<html>", true},
        {"application/json", "{\"version\": \"1.4\"}", false},
        {"", "MZ\x90\x00", false},
        {"", "", false},
        {"text/htmlx", "{}", false},
        {"text/plain", "version: 1.4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_html_answer(c.content_type, c.body), c.html)
            << c.content_type << " " << c.body;
}

// Headers are joined in the order given, and an empty list yields a phrase instead of an empty
// text.
TEST(CheckRules, CacheHeadersAreNamedInOneLine) {
    EXPECT_EQ(cache_headers_text({}), "no cache headers");
    EXPECT_EQ(cache_headers_text({{"Age", "120"}, {"X-Cache", "HIT from nginx"}}),
              "Age: 120, X-Cache: HIT from nginx");
}

TEST(CheckRules, RedirectAdviceKeepsTheInstalledClientsInMind) {
    const std::string manifest =
        redirect_advice("manifest", true, 301, "http://a/v.json", "https://b/v.json");
    EXPECT_NE(manifest.find("status 301 to https://b/v.json"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("serve the manifest there with status 200"), std::string::npos);
    EXPECT_NE(manifest.find("move versionUrl only through an update that ships new settings"),
              std::string::npos);
    // The manifest's address is to move only through an update with new settings, so the "point
    // ... at" wording that the package's advice must contain below has to be absent here.
    EXPECT_EQ(manifest.find("point versionUrl"), std::string::npos) << manifest;
    const std::string package =
        redirect_advice("package", false, 302, "http://a/p.exe", "http://b/p.exe");
    EXPECT_NE(package.find("point fullPackageUrl at http://b/p.exe"), std::string::npos) << package;
}

TEST(CheckRules, VersionSpellingIsAnErrorFromEitherSide) {
    const struct {
        const char* what;
        std::string version, installed;
        // False means there is no installed version to compare with, so the server's spelling is
        // judged alone: "1.4." by itself gives version.spelling, but against an installed "1.4" it
        // gives version.trailing.
        bool has_installed;
        Finding::Level level;
        const char* id;
        const char* text;
    } cases[] = {
        {"another version", "1.4", "1.3", true, Finding::ok, "version.differs",
         "differs from the installed \"1.3\""},
        {"the installed version", "1.4", "1.4", true, Finding::note, "version.same",
         "stages nothing"},
        {"installed with a trailing blank", "1.4", "1.4 ", true, Finding::error, "version.trailing",
         "\"1.4\" and the installed \"1.4 \" differ only in a trailing dot or blank"},
        {"installed with a trailing dot", "1.4", "1.4.", true, Finding::error, "version.trailing",
         "every other start installs the package again"},
        {"the server's with a trailing dot", "1.4.", "1.4", true, Finding::error,
         "version.trailing", "differ only in a trailing dot or blank"},
        {"the server's with a trailing dot, on its own", "1.4.", "", false, Finding::error,
         "version.spelling", "ends with a dot"},
        {"trailing blank and letter case", "1.4-RC", "1.4-rc ", true, Finding::error,
         "version.trailing", "trailing dot or blank and letter case"},
        {"letter case, the server's upper", "1.4-RC", "1.4-rc", true, Finding::error,
         "version.case", "only in letter case"},
        {"letter case, the installed upper", "1.4-rc", "1.4-RC", true, Finding::error,
         "version.case", "only in letter case"},
        {"letter case beyond ASCII", "2.0-\xc3\xa9", "2.0-\xc3\x89", true, Finding::error,
         "version.case", "only in letter case"},
        {"an installed name with a trailing blank, of another version", "1.5", "1.4 ", true,
         Finding::warning, "version.installed-spelling", "ends with a blank"},
        {"a leading blank", " 1.4", "1.3", true, Finding::warning, "version.spelling",
         "begins with a blank"},
    };
    for (const auto& c : cases) {
        const std::vector<Finding> findings =
            version_findings(c.version, c.installed, c.has_installed);
        EXPECT_TRUE(has(findings, c.level, c.id, c.text)) << c.what << "\n" << listed(findings);
        // "1.4" and "1.4 " are unequal as bytes, so a plain comparison would report a good
        // version.differs beside the error. The empty text makes any such finding fail the test.
        // Warning rows are exempt, because "1.5" against "1.4 " really is another version.
        if (c.level == Finding::error) {
            EXPECT_FALSE(has(findings, Finding::ok, "version.differs", "")) << c.what << "\n"
                                                                            << listed(findings);
        }
    }
}

TEST(CheckRules, PackageVersionAgainstTheManifests) {
    const struct {
        ProductVersion product;
        const char* manifest;
        Finding::Level level;
        const char* text;
    } cases[] = {
        {{ProductVersion::found, "1.4"}, "1.4", Finding::ok, "is the manifest's version \"1.4\""},
        {{ProductVersion::found, "1.4.0.0"}, "1.4", Finding::note, "but for trailing .0 parts"},
        {{ProductVersion::found, "1.4"},
         "1.5",
         Finding::error,
         "its ProductVersion is \"1.4\", not the manifest's version \"1.5\": most likely the "
         "previous version's package"},
        {{ProductVersion::not_a_program, ""}, "1.5", Finding::note, "cannot be checked"},
        {{ProductVersion::no_version_resource, ""},
         "1.5",
         Finding::note,
         "has no version resource"},
        {{ProductVersion::no_product_version, ""},
         "1.5",
         Finding::note,
         "without a ProductVersion string"},
    };
    for (const auto& c : cases) {
        const Finding finding = package_version_finding(c.product, c.manifest);
        EXPECT_EQ(finding.level, c.level) << finding.message;
        EXPECT_EQ(finding.id, "package.version");
        EXPECT_NE(finding.message.find(c.text), std::string::npos) << finding.message;
    }
}

// The returned text is the reason to refuse, empty when the package is accepted. The last argument
// is an output that carries a remark on an accepted package, such as "1.5.0" for a manifest that
// says "1.5".
TEST(CheckRules, ManifestRefusesAnotherVersionsPackage) {
    std::string note;
    EXPECT_EQ(manifest_version_refusal({ProductVersion::found, "1.5"}, "1.5", "s.exe", note), "");
    EXPECT_EQ(note, "");
    EXPECT_EQ(manifest_version_refusal({ProductVersion::found, "1.5.0"}, "1.5", "s.exe", note), "");
    EXPECT_NE(note.find("but for trailing .0 parts"), std::string::npos) << note;
    // note still holds the remark of the call above, so finding it empty afterwards shows that the
    // function clears an old remark when it has none of its own. A missing version resource is no
    // ground for refusal.
    EXPECT_EQ(manifest_version_refusal({ProductVersion::no_version_resource, ""}, "1.5", "s", note),
              "");
    EXPECT_EQ(note, "");
    const std::string refusal =
        manifest_version_refusal({ProductVersion::found, "1.4"}, "1.5", "1.4-setup.exe", note);
    EXPECT_NE(refusal.find("1.4-setup.exe says it is version \"1.4\""), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("install it again on every start"), std::string::npos) << refusal;
}

// The name is the last path segment without query and fragment, its percent escapes decoded to raw
// bytes: %20 becomes a blank, and %E7%94%A8 the three UTF-8 bytes of one character.
TEST(CheckRules, LocalReleaseFileNames) {
    EXPECT_EQ(url::file_name_decoded("https://u.example/demo/version.json"), "version.json");
    EXPECT_EQ(url::file_name_decoded("https://u.example/demo/Demo%20Setup%201.4.exe?x=1#y"),
              "Demo Setup 1.4.exe");
    EXPECT_EQ(url::file_name_decoded("https://u.example/d/%E7%94%A8.exe"), "\xe7\x94\xa8.exe");
}

// check never keeps more of a live package than the published one (and a
// byte to see it is larger) or, without one, than the updater's reserve
// leaves on the temporary folder's volume.
TEST(CheckRules, BoundsTheTemporaryPackage) {
    constexpr std::int64_t mib = 1 << 20;
    const struct {
        const char* what;
        // In local_size, -1 means that there is no published package, unlike 0, an empty one,
        // which still allows one byte. In free_bytes, -1 means that the free space is unknown.
        std::int64_t local_size, free_bytes;
        std::uint64_t volume_bytes;
        // Here -1 is no bound and 0 is keep nothing, so the subtraction has to stop at 0: with 1
        // MiB free and a reserve of 3355440 bytes the plain difference would be negative.
        std::int64_t bound;
    } cases[] = {
        {"the published package's size", 70000, 10 * mib, 64 * mib, 70001},
        {"an empty published package", 0, 10 * mib, 64 * mib, 1},
        {"a small volume keeps 5 %", -1, 10 * mib, 64 * mib, 10 * mib - 64 * mib / 100 * 5},
        {"a large one 256 MiB", -1, 1024 * mib, std::uint64_t{1} << 40, 768 * mib},
        {"a nearly full volume nothing", -1, mib, 64 * mib, 0},
        {"free space unknown: no bound", -1, -1, 0, -1},
    };
    // The reserve is the smaller of 5 % of the volume and 256 MiB. For 64 MiB, dividing by 100
    // first and then multiplying by 5 gives 3355440 bytes, so 10 MiB free leaves 7130320;
    // multiplying first would give 3355443 and miss the expected value. On a volume of 2^40 bytes
    // 5 % is far above 256 MiB, so 1024 MiB free leaves 768.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(package_file_bound(c.local_size, c.free_bytes, c.volume_bytes), c.bound);
    }
}

TEST(CheckRules, ComparesLiveBytesWithLocalOnes) {
    EXPECT_TRUE(compare_bytes("abc", "abc").same);
    const Sameness changed = compare_bytes("abXd", "abcd");
    EXPECT_FALSE(changed.same);
    // The offset counts from 0: the X is the third byte.
    EXPECT_EQ(changed.first_difference, 2);
    const Sameness shorter = compare_bytes("ab", "abcd");
    EXPECT_FALSE(shorter.same);
    // When one side is the beginning of the other, no byte differs, so the offset is the length of
    // the shorter one. The two sizes tell this case from a changed byte, which gives the same 2
    // above.
    EXPECT_EQ(shorter.first_difference, 2);
    EXPECT_EQ(shorter.live_size, 2);
    EXPECT_EQ(shorter.local_size, 4);
}

// Whether the live package installs the settings a rotation is meant to ship.
TEST(CheckRules, TheLivePackageInstallsTheNewSettingsOrSaysWhichItDoes) {
    // mine plays the digest of next.cfg. Both have 64 characters, the length of a SHA-256 in hex,
    // which is also where a longer record is cut: 5000 characters appear as 64 and "...".
    const std::string mine(64, 'a'), other(64, 'b');
    const struct {
        const char* what;
        RecordedSettings recorded;
        Finding::Level level;
        std::vector<std::string> texts;
    } cases[] = {
        {"the same digest",
         {RecordedSettings::found, mine},
         Finding::ok,
         {"the live package installs these settings, byte for byte next.cfg (SHA-256 " + mine}},
        {"another digest: a typo in the packed settings",
         {RecordedSettings::found, other},
         Finding::error,
         {"installs other settings than next.cfg (it records SHA-256 " + other +
              ", the file's is " + mine,
          "installed clients would get those", "--settings next.cfg"}},
        {"the same digest in capitals is not pack's record",
         {RecordedSettings::found, std::string(64, 'A')},
         Finding::error,
         {"installs other settings"}},
        {"a hostile record is cut to a digest's length",
         {RecordedSettings::found, std::string(5000, 'c')},
         Finding::error,
         {"records SHA-256 " + std::string(64, 'c') + "..., the file's"}},
        {"no record: an update packed without --settings",
         {RecordedSettings::none, ""},
         Finding::error,
         {"the live package installs no new settings",
          "clients that install it keep their old settings and the key rotation does not "
          "happen"}},
        {"the package was not read", {RecordedSettings::not_read, ""}, Finding::note,
         {"could not be read"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only a record equal to mine, letter case included, is ok. A different record and no
        // record are both errors, because either way clients do not get next.cfg. A package that
        // was not read is just a note, as it tells nothing about its settings.
        const Finding finding = installed_settings_finding(c.recorded, mine, "next.cfg");
        EXPECT_EQ(finding.level, c.level) << finding.message;
        EXPECT_EQ(finding.id, "next.installed");
        for (const std::string& text : c.texts)
            EXPECT_NE(finding.message.find(text), std::string::npos) << finding.message;
        EXPECT_EQ(finding.message.find('\n'), std::string::npos);
    }
    // A digest that could not be made matches nothing, not an empty record.
    EXPECT_EQ(installed_settings_finding({RecordedSettings::found, ""}, "", "next.cfg").level,
              Finding::error);
}

}  // namespace
