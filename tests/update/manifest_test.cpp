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

// Which rule refused, and the line that says so; the plain reader gives the
// same result for every row.
TEST(ReadManifest, ReasonTable) {
    const struct {
        const char* label;
        std::string text;
        ManifestRule rule;
        const char* key;
        const char* line;  // a part of describe()
    } cases[] = {
        {"empty text", "", ManifestRule::not_json, "", "the manifest is not valid JSON ("},
        {"whitespace", "  \n", ManifestRule::not_json, "", "not valid JSON"},
        {"not JSON", "version: 2", ManifestRule::not_json, "", "not valid JSON"},
        {"cut short", "{" + required, ManifestRule::not_json, "", "not valid JSON"},
        {"invalid UTF-8 in a string", "{\"version\": \"\xC3\"}", ManifestRule::not_json, "",
         "not valid JSON"},
        {"a number too large", "{" + required + R"(, "rollLength": 1e400})",
         ManifestRule::number_out_of_range, "", "a number too large to read ("},
        {"an array", "[" + std::string("{") + required + "}]", ManifestRule::not_an_object, "",
         "the manifest's top level is array, not an object"},
        {"null", "null", ManifestRule::not_an_object, "", "top level is null, not an object"},
        {"a string", "\"2.0\"", ManifestRule::not_an_object, "", "top level is string"},
        {"a number", "17", ManifestRule::not_an_object, "", "top level is number"},
        {"empty object", "{}", ManifestRule::empty_object, "", "the manifest is an empty object"},
        {"version missing", R"({"fullPackageUrl": "u", "fullPackageSignature": "s"})",
         ManifestRule::key_missing, "version", "the manifest has no \"version\""},
        {"url missing", R"({"version": "2", "fullPackageSignature": "s"})",
         ManifestRule::key_missing, "fullPackageUrl", "has no \"fullPackageUrl\""},
        {"signature missing", R"({"version": "2", "fullPackageUrl": "u"})",
         ManifestRule::key_missing, "fullPackageSignature", "has no \"fullPackageSignature\""},
        {"version a number",
         R"({"version": 2, "fullPackageUrl": "u", "fullPackageSignature": "s"})",
         ManifestRule::wrong_type, "version", "the manifest's \"version\" is 2, not a string"},
        {"url null", R"({"version": "2", "fullPackageUrl": null, "fullPackageSignature": "s"})",
         ManifestRule::wrong_type, "fullPackageUrl", "\"fullPackageUrl\" is null, not a string"},
        {"signature an array",
         R"({"version": "2", "fullPackageUrl": "u", "fullPackageSignature": ["s"]})",
         ManifestRule::wrong_type, "fullPackageSignature",
         "\"fullPackageSignature\" is array, not a string"},
        {"rollStartTimestamp a string", "{" + required + R"(, "rollStartTimestamp": "1"})",
         ManifestRule::wrong_type, "rollStartTimestamp",
         "\"rollStartTimestamp\" is string, not a number"},
        {"rollLength an object", "{" + required + R"(, "rollLength": {}})",
         ManifestRule::wrong_type, "rollLength", "\"rollLength\" is object, not a number"},
        {"silent 0", "{" + required + R"(, "silent": 0})", ManifestRule::wrong_type, "silent",
         "\"silent\" is 0, not true or false"},
        {"silent a string", "{" + required + R"(, "silent": "true"})", ManifestRule::wrong_type,
         "silent", "\"silent\" is string, not true or false"},
        {"version leaves versionsDir",
         R"({"version": "..\\evil", "fullPackageUrl": "u", "fullPackageSignature": "s"})",
         ManifestRule::version_not_plain, "version",
         "the manifest's version \"..\\\\evil\" is refused: a version names one directory"},
        {"version with terminal escapes",
         R"({"version": "\u001b]0;x\u0007", "fullPackageUrl": "u", "fullPackageSignature": "s"})",
         ManifestRule::version_not_plain, "version", "version \"\\x1B]0;x\\x07\" is refused"},
        {"read", "{" + required + "}", ManifestRule::none, "", "the manifest reads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VersionManifest manifest, plain;
        ManifestReason reason;
        reason.key = "left from before";
        const int result = parse_manifest(manifest, c.text.data(), c.text.size(), reason);
        EXPECT_EQ(result, c.rule == ManifestRule::none ? 0 : -1);
        EXPECT_EQ(parse(plain, c.text), result);
        EXPECT_EQ(reason.rule, c.rule);
        EXPECT_EQ(reason.key, c.key);
        const std::string line = describe(reason);
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_EQ(line.find_first_of("\x1B\x07\r\n"), std::string::npos) << line;
    }
}

TEST(LoadManifest, GivesTheReasonToo) {
    TempDir dir;
    VersionManifest manifest;
    ManifestReason reason;
    EXPECT_EQ(load_manifest(manifest, dir.file("missing.json"), reason), -1);
    EXPECT_EQ(reason.rule, ManifestRule::not_json);
    std::istringstream stream(R"({"version": "2"})");
    EXPECT_EQ(read_manifest(manifest, stream, reason), -1);
    EXPECT_EQ(reason.rule, ManifestRule::key_missing);
    EXPECT_EQ(reason.key, "fullPackageUrl");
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
