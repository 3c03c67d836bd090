// updater-publish check run in-process against the shared test server, in
// both builds: under Wine this is the Windows build's transfer (Schannel) and
// file handling. The native build's rows with real NSIS installers, TLS and a
// terminal are in check_test.py.

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http_test_server.h"
#include "publish/publish.h"
#include "temp_dir.h"

namespace {

namespace http = test_support::http;
using test_support::TempDir;

// Result of one run_publish call. The code starts at -1 and is overwritten by what run_publish
// returns, while out and err hold everything it wrote to the two streams.
struct Outcome {
    int code = -1;
    std::string out, err;
    // True when a single output line both starts with level and contains text. rfind(level, 0) can
    // match only at position 0, so it is a prefix test, and a level word later in the line does
    // not count. Lines are taken one at a time, so a text that spans a line break is never found.
    bool has(const char* level, const std::string& text) const {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// One row's view of what the server hands out. It is an aggregate filled by position, so {"1.1",
// "rsa2048", "", "status=404"} breaks the manifest route and leaves the package alone, while {} is
// a good release. Reordering the members would silently change the meaning of the rows below.
struct Release {
    std::string version = "1.1";
    std::string key = "rsa2048";
    std::string package_options;   // the package route's options
    std::string manifest_options;  // the manifest route's options
};

// Each test gets a fresh fixture, so dir_ and the two route names are not shared between tests.
// Inside a test the usual order is serve, then check, then a look at the request log.
class LiveCheck : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so an unavailable server gives one
    // clear failure.
    void SetUp() override { ASSERT_TRUE(http::available()); }

    // Serves the release under names of its own; returns versionUrl. The
    // names are kept for the request log.
    std::string serve(const Release& release) {
        // Each call replaces the names, so a loop that serves several releases can ask only about
        // the latest one. New names also keep the request counts of earlier rows out of later
        // ones.
        package_ = http::unique_name("package.exe");
        manifest_ = http::unique_name("version.json");
        const std::string& package = package_;
        const std::string& manifest = manifest_;
        // EXPECT is used because the ASSERT macros need a function returning void. The options are
        // appended to the size, for example "size=70000&drop_after=1000".
        EXPECT_TRUE(http::script(package, "", "size=70000&" + release.package_options));
        const std::string signature = http::sign(package, release.key);
        // The manifest carries the package's URL and signature, so it has to be built after both
        // exist.
        const nlohmann::json document = {{"version", release.version},
                                         {"fullPackageUrl", http::url(package)},
                                         {"fullPackageSignature", signature}};
        EXPECT_TRUE(http::script(manifest, document.dump(), release.manifest_options));
        return http::url(manifest);
    }

    // Writes a config around version_url and runs the check command in this process, with extra
    // appended after the config argument. Because it runs in-process, changes a test makes to the
    // environment reach the command too.
    Outcome check(const std::string& version_url, Arguments extra = {}) {
        const nlohmann::json settings = {
            {"appName", "Sample"},
            {"currentVersion", "current.json"},
            {"patchVersion", "patch.json"},
            {"tmpPatch", "tmp.exe"},
            {"patch", "patch.exe"},
            {"app", "app.exe"},
            {"versionsDir", "versions\\"},
            {"versionUrl", version_url},
            {"publicKey", http::read_text(http::keys_file("rsa2048.pub"))}};
        // The config always holds the rsa2048 public key, whatever key signed the release. That is
        // how a row with key "rsa3072" gets its signature refused.
        Arguments args{"check", "--config", dir_.write("updater.cfg", settings.dump())};
        args.insert(args.end(), extra.begin(), extra.end());
        std::ostringstream out, err;
        Outcome outcome;
        outcome.code = run_publish(args, out, err);
        outcome.out = out.str();
        outcome.err = err.str();
        return outcome;
    }

    TempDir dir_;
    std::string package_, manifest_;
};

TEST_F(LiveCheck, EachFindingAsTheUpdaterWouldMeetIt) {
    // Nothing is served under this address by the test. It is only the redirect destination that
    // the findings must quote back.
    const std::string target = http::url("elsewhere/version.json");
    const struct {
        const char* what;
        Release release;
        Arguments extra;
        int code;
        std::vector<std::pair<const char*, std::string>> lines;
    } cases[] = {
        {"a good release",
         {},
         {"--installed", "1.0"},
         exit_ok,
         {{"ok", "manifest: status 200 from http://127.0.0.1:"},
          {"ok", "version \"1.1\""},
          {"ok", "differs from the installed \"1.0\""},
          {"ok", "package: status 200, 70000 bytes in "},
          {"ok", "the signature verifies"},
          {"warning", "the package is not a Windows program"},
          {"staged", "would stage version \"1.1\""}}},
        {"the installed version",
         {},
         {"--installed", "1.1"},
         exit_failure,
         {{"note", "the updater stages nothing"}, {"refused", "nothing would be staged"}}},
        {"manifest 404",
         {"1.1", "rsa2048", "", "status=404"},
         {},
         exit_failure,
         {{"error", "manifest: status 404"}}},
        {"manifest redirect",
         {"1.1", "rsa2048", "", "status=301&location=" + target},
         {},
         exit_failure,
         {{"error", "does not follow redirects; point versionUrl at " + target}}},
        {"package redirect",
         {"1.1", "rsa2048", "status=302&location=" + target, ""},
         {},
         exit_failure,
         {{"error",
           "package: status 302: the updater does not follow redirects; point "
           "fullPackageUrl at " +
               target}}},
        {"package without a length",
         {"1.1", "rsa2048", "length=0", ""},
         {},
         exit_ok,
         {{"warning", "the server sends no length"}}},
        {"package cut short",
         {"1.1", "rsa2048", "drop_after=1000", ""},
         {},
         exit_failure,
         {{"error", "broke off after 1000 bytes of the 70000 the server announced"}}},
        {"another key",
         {"1.1", "rsa3072", "", ""},
         {},
         exit_failure,
         {{"error", "package: the updater's signature check refuses it"}}},
        {"trailing dot",
         {"1.1.", "rsa2048", "", ""},
         {"--installed", "1.1"},
         exit_failure,
         {{"error", "ends with a dot"}}},
        {"letter case",
         {"1.1-RC", "rsa2048", "", ""},
         {"--installed", "1.1-rc"},
         exit_failure,
         {{"error", "only in letter case"}}},
    };
    // Only the listed lines are looked for, in no particular order, so additional findings do not
    // fail a row. EXPECT lets the remaining rows run after a mismatch.
    for (const auto& c : cases) {
        const Outcome result = check(serve(c.release), c.extra);
        EXPECT_EQ(result.code, c.code) << c.what << "\n" << result.out << result.err;
        for (const auto& [level, text] : c.lines)
            EXPECT_TRUE(result.has(level, text)) << c.what << ": " << level << " " << text << "\n"
                                                 << result.out;
    }
}

// check explains a failure from the one transfer the updater would make, so
// the server sees each URL once, also when the answer is refused.
TEST_F(LiveCheck, FetchesEachUrlOnce) {
    // package_requests is 0 where the manifest is already refused, and 1 where the package
    // transfer itself is what fails.
    const struct {
        const char* what;
        Release release;
        std::size_t package_requests;
        const char* line;
    } cases[] = {
        {"a good release", {}, 1, "the signature verifies"},
        {"manifest redirect",
         {"1.1", "rsa2048", "", "status=301&location=" + http::url("elsewhere/version.json")},
         0,
         "does not follow redirects"},
        {"manifest 500", {"1.1", "rsa2048", "", "status=500"}, 0, "manifest: status 500"},
        {"package redirect",
         {"1.1", "rsa2048", "status=302&location=" + http::url("elsewhere/p.exe"), ""},
         1,
         "does not follow redirects"},
        {"package cut short", {"1.1", "rsa2048", "drop_after=1000", ""}, 1, "broke off after 1000"},
    };
    for (const auto& c : cases) {
        // The count checks below have no message of their own, so the trace is what names the
        // failing row.
        SCOPED_TRACE(c.what);
        const Outcome result = check(serve(c.release), {"--installed", "1.0"});
        // The expected level is derived from the options: none means "ok", any means "error". This
        // holds because every option used in this table causes a failure. A row with "length=0",
        // which gives a warning in the test above, would need a level of its own.
        EXPECT_TRUE(result.has(
            c.release.package_options.empty() && c.release.manifest_options.empty() ? "ok"
                                                                                    : "error",
            c.line))
            << result.out;
        EXPECT_EQ(http::requests(manifest_).size(), 1u);
        EXPECT_EQ(http::requests(package_).size(), c.package_requests);
    }
}

// The library reads a scheme in any letter case, and one left out as http:
// the updater fetches such a versionUrl, so check does too.
TEST_F(LiveCheck, TakesAUrlAsTheUpdatersTransferReadsIt) {
    for (const auto& spell : {+[](const std::string& url) { return "HTTP" + url.substr(4); },
                              +[](const std::string& url) { return url.substr(7); }}) {
        // Only versionUrl is respelled; the package URL inside the manifest keeps its usual form.
        const std::string url = spell(serve({}));
        const Outcome result = check(url, {"--installed", "1.0"});
        EXPECT_EQ(result.code, exit_ok) << url << "\n" << result.out << result.err;
        // The finding must repeat the URL as it was configured, not a normalised form.
        EXPECT_TRUE(result.has("ok", "manifest: status 200 from " + url)) << result.out;
    }
    // No release is served for this one, since the scheme alone must be enough for the refusal.
    const Outcome other = check("ftp://127.0.0.1/version.json");
    EXPECT_EQ(other.code, exit_failure);
    EXPECT_TRUE(other.has("error", "is not an http:// or https:// URL")) << other.out;
}

// The temporary package lives in the user's temporary folder, which the ANSI
// code page may not spell (a user name in another script).
TEST_F(LiveCheck, TemporaryFolderTheAnsiCodePageCannotSpell) {
    // u8path reads the bytes as UTF-8 on both platforms, so the folder name depends on neither the
    // source encoding nor the code page.
    const std::filesystem::path folder =
        dir_.path() /
        std::filesystem::u8path("\xe7\x94\xa8\xe6\x88\xb7 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const auto set_temporary = [](const std::filesystem::path& to) {
#ifdef _WIN32
        // The wide call keeps the name from passing through the ANSI code page. Both variables are
        // set because Windows consults TMP before TEMP.
        for (const wchar_t* name : {L"TMP", L"TEMP"}) _wputenv_s(name, to.wstring().c_str());
#else
        setenv("TMPDIR", to.c_str(), 1);
#endif
    };
    // Must be read before the switch, as the call reports whatever the environment says at that
    // moment.
    const std::filesystem::path before = std::filesystem::temp_directory_path();
    set_temporary(folder);
    const Outcome result = check(serve({}), {"--installed", "1.0"});
    // The environment belongs to the whole process, so it is restored before the expectations and
    // before later tests run.
    set_temporary(before);
    EXPECT_EQ(result.code, exit_ok) << result.out << result.err;
    EXPECT_TRUE(result.has("ok", "the signature verifies")) << result.out;
    // The folder was created empty, so anything found in it now was left by the run.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the temporary package is removed";
}

// With --json the whole of standard output must be one JSON document, since parse throws on any
// stray text and that fails the test.
TEST_F(LiveCheck, JsonForScripts) {
    const Outcome result = check(serve({}), {"--installed", "1.0", "--json"});
    ASSERT_EQ(result.code, exit_ok) << result.out << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    // The document is not const, so a missing key reads as null and fails its comparison instead
    // of being undefined behaviour.
    EXPECT_EQ(document["staged"], true);
    EXPECT_EQ(document["version"], "1.1");
    EXPECT_EQ(document["packageStatus"], 200);
    EXPECT_EQ(document["packageBytes"], 70000);
    ASSERT_TRUE(document["findings"].is_array());
    // Pins the order as well: the manifest's status is the first finding.
    EXPECT_EQ(document["findings"][0]["id"], "manifest.status");
}

}  // namespace
