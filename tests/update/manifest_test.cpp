#include "update/manifest.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "temp_dir.h"

namespace {

using test_support::TempDir;

int parse(VersionManifest& manifest, const std::string& text) {
    return parse_manifest(manifest, text.data(), text.size());
}

const std::string required = R"("version": "2.0", "fullPackageUrl": "http://h/p.exe", )"
                             R"("fullPackageSignature": "c2ln")";

TEST(ReadManifest, FailureTable) {
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"empty text", ""},
        {"whitespace", "  \n"},
        {"not JSON", "version: 2"},
        {"empty object", "{}"},
        {"empty array", "[]"},
        {"null", "null"},
        {"a string", "\"2.0\""},
        {"a non-empty array", "[" + std::string("{") + required + "}]"},
        {"version missing", R"({"fullPackageUrl": "u", "fullPackageSignature": "s"})"},
        {"url missing", R"({"version": "2", "fullPackageSignature": "s"})"},
        {"signature missing", R"({"version": "2", "fullPackageUrl": "u"})"},
        {"version a number",
         R"({"version": 2, "fullPackageUrl": "u", "fullPackageSignature": "s"})"},
        {"url null", R"({"version": "2", "fullPackageUrl": null, "fullPackageSignature": "s"})"},
        {"signature an array",
         R"({"version": "2", "fullPackageUrl": "u", "fullPackageSignature": ["s"]})"},
        {"rollStartTimestamp a string", "{" + required + R"(, "rollStartTimestamp": "1"})"},
        {"rollStartTimestamp null", "{" + required + R"(, "rollStartTimestamp": null})"},
        {"rollLength an object", "{" + required + R"(, "rollLength": {}})"},
        {"rollLength an array", "{" + required + R"(, "rollLength": [1]})"},
        {"silent 0", "{" + required + R"(, "silent": 0})"},
        {"silent 1", "{" + required + R"(, "silent": 1})"},
        {"silent a string", "{" + required + R"(, "silent": "true"})"},
        {"silent null", "{" + required + R"(, "silent": null})"},
        {"cut short", "{" + required},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VersionManifest manifest;
        EXPECT_EQ(parse(manifest, c.text), -1);
    }
}

TEST(ReadManifest, RequiredKeysOnlyKeepTheFreshDefaults) {
    VersionManifest manifest;
    ASSERT_EQ(parse(manifest, "{" + required + "}"), 0);
    EXPECT_EQ(manifest.version, "2.0");
    EXPECT_EQ(manifest.fullPackageUrl, "http://h/p.exe");
    EXPECT_EQ(manifest.fullPackageSignature, "c2ln");
    EXPECT_EQ(manifest.rollStartTimestamp, 0);
    EXPECT_EQ(manifest.rollLength, 0);
    EXPECT_TRUE(manifest.silent);
}

TEST(ReadManifest, NumericConversions) {
    const struct {
        const char* json;
        std::int32_t expected;
    } cases[] = {
        {"2.9", 2},
        {"-2.9", -2},
        {"true", 1},
        {"false", 0},
        {"4294967297", 1},
        {"-1", -1},
        {"2147483648", INT32_MIN},
        {"-4294967297", -1},
        {"1e10", 1410065408},
        {"0.5", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        VersionManifest manifest;
        ASSERT_EQ(parse(manifest, "{" + required + ", \"rollLength\": " + c.json +
                                      ", \"rollStartTimestamp\": " + c.json + "}"),
                  0);
        EXPECT_EQ(manifest.rollLength, c.expected);
        EXPECT_EQ(manifest.rollStartTimestamp, c.expected);
    }
}

TEST(ReadManifest, SilentFalseIsStoredAndAbsentSilentLeavesTheField) {
    VersionManifest manifest;
    ASSERT_EQ(parse(manifest, "{" + required + R"(, "silent": false})"), 0);
    EXPECT_FALSE(manifest.silent);
    ASSERT_EQ(parse(manifest, "{" + required + "}"), 0);
    EXPECT_FALSE(manifest.silent);
}

TEST(ReadManifest, FieldsReadBeforeAFailureKeepTheirNewValues) {
    VersionManifest manifest;
    manifest.fullPackageSignature = "old";
    EXPECT_EQ(parse(manifest, R"({"version": "3", "fullPackageUrl": "u3"})"), -1);
    EXPECT_EQ(manifest.version, "3");
    EXPECT_EQ(manifest.fullPackageUrl, "u3");
    EXPECT_EQ(manifest.fullPackageSignature, "old");

    manifest.version = "kept";
    EXPECT_EQ(parse(manifest, R"({"version": 4, "fullPackageUrl": "u4"})"), -1);
    EXPECT_EQ(manifest.version, "kept");
    EXPECT_EQ(manifest.fullPackageUrl, "u3");
}

TEST(ReadManifest, TrailingTextOtherKeysAndByteOrderMarkAreAccepted) {
    VersionManifest manifest;
    EXPECT_EQ(parse(manifest, "\xEF\xBB\xBF{" + required +
                                  R"(, "other": {"version": 5}, "x": [1]} trailing {)"),
              0);
    EXPECT_EQ(manifest.version, "2.0");
}

// version names a directory under versionsDir and part of a started path,
// so a manifest whose version could leave that directory is refused.
TEST(ReadManifest, VersionThatIsNotAPlainDirectoryNameIsRefused) {
    const char* const refused[] = {"..",     ".",     "..\\..\\evil", "a\\b", "a/b",  "/abs",
                                   "C:evil", "1.0:x", "tab\there",    "nl\n", "\x7f", "del\x01"};
    for (const char* version : refused) {
        SCOPED_TRACE(version);
        VersionManifest manifest;
        manifest.version = "before";
        nlohmann::json document = {
            {"version", version}, {"fullPackageUrl", "u"}, {"fullPackageSignature", "s"}};
        EXPECT_EQ(parse(manifest, document.dump()), -1);
        EXPECT_EQ(manifest.version, "before");
        EXPECT_FALSE(is_plain_version_name(version));
    }
    for (const char* version : {"", "1.0", "...", "1.0 beta", "v2..3", "Version 3 (x86)"}) {
        SCOPED_TRACE(version);
        VersionManifest manifest;
        nlohmann::json document = {
            {"version", version}, {"fullPackageUrl", "u"}, {"fullPackageSignature", "s"}};
        EXPECT_EQ(parse(manifest, document.dump()), 0);
        EXPECT_EQ(manifest.version, version);
    }
}

TEST(LoadManifest, ReadsAFileAndFailsForMissingOrEmptyOnes) {
    TempDir dir;
    VersionManifest manifest;
    EXPECT_EQ(load_manifest(manifest, dir.file("missing.json")), -1);
    EXPECT_EQ(load_manifest(manifest, dir.write("empty.json", "")), -1);
    ASSERT_EQ(load_manifest(manifest, dir.write("m.json", "{\r\n" + required + "\r\n}\r\n")), 0);
    EXPECT_EQ(manifest.version, "2.0");
}

TEST(ReadManifest, ReadsFromAStream) {
    std::istringstream stream("{" + required + R"(, "silent": false, "rollLength": 7})");
    VersionManifest manifest;
    ASSERT_EQ(read_manifest(manifest, stream), 0);
    EXPECT_FALSE(manifest.silent);
    EXPECT_EQ(manifest.rollLength, 7);
}

}  // namespace
