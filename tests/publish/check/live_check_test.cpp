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
#include "pe_file.h"
#include "publish/cli/publish.h"
#include "publish/rules/settings_digest.h"
#include "publish_run.h"
#include "settings_file.h"
#include "temp_dir.h"

namespace {

namespace http = test_support::http;
using test_support::TempDir;

// A finished run together with a search over its printed lines. It declares no constructor, so it
// stays an aggregate and check can build it straight from the PublishOutcome that run returns.
struct Outcome : test_support::PublishOutcome {
    // Level and text must meet on one line: rfind with position 0 accepts level only as the line's
    // prefix, while text may stand anywhere in it. A text printed under another level does not
    // count, and err is not searched.
    bool has(const char* level, const std::string& text) const {
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(level, 0) == 0 && line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

// What serve puts on the server. The rows below fill it by position, so the order of the fields
// matters: {"1.1", "rsa2048", "", "status=404"} leaves the package alone and makes the manifest
// answer 404. Empty braces give a release that passes.
struct Release {
    std::string version = "1.1";
    // The key pair that signs the package. check writes settings with the rsa2048 public key, so a
    // release with "rsa3072" here carries a signature those settings do not verify.
    std::string key = "rsa2048";
    std::string package_options;     // the package route's options
    std::string manifest_options;    // the manifest route's options
    std::string package_body = "";   // instead of a 70000-byte asInvoker program
    std::string manifest_body = "";  // instead of the manifest
};

// A real NSIS installer whose ProductVersion is "1.4 beta".
std::string versioned_installer() {
    return http::read_text(http::build_path(PUBLISH_VERSIONED_INSTALLER));
}

// The same installer signed (Authenticode), for a release without warnings.
std::string signed_versioned_installer() {
#ifdef PUBLISH_SIGNED_VERSIONED_INSTALLER
    return http::read_text(http::build_path(PUBLISH_SIGNED_VERSIONED_INSTALLER));
#else
    return versioned_installer();
#endif
}

// Each test gets a fresh fixture, but the server is shared by all of them. A test calls serve to
// script a release and gets its versionUrl, then hands that to check, which writes settings for it
// and runs the command in this process.
class LiveCheck : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a server that is not there
    // shows as one failure instead of a row of failed transfers.
    void SetUp() override { ASSERT_TRUE(http::available()); }

    // Serves the release under names of its own; returns versionUrl. The
    // names are kept for the request log.
    std::string serve(const Release& release) {
        // Unique names keep one release's routes and request counts apart from those of every
        // other release on the shared server.
        package_ = http::unique_name("package.exe");
        manifest_ = http::unique_name("version.json");
        const std::string& package = package_;
        const std::string& manifest = manifest_;
        // The package has to be scripted before it is signed: sign is given the route's name and
        // not the bytes. The other places that sign a package keep the same order.
        EXPECT_TRUE(http::script(package,
                                 release.package_body.empty()
                                     ? test_support::as_invoker_program(70000)
                                     : release.package_body,
                                 release.package_options));
        const std::string signature = http::sign(package, release.key);
        // The version comes from the row, whatever the package body is. That is how a row pairs a
        // manifest for "1.5" with an installer whose ProductVersion is "1.4 beta".
        const nlohmann::json document = {{"version", release.version},
                                         {"fullPackageUrl", http::url(package)},
                                         {"fullPackageSignature", signature}};
        // A manifest_body replaces the whole document, so its version, URL and signature then
        // reach nobody. Empty means the document built above.
        EXPECT_TRUE(http::script(
            manifest, release.manifest_body.empty() ? document.dump() : release.manifest_body,
            release.manifest_options));
        return http::url(manifest);
    }

    // A settings file for versionUrl and the public key of a key pair of the
    // keys directory (rsa2048, rsa3072).
    std::string settings_file(const std::string& version_url, const std::string& key = "rsa2048") {
        const std::string settings = test_support::settings_document(
            {{"versionUrl", version_url},
             {"publicKey", http::read_text(http::keys_file(key + ".pub"))}});
        // The unique name lets several settings files lie side by side in one test, as the key
        // rotation tests need. The result is the path that goes to --config or --next-config.
        return dir_.write(http::unique_name("updater.cfg"), settings);
    }

    // Runs check with new settings for version_url, always with the rsa2048 public key. Options in
    // extra follow --config; a test of another key either signs the release with it or passes a
    // second settings file through --next-config.
    Outcome check(const std::string& version_url, Arguments extra = {}) {
        Arguments args{"check", "--config", settings_file(version_url)};
        args.insert(args.end(), extra.begin(), extra.end());
        return Outcome{test_support::run(args)};
    }

    TempDir dir_;
    // The routes of the latest serve only. A test that serves a second release and still needs the
    // first must copy these names before the second call.
    std::string package_, manifest_;
};

// Each row is a release of its own with the exit code and some of the lines it must give. Lines
// are tested for presence, in no order, and further output is allowed, so a row names only the
// findings it is about.
TEST_F(LiveCheck, EachFindingAsTheUpdaterWouldMeetIt) {
    // Nothing is scripted under this name. The redirect rows need it only as text, since the
    // target has to appear in the finding and is not to be fetched.
    const std::string target = http::url("elsewhere/version.json");
    const struct {
        const char* what;
        Release release;
        Arguments extra;
        int code;
        // Pairs of a level and a part of the line's text. One cause may need several: the manifest
        // redirect row wants both the status and the advice on where to serve the manifest. The
        // row with "1.1-rc" against "1.1-RC." wants both differences, dot and letter case, named
        // in a single line.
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
          {"note",
           "package: the package has no version resource, so whether it is the "
           "manifest's version \"1.1\" cannot be checked"},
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
         {{"error",
           "manifest: status 301 to " + target + ": the updater does not follow redirects"},
          {"error",
           "serve the manifest there with status 200; move versionUrl only through an "
           "update that ships new settings"}}},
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
        {"the installed version with a trailing blank",
         {},
         {"--installed", "1.1 "},
         exit_failure,
         {{"error", "\"1.1\" and the installed \"1.1 \" differ only in a trailing dot or blank"}}},
        {"the installed version with a trailing dot and another case",
         {"1.1-rc", "rsa2048", "", ""},
         {"--installed", "1.1-RC."},
         exit_failure,
         {{"error", "differ only in a trailing dot or blank and letter case"}}},
        {"an HTML page as the manifest",
         {"1.1", "rsa2048", "", "", "", "<!DOCTYPE html><html><body>Welcome</body></html>"},
         {},
         exit_failure,
         {{"error", "manifest: the server answers " + http::url("") + ""},
          {"error", "with an HTML page, not a manifest"}}},
        {"an HTML page by its Content-Type",
         {"1.1", "rsa2048", "", "header=Content-Type:text/html;%20charset=utf-8", "", "Not Found"},
         {},
         exit_failure,
         {{"error", "with an HTML page (Content-Type: text/html; charset=utf-8), not a manifest"}}},
        {"an HTML page as the package",
         {"1.1", "rsa3072", "", "", "<html><head><title>404</title></head></html>", ""},
         {},
         exit_failure,
         {{"error", "package: the server answers"},
          {"error", "with an HTML page, not the package"}}},
        {"the previous version's package",
         {"1.5", "rsa2048", "", "", versioned_installer(), ""},
         {},
         exit_failure,
         {{"error",
           "package: its ProductVersion is \"1.4 beta\", not the manifest's version \"1.5\": "
           "most likely the previous version's package"}}},
        {"the package of the manifest's version",
         {"1.4 beta", "rsa2048", "", "", versioned_installer(), ""},
         {},
         exit_ok,
         {{"ok", "package: its ProductVersion is the manifest's version \"1.4 beta\""}}},
    };
    // The expectations are not fatal, so one failing row does not hide the ones after it. Each
    // message carries the row's name for that reason.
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
    const struct {
        const char* what;
        Release release;
        // How often the package URL may be asked for. It is 0 when the manifest is refused,
        // because no package is then due, and 1 once the package is requested, even if the answer
        // is a redirect or breaks off: no retry and no second probe.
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
        SCOPED_TRACE(c.what);
        const Outcome result = check(serve(c.release), {"--installed", "1.0"});
        // The expected level is derived from the row: without options for either route the release
        // is good and the line is an "ok", otherwise an "error". A new row that fails through its
        // key or a body alone would need this condition extended.
        EXPECT_TRUE(result.has(
            c.release.package_options.empty() && c.release.manifest_options.empty() ? "ok"
                                                                                    : "error",
            c.line))
            << result.out;
        // The log is read under the names the serve call just above set, so the counts belong to
        // this row alone.
        EXPECT_EQ(http::requests(manifest_).size(), 1u);
        EXPECT_EQ(http::requests(package_).size(), c.package_requests);
    }
}

// The library reads a scheme in any letter case, and one left out as http:
// the updater fetches such a versionUrl, so check does too.
TEST_F(LiveCheck, TakesAUrlAsTheUpdatersTransferReadsIt) {
    for (const auto& spell : {+[](const std::string& url) { return "HTTP" + url.substr(4); },
                              +[](const std::string& url) { return url.substr(7); }}) {
        const std::string url = spell(serve({}));
        const Outcome result = check(url, {"--installed", "1.0"});
        EXPECT_EQ(result.code, exit_ok) << url << "\n" << result.out << result.err;
        // The finding must show the URL as the settings spell it, not a normalized form.
        EXPECT_TRUE(result.has("ok", "manifest: status 200 from " + url)) << result.out;
    }
    // The scheme alone decides here, so no release is served for it.
    const Outcome other = check("ftp://127.0.0.1/version.json");
    EXPECT_EQ(other.code, exit_failure);
    EXPECT_TRUE(other.has("error", "is not an http:// or https:// URL")) << other.out;
}

// The temporary package lives in the user's temporary folder, which the ANSI
// code page may not spell (a user name in another script).
TEST_F(LiveCheck, TemporaryFolderTheAnsiCodePageCannotSpell) {
    // The name is given as UTF-8 bytes, so it does not depend on the encoding of this source file,
    // and u8path turns it into the platform's native path form.
    const std::filesystem::path folder =
        dir_.path() /
        std::filesystem::u8path("\xe7\x94\xa8\xe6\x88\xb7 \xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    // Points the process's temporary folder elsewhere. The command runs in this process, so
    // changing the environment here is enough for it to see the new folder.
    const auto set_temporary = [](const std::filesystem::path& to) {
#ifdef _WIN32
        // The wide call is needed because the narrow one would pass the name through the ANSI code
        // page, which may have no characters for it. Windows looks at TMP before TEMP; both are
        // set so that they agree.
        for (const wchar_t* name : {L"TMP", L"TEMP"}) _wputenv_s(name, to.wstring().c_str());
#else
        setenv("TMPDIR", to.c_str(), 1);
#endif
    };
    // Read before the change, since afterwards the same call would give the test folder.
    const std::filesystem::path before = std::filesystem::temp_directory_path();
    set_temporary(folder);
    const Outcome result = check(serve({}), {"--installed", "1.0"});
    // Restored before the expectations, because the environment outlives this test and later ones
    // in the process would otherwise use a folder that belongs to this fixture.
    set_temporary(before);
    EXPECT_EQ(result.code, exit_ok) << result.out << result.err;
    EXPECT_TRUE(result.has("ok", "the signature verifies")) << result.out;
    // The settings file is written to dir_ itself and not to this subfolder, so whatever is left
    // in here would come from the check.
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the temporary package is removed";
}

TEST_F(LiveCheck, JsonForScripts) {
    const Outcome result = check(serve({}), {"--installed", "1.0", "--json"});
    // Fatal, because the output of a failed run need not be the document the lines below read.
    // Parsing all of out also shows that --json prints nothing around the document.
    ASSERT_EQ(result.code, exit_ok) << result.out << result.err;
    const nlohmann::json document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document["staged"], true);
    EXPECT_EQ(document["version"], "1.1");
    EXPECT_EQ(document["packageStatus"], 200);
    EXPECT_EQ(document["packageBytes"], 70000);
    ASSERT_TRUE(document["findings"].is_array());
    // Here the order counts, unlike in the text rows: the manifest's status is the first finding.
    EXPECT_EQ(document["findings"][0]["id"], "manifest.status");
}

// A route name with its %20 as the blank a server's file has.
std::string percent_decoded_name(std::string name) {
    // Each pass shortens one "%20" to a blank and searches again from the start, until none is
    // found: "Demo%20Setup.exe" becomes "Demo Setup.exe". Other escapes stay as they are.
    for (std::size_t at; (at = name.find("%20")) != std::string::npos;) name.replace(at, 3, " ");
    return name;
}

// One release goes through stages on the same two routes: stale manifest, fresh manifest, changed
// package, and a folder that does not exist. Scripting a route again replaces its answer, so every
// stage builds on the one before and their order matters.
TEST_F(LiveCheck, ReleaseFolderAgainstTheLiveOne) {
    const std::string package = http::unique_name("Demo%20Setup.exe");
    const std::string program = test_support::as_invoker_program(70000);
    ASSERT_TRUE(http::script(package, program));
    // Taken once, over the original program. Both manifests carry it, and it is not renewed when
    // the package changes later.
    const std::string signature = http::sign(package);
    // Only the version varies, so the 1.3 and 1.4 manifests name the same package and signature,
    // and a difference between live and published manifest comes from the version alone.
    const auto manifest_of = [&](const std::string& version) {
        return nlohmann::json{{"version", version},
                              {"fullPackageUrl", http::url(package)},
                              {"fullPackageSignature", signature}}
            .dump();
    };
    const std::string folder = dir_.file("release");
    std::filesystem::create_directory(std::filesystem::u8path(folder));
    // What the publisher uploaded: version 1.4, and the package under its
    // file name as a server decodes it (%20 a blank).
    const std::string manifest = http::unique_name("version.json");
    TempDir& dir = dir_;
    dir.write("release/" + manifest, manifest_of("1.4"));
    const std::string package_file = percent_decoded_name(package);
    dir.write("release/" + package_file, program);

    // A cache in front still answers with 1.3, and says so in its headers.
    ASSERT_TRUE(http::script(manifest, manifest_of("1.3"),
                             "header=Age:%20120&header=X-Cache:%20HIT&header=Cache-Control:%20"
                             "max-age=600"));
    // The live 1.3 release is sound in itself; the comparison with the folder is what makes the
    // run fail. The package is still expected to match, which shows that the two files are
    // compared separately.
    const Outcome stale = check(http::url(manifest), {"--release", folder});
    EXPECT_EQ(stale.code, exit_failure) << stale.out << stale.err;
    EXPECT_TRUE(stale.has("ok", "version \"1.3\"")) << stale.out;
    EXPECT_TRUE(stale.has("error", "release: the live manifest is not " + folder + "/" + manifest))
        << stale.out;
    EXPECT_TRUE(stale.has("error",
                          "the answer came with Age: 120, X-Cache: HIT, "
                          "Cache-Control: max-age=600"))
        << stale.out;
    EXPECT_TRUE(stale.has("ok", "release: the live package is byte for byte"));
    EXPECT_TRUE(stale.has("note",
                          "release: the live manifest is version \"1.3\", the one you published "
                          "\"1.4\": if its upload is not finished"))
        << stale.out;

    // Purged: the live release is the published one.
    ASSERT_TRUE(http::script(manifest, manifest_of("1.4")));
    // The folder is given with a trailing slash this time, and the finding must still show a
    // single slash between folder and file name.
    const Outcome fresh = check(http::url(manifest), {"--release", folder + "/"});
    EXPECT_EQ(fresh.code, exit_ok) << fresh.out << fresh.err;
    EXPECT_TRUE(
        fresh.has("ok", "release: the live manifest is byte for byte " + folder + "/" + manifest))
        << fresh.out;

    // The package changed on the server after it was published.
    std::string changed_program = program;
    // Changes the content but not the length, so only a comparison of the bytes can find it.
    // Offsets count from 0: in 70000 bytes the last one is byte 69999, as the finding has to say.
    changed_program.back() = 'x';
    ASSERT_TRUE(http::script(package, changed_program, "header=ETag:%20\"v2\""));
    const Outcome changed = check(http::url(manifest), {"--release", folder});
    EXPECT_EQ(changed.code, exit_failure);
    EXPECT_TRUE(changed.has("error", "release: the live package is not " + folder + "/" +
                                         package_file +
                                         " (70000 bytes live, 70000 bytes here, the first "
                                         "difference at byte 69999)"))
        << changed.out;
    EXPECT_TRUE(changed.has("error", "the answer came with ETag: \"v2\"")) << changed.out;

    // The server still has the changed package, so the exit code would be a failure for that
    // reason too. The line about the unreadable release is what this stage rests on.
    const Outcome missing = check(http::url(manifest), {"--release", dir_.file("nowhere")});
    EXPECT_EQ(missing.code, exit_failure);
    EXPECT_TRUE(missing.has("error", "release: cannot read ")) << missing.out;
}

// The old release's package as pack --settings makes it: it records the
// SHA-256 of the settings it installs in its version resource.
std::string package_installing(const std::string& settings_path) {
    // Version resource strings are UTF-16. The hex digest is plain ASCII, so widening it character
    // by character gives the same text.
    std::u16string digest;
    for (const char c : sha256_hex(http::read_text(settings_path))) digest += char16_t(c);
    return test_support::program_with_version_strings(
        {{u"ProductVersion", u"1.1"}, {u"UpdaterSettingsSHA256", digest}});
}

// A key rotation: the release at the old URL verifies with the old key and
// installs the new settings, the new settings' URL serves a release signed
// with the new key.
TEST_F(LiveCheck, NextSettingsOfAKeyRotation) {
    // The default Release signs with the key that check's settings hold, so this part of the
    // rotation has to verify in every row below.
    const std::string old_url = serve({});  // signed with rsa2048, the old key
    // Copied because the later serve calls, including one inside the table of rows, overwrite the
    // members.
    const std::string old_package = package_, old_manifest = manifest_;
    // The old release's package, installing these settings or (empty) none.
    const auto old_release_installs = [&](const std::string& settings_path) {
        // Replaces the old release's package in place, so old_url stays the same for all rows. An
        // empty path gives a program with no version resource and so no record of settings. The
        // ASSERTs are fatal only to this lambda; the caller goes on.
        ASSERT_TRUE(http::script(old_package, settings_path.empty()
                                                  ? test_support::as_invoker_program(70000)
                                                  : package_installing(settings_path)));
        // New package bytes need a new signature, so the manifest is written again each time the
        // package is.
        ASSERT_TRUE(http::script(old_manifest, nlohmann::json{{"version", "1.1"},
                                                              {"fullPackageUrl", http::url(old_package)},
                                                              {"fullPackageSignature",
                                                               http::sign(old_package)}}
                                                   .dump()));
    };
    Release rotated;
    rotated.key = "rsa3072";
    const std::string new_url = serve(rotated);
    const std::string next = settings_file(new_url, "rsa3072");
    // Swaps the last five characters, ".json", for ".jsn". Nothing is scripted under that name, so
    // the server answers 404. The key is right, which leaves the URL as the only mistake.
    const std::string typo = settings_file(new_url.substr(0, new_url.size() - 5) + ".jsn", "rsa3072");
    // The old release is a single pair of routes, so a row cannot carry its package ready-made. It
    // says which settings the package records, and the loop builds it just before the check.
    enum class Installs { the_given, the_typo, none };
    // The whole table is built before the first check, so its settings files and its extra release
    // exist by then. In the row with a release the new key does not verify, serve({}) signs with
    // rsa2048 while the settings name rsa3072.
    const struct {
        const char* what;
        std::string next;
        Installs installs;  // what the old release's package installs
        int code;
        std::vector<std::pair<const char*, std::string>> lines;
    } cases[] = {
        {"a rotation release signed with the new key at a new URL",
         next,
         Installs::the_given,
         exit_ok,
         {{"ok", "new settings: the live package installs these settings, byte for byte " + next},
          {"ok", "new settings: manifest: status 200 from " + new_url},
          {"ok", "new settings: package: the signature verifies"},
          {"staged", "would stage version \"1.1\""}}},
        {"a typo in the new URL",
         typo,
         Installs::the_given,
         exit_failure,
         {{"error", "new settings: manifest: status 404 from "},
          {"refused", "but its key rotation would fail the clients that install it"}}},
        {"a release that installs other settings than the ones given",
         next,
         Installs::the_typo,
         exit_failure,
         {{"error", "new settings: the live package installs other settings than " + next},
          {"ok", "new settings: package: the signature verifies"},
          {"refused", "but its key rotation would fail the clients that install it"}}},
        {"a release that installs no new settings",
         next,
         Installs::none,
         exit_failure,
         {{"error", "new settings: the live package installs no new settings"}}},
        {"the new URL serves a release the new key does not verify",
         settings_file(serve({}), "rsa3072"),
         Installs::the_given,
         exit_failure,
         {{"error", "new settings: package: the updater's signature check refuses it"}}},
        {"the same URL",
         settings_file(old_url, "rsa3072"),
         Installs::the_given,
         exit_ok,
         {{"warning", "new settings: versionUrl is the old settings' " + old_url +
                          ": the first release there signed with the new key strands every "
                          "client still on the old settings"}}},
        {"new settings the updater would not load",
         dir_.write("broken.cfg", "{\"appName\": 1}"),
         Installs::the_given,
         exit_failure,
         {{"error", "new settings: the updater would not load"}}},
        {"a package given for the settings it installs",
         dir_.write("rotation-setup.exe", test_support::as_invoker_program(4096)),
         Installs::the_given,
         exit_failure,
         {{"error",
           "rotation-setup.exe is a program, not a settings file: give --next-config "
           "the updater.cfg you packed with --settings"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With the_given, the digest is taken from the very file passed as --next-config, even if
        // that file is broken or a program, so the record matches and another finding must cause
        // the failure. With the_typo, the record is of a different file than the one given.
        old_release_installs(c.installs == Installs::the_given  ? c.next
                             : c.installs == Installs::the_typo ? typo
                                                                : "");
        const Outcome result = check(old_url, {"--next-config", c.next});
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        for (const auto& [level, text] : c.lines)
            EXPECT_TRUE(result.has(level, text)) << level << " " << text << "\n" << result.out;
        // Expected in every row, also the failing ones: a problem with the new settings must not
        // change how the old release is judged, and the new key must not be used for it.
        EXPECT_TRUE(result.has("ok",
                               "package: the signature verifies against the settings' "
                               "publicKey"))
            << "the old release is checked with the old key\n"
            << result.out;
    }
    // The same URL fails a strict check.
    const std::string same = settings_file(old_url, "rsa3072");
    // The last row left a package that records another file, so it is built again for these
    // settings.
    old_release_installs(same);
    const Outcome strict = check(old_url, {"--next-config", same, "--strict"});
    EXPECT_EQ(strict.code, exit_failure) << strict.out;
}

// The rotation release as pack builds it with Debian's makensis: the
// settings it installs are the ones packed, byte for byte, and a typo in them
// is caught although check is given the correct file.
TEST_F(LiveCheck, NextSettingsAgainstAPackedRelease) {
#ifdef _WIN32
    GTEST_SKIP() << "pack runs Debian's makensis, a Linux program the Windows build cannot start "
                    "under Wine; the native build runs this with real packages, and "
                    "SettingsDigest.ReadBackFromThePackage and NextSettingsOfAKeyRotation read "
                    "the record in both builds";
#else
    Release rotated;
    rotated.key = "rsa3072";
    const std::string new_url = serve(rotated);
    const std::string next = settings_file(new_url, "rsa3072");
    // The same swap of ".json" for ".jsn" as in NextSettingsOfAKeyRotation.
    const std::string typo =
        settings_file(new_url.substr(0, new_url.size() - 5) + ".jsn", "rsa3072");
    // Serves pack as its --config. The checks below do not use it: check writes its own settings
    // for the release it is given.
    const std::string old = settings_file("https://example.test/version.json");
    std::filesystem::create_directory(std::filesystem::u8path(dir_.file("app")));
    dir_.write("app/app.exe", test_support::as_invoker_program(4096));
    // Returns the installer's bytes, not its path, because they become the package_body of a
    // served release. The version "1.1" must equal Release's default, or the ProductVersion line
    // expected in every row would not appear.
    const auto pack = [&](const std::string& name, const std::string& settings) {
        Arguments args{"pack",  "--config", old,       "--version", "1.1", "--from",
                       dir_.file("app"), "--exe", "app.exe", "--out", dir_.file(name)};
        // Without settings the option is left out altogether, not passed with an empty value.
        if (!settings.empty()) args.insert(args.end(), {"--settings", settings});
        const test_support::PublishOutcome made = test_support::run(args);
        EXPECT_EQ(made.code, exit_ok) << made.out << made.err;
        return test_support::read_file(dir_.file(name));
    };
    // All three packages are built while the table is initialized, before the first check. The
    // typo row expects the SHA-256 of the file that was packed, so the finding has to show what
    // the installer holds, not what was given to check.
    const struct {
        const char* what;
        std::string package;
        int code;
        std::pair<const char*, std::string> line;
    } cases[] = {
        {"packed with the new settings", pack("rotation.exe", next), exit_ok,
         {"ok", "new settings: the live package installs these settings, byte for byte " + next}},
        {"packed with a typo in its settings, checked with the correct file",
         pack("typo.exe", typo), exit_failure,
         {"error", "new settings: the live package installs other settings than " + next +
                       " (it records SHA-256 " + sha256_hex(test_support::read_file(typo))}},
        {"packed without --settings", pack("plain.exe", ""), exit_failure,
         {"error", "new settings: the live package installs no new settings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Release release;
        release.package_body = c.package;
        // The settings given are the correct ones in every row; the package alone decides the
        // result.
        const Outcome result = check(serve(release), {"--next-config", next});
        EXPECT_EQ(result.code, c.code) << result.out << result.err;
        EXPECT_TRUE(result.has(c.line.first, c.line.second)) << result.out;
        EXPECT_TRUE(result.has("ok", "package: its ProductVersion is the manifest's version"))
            << result.out;
        // The release at the new URL is checked to the end even when the live package installs the
        // wrong settings, so both results reach the publisher in one run.
        EXPECT_TRUE(result.has("ok", "new settings: package: the signature verifies")) << result.out;
    }
#endif
}

TEST_F(LiveCheck, StrictFailsOnAWarning) {
    // One release for both runs, so the option is the only thing that differs between exit_ok and
    // exit_failure.
    const std::string url = serve({"1.1", "rsa2048", "length=0", ""});
    const Outcome lenient = check(url);
    EXPECT_EQ(lenient.code, exit_ok) << lenient.out;
    const Outcome strict = check(url, {"--strict"});
    EXPECT_EQ(strict.code, exit_failure) << strict.out;
    // The package sends no length, and is not signed (Authenticode): two warnings.
    EXPECT_TRUE(strict.has("refused", "--strict: 2 warnings fail the check")) << strict.out;
    // Strict mode adds a refusal but leaves the warnings at their own level, so a reader still
    // sees what caused it.
    EXPECT_TRUE(strict.has("warning", "the server sends no length")) << strict.out;
    EXPECT_TRUE(strict.has("warning", "package: not signed (Authenticode)")) << strict.out;
    // The version equals the installer's ProductVersion, the package is the signed one and its
    // length is sent, so no warning is left and --strict passes.
    const Outcome clean = check(
        serve({"1.4 beta", "rsa2048", "", "", signed_versioned_installer(), ""}), {"--strict"});
    EXPECT_EQ(clean.code, exit_ok) << clean.out;
}

// A hostile server's Location: escape sequences that would set the
// terminal's title, clear the screen and print a line of their own.
TEST_F(LiveCheck, PrintsTheNetworksTextEscaped) {
    // %1B is the escape character and %07 the bell. %C2%9B is the UTF-8 form of a control
    // character that some terminals take for escape and bracket, and %7F is delete. The six blanks
    // after "ok" copy the column layout of a real finding.
    const std::string hostile =
        "http://127.0.0.1/%1B]0;owned%07%1B[2J%1B[Hok%20%20%20%20%20%20fake%C2%9B%7F";
    const std::string url = serve({"1.1", "rsa2048", "", "status=301&location=" + hostile});
    // Both forms of output may end up on a terminal, so the JSON has to be plain printable ASCII
    // too.
    for (const bool json : {false, true}) {
        const Outcome result = check(url, json ? Arguments{"--json"} : Arguments{});
        EXPECT_EQ(result.code, exit_failure) << result.out;
        for (const char c : result.out) {
            // char may be signed, and a byte such as 0xC2 would then be negative; the cast keeps
            // the range test and the printed number right.
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte < 0x7F))
                << "byte " << static_cast<int>(byte) << " printed\n"
                << result.out;
            // Stops at the first bad byte, so that one leak gives one message and not one for
            // every byte that follows.
            if (byte != '\n' && (byte < 0x20 || byte >= 0x7F)) break;
        }
        // JSON has its own way to write escapes, so the exact spelling is tested in the text form
        // only.
        if (!json) {
            EXPECT_TRUE(result.has("error", "manifest: status 301")) << result.out;
            // The doubled backslashes look for the visible characters \x1B in the output, so the
            // sequence has to be shown as text and not merely dropped.
            EXPECT_NE(result.out.find("\\x1B]0;owned\\x07\\x1B[2J\\x1B[H"), std::string::npos)
                << result.out;
            EXPECT_EQ(result.out.find("\nok      fake"), std::string::npos) << result.out;
        }
    }
}

}  // namespace
