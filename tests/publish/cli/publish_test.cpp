// updater-publish's commands, run in-process against keys and signatures
// made by the openssl tool (PUBLISH_FIXTURES: the shared test keys of keys_make.py) and checked
// with the updater's own manifest reader, settings loader and signature check.

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "publish/platform/file_io.h"
#include "publish/cli/publish.h"
#include "publish_run.h"
#include "settings_file.h"
#include "temp_dir.h"
#include "update/config.h"
#include "update/manifest.h"
#include "verify/signature.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace {

using test_support::read_file;
using test_support::TempDir;

std::string fixture(const std::string& name) { return std::string(PUBLISH_FIXTURES) + "/" + name; }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

using Outcome = test_support::PublishOutcome;
using test_support::run;

std::size_t line_count(const std::string& text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

std::string manifest_json(const std::string& version, const std::string& signature,
                          const std::string& extra = "") {
    return "{\"version\": " + nlohmann::json(version).dump() +
           ", \"fullPackageUrl\": \"https://example.test/package.bin\", "
           "\"fullPackageSignature\": " +
           nlohmann::json(signature).dump() + extra + "}";
}

#ifdef _WIN32
// Whether the file's access list grants only the current user.
bool owner_only(const std::string& path, std::string& detail) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        detail = "GetNamedSecurityInfo failed";
        return false;
    }
    bool only_user = dacl != nullptr && dacl->AceCount == 1;
    HANDLE token = nullptr;
    if (only_user && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        unsigned char buffer[256];
        DWORD size = 0;
        void* ace = nullptr;
        only_user = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
                    GetAce(dacl, 0, &ace) &&
                    EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart,
                             reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        CloseHandle(token);
    }
    detail = dacl == nullptr ? "no access list" : std::to_string(dacl->AceCount) + " entries";
    LocalFree(descriptor);
    return only_user;
}
#endif

TEST(Keygen, SignAndVerifyRoundTrip) {
    TempDir dir;
    const std::string private_key = dir.file("private.pem");
    const std::string public_key = dir.file("public.pem");
    const Outcome made = run({"keygen", "--out-private", private_key, "--out-public", public_key});
    ASSERT_EQ(made.code, exit_ok) << made.err;

    const std::string private_pem = read_file(private_key);
    const std::string public_pem = read_file(public_key);
    EXPECT_EQ(private_pem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(public_pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    // The printed line is the JSON string of the public key, and nothing of
    // the private key is printed.
    EXPECT_EQ(nlohmann::json::parse(made.out).get<std::string>(), public_pem);
    EXPECT_EQ(line_count(made.out), 1u);
    const std::string private_body = private_pem.substr(28, 64);
    EXPECT_EQ(made.out.find(private_body), std::string::npos);
    EXPECT_EQ(made.err.find(private_body), std::string::npos);

    const std::string package = dir.write("setup.exe", std::string(200000, 'p'));
    const Outcome signed_package = run({"sign", package, "--key", private_key});
    ASSERT_EQ(signed_package.code, exit_ok) << signed_package.err;
    const std::string signature = trimmed(signed_package.out);
    EXPECT_EQ(signature.size(), 512u) << "3072-bit key: 384 bytes of signature";

    const std::string manifest = dir.write("version.json", manifest_json("1.0", signature));
    const Outcome verified = run({"verify", package, manifest, "--public-key", public_key});
    EXPECT_EQ(verified.code, exit_ok) << verified.err;
    EXPECT_NE(verified.out.find("accepted"), std::string::npos);

    std::ifstream stream(package, std::ios::binary);
    EXPECT_TRUE(verify_signature(stream, public_pem, signature));
}

TEST(Keygen, PrivateKeyIsOwnerOnlyFromTheStart) {
    TempDir dir;
    const std::string private_key = dir.file("private.pem");
    const Outcome made = run({"keygen", "--bits", "2048", "--out-private", private_key,
                              "--out-public", dir.file("public.pem")});
    ASSERT_EQ(made.code, exit_ok) << made.err;
#ifdef _WIN32
    if (GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine keeps no access lists on files of the Linux file system: the key's "
                        "owner-only access list is checked on Windows only";
    }
    std::string detail;
    EXPECT_TRUE(owner_only(private_key, detail)) << detail;
#else
    struct stat status {};
    ASSERT_EQ(stat(private_key.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
#endif
}

TEST(Keygen, NeverOverwritesAFile) {
    TempDir dir;
    const std::string private_key = dir.write("private.pem", "precious");
    const std::string public_key = dir.file("public.pem");
    const Outcome again =
        run({"keygen", "--bits", "2048", "--out-private", private_key, "--out-public", public_key});
    EXPECT_EQ(again.code, exit_failure);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(line_count(again.err), 1u);
    EXPECT_EQ(read_file(private_key), "precious");
    EXPECT_FALSE(test_support::file_exists(public_key));
}

TEST(Sign, MatchesTheOpensslTool) {
    // RSASSA-PKCS1-v1_5 is deterministic: the same key and bytes give the
    // same signature as `openssl dgst -sha256 -sign`.
    for (const std::string name : {"package", "empty"}) {
        const Outcome signed_package =
            run({"sign", fixture(name + ".bin"), "--key", fixture("rsa2048.key")});
        ASSERT_EQ(signed_package.code, exit_ok) << signed_package.err;
        EXPECT_EQ(signed_package.out, read_file(fixture(name + ".b64")) + "\n") << name;
    }
}

TEST(Sign, FailsWithOneLine) {
    const struct {
        Arguments args;
        const char* reason;
    } cases[] = {
        {{"sign", fixture("missing.bin"), "--key", fixture("rsa2048.key")},
         "cannot open the package"},
        {{"sign", fixture("package.bin"), "--key", fixture("rsa2048.pub")}, "is a public key"},
        {{"sign", fixture("package.bin"), "--key", fixture("ec.key")}, "not an RSA key"},
        {{"sign", fixture("package.bin"), "--key", fixture("package.bin")}, "no PEM private key"},
    };
    for (const auto& c : cases) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.code, exit_failure) << c.reason;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(line_count(result.err), 1u) << result.err;
        EXPECT_TRUE(result.out.empty());
    }
}

// A file name in a message cannot move the cursor, retitle the window or
// show reordered: every command's errors go out escaped.
TEST(Sign, AFileNameInTheErrorCannotDriveTheTerminal) {
    const Outcome result =
        run({"sign", fixture("missing\x1b]0;owned\x07\xE2\x80\xAE" "exe.bin"), "--key",
             fixture("rsa2048.key")});
    EXPECT_EQ(result.code, exit_failure);
    EXPECT_NE(result.err.find("cannot open the package"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("missing\\x1B]0;owned\\x07\\u{202E}exe.bin"), std::string::npos)
        << result.err;
    EXPECT_EQ(line_count(result.err), 1u) << result.err;
}

// One release (package, manifest, key) and ways of breaking it.
struct Release {
    std::string package = read_file(fixture("package.bin"));
    std::string signature = read_file(fixture("package.b64"));
    std::string manifest;  // when empty: manifest_json("1.0", signature)
    std::string key_file = fixture("rsa2048.pub");
};

struct BrokenRelease {
    const char* what;
    std::function<void(Release&)> change;
    const char* reason;  // part of the one-line explanation
};

TEST(Verify, AcceptsTheOpensslToolsSignature) {
    TempDir dir;
    const Release release;
    const std::string package = dir.write("package.bin", release.package);
    const std::string manifest = dir.write("version.json", manifest_json("1.0", release.signature));
    const Outcome result = run({"verify", package, manifest, "--public-key", release.key_file});
    EXPECT_EQ(result.code, exit_ok) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST(Verify, ExplainsEachRefusal) {
    const BrokenRelease cases[] = {
        {"package changed by one byte", [](Release& r) { r.package[70000] ^= 1; },
         "the package is not the one that was signed"},
        {"signed with another key", [](Release& r) { r.key_file = fixture("rsa2048-other.pub"); },
         "made with another key"},
        {"key of another size", [](Release& r) { r.key_file = fixture("rsa3072.pub"); },
         "the signature is 256 bytes, but the key's modulus is 384 bytes"},
        {"line break in the signature", [](Release& r) { r.signature.insert(64, "\n"); },
         "line break"},
        {"not base64", [](Release& r) { r.signature[10] = '*'; }, "not base64 at position 11"},
        {"URL-safe alphabet", [](Release& r) { r.signature[0] = '-'; }, "URL-safe"},
        {"cut signature", [](Release& r) { r.signature.resize(r.signature.size() - 4); },
         "the signature is 255 bytes"},
        {"empty signature", [](Release& r) { r.signature.clear(); }, "the signature is empty"},
        {"SHA-1 digest", [](Release& r) { r.signature = read_file(fixture("package.sha1.b64")); },
         "SHA-1"},
        {"PSS padding", [](Release& r) { r.signature = read_file(fixture("package.pss.b64")); },
         "another key (or not as RSASSA-PKCS1-v1_5)"},
        {"PKCS#1 key block", [](Release& r) { r.key_file = fixture("rsa2048.pkcs1.pub"); },
         "PKCS#1 \"RSA PUBLIC KEY\""},
        {"EC key", [](Release& r) { r.key_file = fixture("ec.pub"); }, "not an RSA key"},
        {"private key as the public key", [](Release& r) { r.key_file = fixture("rsa2048.key"); },
         "is a private key"},
        {"version that leaves versionsDir",
         [](Release& r) { r.manifest = manifest_json("..\\evil", r.signature); },
         "version \"..\\\\evil\""},
        {"silent as a number",
         [](Release& r) { r.manifest = manifest_json("1.0", r.signature, ", \"silent\": 0"); },
         "\"silent\" is 0"},
        {"rollLength as a string",
         [](Release& r) {
             r.manifest = manifest_json("1.0", r.signature, ", \"rollLength\": \"2\"");
         },
         "\"rollLength\" is string"},
        {"no signature key",
         [](Release& r) {
             r.manifest = "{\"version\": \"1.0\", \"fullPackageUrl\": \"https://x/p\"}";
         },
         "no \"fullPackageSignature\""},
        {"not JSON", [](Release& r) { r.manifest = "version: 1.0"; }, "not valid JSON"},
    };
    for (const BrokenRelease& c : cases) {
        TempDir dir;
        Release release;
        c.change(release);
        const std::string package = dir.write("package.bin", release.package);
        const std::string manifest = dir.write(
            "version.json",
            release.manifest.empty() ? manifest_json("1.0", release.signature) : release.manifest);

        const Outcome result = run({"verify", package, manifest, "--public-key", release.key_file});
        EXPECT_EQ(result.code, exit_failure) << c.what;
        EXPECT_NE(result.err.find("refused: "), std::string::npos) << c.what << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
        EXPECT_EQ(line_count(result.err), 1u) << c.what << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << c.what;
    }
}

TEST(Verify, WarnsAboutAUrlTheUpdaterWillNotFetch) {
    TempDir dir;
    const Release release;
    const std::string package = dir.write("package.bin", release.package);
    const std::string manifest =
        dir.write("version.json",
                  "{\"version\": \"1.0\", \"fullPackageUrl\": \"ftp://example.test/package.bin\", "
                  "\"fullPackageSignature\": \"" +
                      release.signature + "\"}");
    const Outcome result = run({"verify", package, manifest, "--public-key", release.key_file});
    EXPECT_EQ(result.code, exit_ok) << "the verdict is the manifest reader's and the signature's";
    EXPECT_NE(result.err.find("warning: fullPackageUrl \"ftp://"), std::string::npos) << result.err;
}

TEST(Manifest, IsReadByTheUpdater) {
    const struct {
        Arguments extra;
        bool silent;
        std::int32_t roll_start, roll_length;
    } cases[] = {
        {{}, true, 0, 0},
        {{"--silent", "false", "--roll-start", "1700000000", "--roll-length", "-5"},
         false,
         1700000000,
         -5},
        {{"--silent", "true", "--roll-length=86400"}, true, 0, 86400},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = dir.file("version.json");
        Arguments args{"manifest",
                       "--version",
                       "2.0-beta 1",
                       "--url",
                       "https://example.test/setup.exe",
                       "--package",
                       fixture("package.bin"),
                       "--key",
                       fixture("rsa2048.key"),
                       "--out",
                       out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome result = run(args);
        ASSERT_EQ(result.code, exit_ok) << result.err;
        EXPECT_EQ(result.out, "");

        VersionManifest manifest;
        ASSERT_EQ(load_manifest(manifest, out), 0) << read_file(out);
        EXPECT_EQ(manifest.version, "2.0-beta 1");
        EXPECT_EQ(manifest.fullPackageUrl, "https://example.test/setup.exe");
        EXPECT_EQ(manifest.fullPackageSignature, read_file(fixture("package.b64")));
        EXPECT_EQ(manifest.silent, c.silent);
        EXPECT_EQ(manifest.rollStartTimestamp, c.roll_start);
        EXPECT_EQ(manifest.rollLength, c.roll_length);
        const nlohmann::json document = nlohmann::json::parse(read_file(out));
        EXPECT_EQ(document.contains("silent"), !c.extra.empty());

        std::ifstream package(fixture("package.bin"), std::ios::binary);
        EXPECT_TRUE(verify_signature(package, read_file(fixture("rsa2048.pub")),
                                     manifest.fullPackageSignature));
        const Outcome verified =
            run({"verify", fixture("package.bin"), out, "--public-key", fixture("rsa2048.pub")});
        EXPECT_EQ(verified.code, exit_ok) << verified.err;
    }
}

TEST(Manifest, GoesToStandardOutputWithoutOut) {
    const Outcome result =
        run({"manifest", "--version", "3", "--url", "http://127.0.0.1/package.bin", "--package",
             fixture("package.bin"), "--key", fixture("rsa2048.key")});
    ASSERT_EQ(result.code, exit_ok) << result.err;
    VersionManifest manifest;
    ASSERT_EQ(parse_manifest(manifest, result.out.data(), result.out.size()), 0);
    EXPECT_EQ(manifest.version, "3");
    EXPECT_EQ(result.out.find('\r'), std::string::npos);
}

TEST(Manifest, RefusesVersionsTheUpdaterRefuses) {
    for (const std::string version : {"", ".", "..", "a/b", "a\\b", "c:", "1.0\t", "1\x7f"}) {
        TempDir dir;
        const std::string out = dir.file("version.json");
        const Outcome result =
            run({"manifest", "--version", version, "--url", "https://example.test/p", "--package",
                 fixture("package.bin"), "--key", fixture("rsa2048.key"), "--out", out});
        EXPECT_EQ(result.code, exit_failure) << "version " << nlohmann::json(version).dump();
        EXPECT_NE(result.err.find("would be refused"), std::string::npos) << result.err;
        EXPECT_FALSE(test_support::file_exists(out));
    }
}

// The value of option name in a command line (the one after "--name"), so
// that a case edits an option whatever its place.
std::string& set_option(Arguments& args, const std::string& name) {
    const auto found = std::find(args.begin(), args.end(), "--" + name);
    if (found == args.end() || found + 1 == args.end()) {
        ADD_FAILURE() << "no --" << name << " in the command line";
        static std::string ignored;
        return ignored;
    }
    return *(found + 1);
}

Arguments config_args(const std::string& out, const std::string& versions_dir = "versions\\",
                      const std::string& key = fixture("rsa2048.pub")) {
    return {"config",
            "--app-name",
            "Sample",
            "--current-version",
            "current.json",
            "--patch-version",
            "patch.json",
            "--tmp-patch",
            "tmp.exe",
            "--patch",
            "patch.exe",
            "--app",
            "bin\\sample.exe",
            "--versions-dir",
            versions_dir,
            "--version-url",
            "https://example.test/version.json",
            "--public-key",
            key,
            "--out",
            out};
}

TEST(Config, IsLoadedByTheUpdater) {
    TempDir dir;
    const std::string out = dir.file("updater.cfg");
    const Outcome result = run(config_args(out));
    ASSERT_EQ(result.code, exit_ok) << result.err;

    ASSERT_EQ(load_config("C:\\A\\B\\bin\\..\\..\\", "C:\\A\\B\\bin\\", out), 0);
    EXPECT_EQ(updater_config.appName, "Sample");
    EXPECT_EQ(updater_config.currentVersion, "C:\\A\\B\\bin\\current.json");
    EXPECT_EQ(updater_config.patchVersion, "C:\\A\\B\\bin\\patch.json");
    EXPECT_EQ(updater_config.tmpPatch, "C:\\A\\B\\bin\\tmp.exe");
    EXPECT_EQ(updater_config.patch, "C:\\A\\B\\bin\\patch.exe");
    EXPECT_EQ(updater_config.app, "C:\\A\\B\\bin\\bin\\sample.exe");
    EXPECT_EQ(updater_config.versionsDir, "C:\\A\\B\\bin\\..\\..\\versions\\");
    EXPECT_EQ(updater_config.versionUrl, "https://example.test/version.json");
    EXPECT_EQ(updater_config.publicKey, read_file(fixture("rsa2048.pub")));

    // The settings serve `verify --config` as well.
    TempDir release;
    const std::string manifest =
        release.write("version.json", manifest_json("1.0", read_file(fixture("package.b64"))));
    const Outcome verified = run({"verify", fixture("package.bin"), manifest, "--config", out});
    EXPECT_EQ(verified.code, exit_ok) << verified.err;
    const Outcome other_key =
        run({"verify", fixture("package.bin"), manifest, "--config", fixture("package.bin")});
    EXPECT_EQ(other_key.code, exit_failure);
    EXPECT_NE(other_key.err.find("would not load"), std::string::npos) << other_key.err;
}

TEST(Config, RefusesSettingsTheUpdaterCannotUse) {
    const struct {
        const char* what;
        std::function<void(Arguments&)> change;
        const char* reason;
    } cases[] = {
        {"no trailing backslash", [](Arguments& a) { set_option(a, "versions-dir") = "versions"; },
         "must end with a backslash"},
        {"absolute path", [](Arguments& a) { set_option(a, "app") = "C:\\Program Files\\app.exe"; },
         "not a relative path"},
        {"URL scheme",
         [](Arguments& a) { set_option(a, "version-url") = "ftp://example.test/v.json"; },
         "http:// or https://"},
        {"PKCS#1 key",
         [](Arguments& a) { set_option(a, "public-key") = fixture("rsa2048.pkcs1.pub"); },
         "PKCS#1"},
        {"same staging file", [](Arguments& a) { set_option(a, "tmp-patch") = "patch.exe"; },
         "tmpPatch and patch"},
        // The cleanup empties versionsDir of all but the installed version.
        {"versionsDir empty", [](Arguments& a) { set_option(a, "versions-dir") = ""; },
         "versionsDir is empty"},
        {"versionsDir .", [](Arguments& a) { set_option(a, "versions-dir") = "."; },
         "is the installation root itself"},
        {"versionsDir .\\", [](Arguments& a) { set_option(a, "versions-dir") = ".\\"; },
         "is the installation root itself"},
        {"versionsDir back to the root",
         [](Arguments& a) { set_option(a, "versions-dir") = "versions\\..\\"; },
         "is the installation root itself"},
        {"versionsDir above the root", [](Arguments& a) { set_option(a, "versions-dir") = "..\\"; },
         "leads out of the installation root"},
        {"versionsDir beside the root",
         [](Arguments& a) { set_option(a, "versions-dir") = "..\\Other\\"; },
         "leads out of the installation root"},
        {"versionsDir with slashes above the root",
         [](Arguments& a) { set_option(a, "versions-dir") = "a/../../"; },
         "leads out of the installation root"},
        {"versionsDir is the updater's folder",
         [](Arguments& a) {
             set_option(a, "versions-dir") = "program\\bin\\";
             a.insert(a.end(), {"--updater-dir", "program\\bin\\"});
         },
         "is the updater's own folder"},
        {"versionsDir holds the updater's folder",
         [](Arguments& a) {
             set_option(a, "versions-dir") = "Program\\";
             a.insert(a.end(), {"--updater-dir", "program\\bin\\"});
         },
         "holds the updater's folder"},
        {"versionsDir is the updater's folder in other letter case",
         [](Arguments& a) {
             set_option(a, "versions-dir") = "PROGRAM\\.\\Bin\\";
             a.insert(a.end(), {"--updater-dir=program\\bin\\"});
         },
         "is the updater's own folder"},
        {"versionsDir is the updater's folder spelt with a trailing dot and blank",
         [](Arguments& a) {
             set_option(a, "versions-dir") = "program \\bin.\\";
             a.insert(a.end(), {"--updater-dir", "program\\bin\\"});
         },
         "is the updater's own folder"},
        {"updater folder not two below the root",
         [](Arguments& a) {
             a.insert(a.end(), {"--updater-dir", "bin\\"});
         },
         "is not two folders below the installation root"},
        {"appName with a backslash",
         [](Arguments& a) { set_option(a, "app-name") = "Local\\Sample"; }, "holds a backslash"},
        // A file setting that is the updater's own file, as Windows compares names.
        {"patch is the updater", [](Arguments& a) { set_option(a, "patch") = "updater.exe"; },
         "patch \"updater.exe\" names the updater's own file updater.exe"},
        {"app is the updater in other letter case with a trailing dot",
         [](Arguments& a) { set_option(a, "app") = "UPDATER.Exe."; },
         "every start would start the updater again instead of the application"},
        {"tmpPatch leads out of a folder and back to the updater",
         [](Arguments& a) { set_option(a, "tmp-patch") = "cache\\..\\updater.exe "; },
         "tmpPatch \"cache"},
        {"patchVersion is the updater",
         [](Arguments& a) { set_option(a, "patch-version") = "./Updater.exe"; }, "patchVersion"},
        {"currentVersion is an updater of another name",
         [](Arguments& a) {
             set_option(a, "current-version") = "Launch.EXE";
             a.insert(a.end(), {"--updater-name", "launch.exe"});
         },
         "currentVersion \"Launch.EXE\" names the updater's own file launch.exe"},
        {"app out of the updater's folder and back, with the folder known",
         [](Arguments& a) {
             set_option(a, "app") = "..\\BIN\\updater.exe";
             a.insert(a.end(), {"--updater-dir", "program\\bin\\"});
         },
         "app \"..\\BIN\\updater.exe\" names the updater's own file"},
        {"an updater name that is a path",
         [](Arguments& a) {
             a.insert(a.end(), {"--updater-name", "bin\\updater.exe"});
         },
         "is a path, not a file name"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = dir.file("updater.cfg");
        Arguments args = config_args(out);
        c.change(args);
        const Outcome result = run(args);
        EXPECT_EQ(result.code, exit_failure) << c.what;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << c.what << ": " << result.err;
        EXPECT_FALSE(test_support::file_exists(out)) << c.what;
    }
}

// What each refused versionsDir would do: the cleanup leaves one at or above
// the updater's folder alone and empties one beside the installation.
TEST(Config, SaysWhatTheCleanupWouldDoWithARefusedVersionsDir) {
    const char* const left_alone = "cleanup leaves a versionsDir at or above its own folder alone";
    const struct {
        const char* versions_dir;
        const char* consequence;
    } cases[] = {
        {"", left_alone},
        {".\\", left_alone},
        {"program\\", left_alone},
        {"program\\bin\\", left_alone},
        {"..\\Other\\", "would delete the installation's neighbours"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Arguments args = config_args(dir.file("updater.cfg"), c.versions_dir);
        args.insert(args.end(), {"--updater-dir", "program\\bin\\"});
        const Outcome result = run(args);
        EXPECT_EQ(result.code, exit_failure) << c.versions_dir;
        EXPECT_NE(result.err.find(c.consequence), std::string::npos) << result.err;
        if (c.consequence == left_alone) {
            EXPECT_EQ(result.err.find("delete"), std::string::npos) << result.err;
        }
    }
}

TEST(Config, AcceptsFilesThatAreNotTheUpdatersOwn) {
    const struct {
        const char* app;
        Arguments extra;
    } cases[] = {
        {"bin\\updater.exe", {}},
        {"..\\app\\updater.exe", {"--updater-dir", "program\\bin\\"}},
        {"updater.exe", {"--updater-name", "launch.exe"}},
        {"updater.exe.bak", {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Arguments args = config_args(dir.file("updater.cfg"));
        args[12] = c.app;
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome result = run(args);
        EXPECT_EQ(result.code, exit_ok) << c.app << ": " << result.err;
    }
}

TEST(Config, AcceptsVersionsBesideOrBelowTheUpdater) {
    for (const std::string versions : {"versions\\", "program\\bin\\versions\\",
                                       "program\\versions\\", "data\\..\\versions\\"}) {
        TempDir dir;
        const std::string out = dir.file("updater.cfg");
        Arguments args = config_args(out, versions);
        args.insert(args.end(), {"--updater-dir", "program\\bin\\"});
        const Outcome result = run(args);
        EXPECT_EQ(result.code, exit_ok) << versions << ": " << result.err;
        EXPECT_EQ(result.err, "") << versions;
    }
}

// The updater hands every path and name to Windows in UTF-16, so values the
// ANSI code page cannot spell work and are written as given.
TEST(Config, AcceptsValuesTheAnsiCodePageCannotSpell) {
    TempDir dir;
    const std::string out = dir.file("updater.cfg");
    Arguments args = config_args(out, "\xe7\x89\x88\xe6\x9c\xac\\");  // 版本\ (versions)
    args[2] = "D\xc3\xa9mo";                                          // Démo
    args[12] = "bin\\\xe3\x83\x87\xe3\x83\xa2.exe";                   // bin\デモ.exe
    const Outcome result = run(args);
    EXPECT_EQ(result.code, exit_ok) << result.err;
    EXPECT_EQ(result.err, "");
    const nlohmann::json settings = nlohmann::json::parse(read_file(out));
    EXPECT_EQ(settings["versionsDir"], "\xe7\x89\x88\xe6\x9c\xac\\");
    EXPECT_EQ(settings["appName"], "D\xc3\xa9mo");
    EXPECT_EQ(settings["app"], "bin\\\xe3\x83\x87\xe3\x83\xa2.exe");
}

// Settings already deployed are still checked against; what cannot work is a
// warning beside the verdict.
TEST(Verify, WarnsAboutDeployedSettingsThatCannotWork) {
    const struct {
        const char* app_name;
        const char* versions_dir;
        Arguments extra;
        std::vector<const char*> warnings;
    } cases[] = {
        {"Sample", "versions\\", {}, {}},
        {"Sample", ".\\", {}, {"is the installation root itself"}},
        {"A\\B", "..\\", {}, {"holds a backslash", "leads out of the installation root"}},
        {"Sample",
         "program\\",
         {"--updater-dir", "program\\bin\\"},
         {"holds the updater's folder"}},
        {"Sample",
         "D:\\Versions\\",
         {},
         {"versionsDir \"D:\\\\Versions\\\\\" is not a relative path"}},
        {"Sample", "\\versions\\", {}, {"is not a relative path"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string config = dir.write(
            "updater.cfg", test_support::settings_document(
                               {{"appName", c.app_name},
                                {"versionsDir", c.versions_dir},
                                {"publicKey", read_file(fixture("rsa2048.pub"))}}));
        const std::string manifest =
            dir.write("version.json", manifest_json("1.0", read_file(fixture("package.b64"))));
        Arguments args{"verify", fixture("package.bin"), manifest, "--config", config};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome result = run(args);
        EXPECT_EQ(result.code, exit_ok) << c.versions_dir << ": " << result.err;
        EXPECT_EQ(line_count(result.err), c.warnings.size()) << result.err;
        for (const char* warning : c.warnings)
            EXPECT_NE(result.err.find(warning), std::string::npos) << result.err;
    }
    const Outcome mixed = run({"verify", "p", "m", "--public-key", "k", "--updater-dir", "a\\b\\"});
    EXPECT_EQ(mixed.code, exit_usage);
}

TEST(Manifest, RefusesVersionsWindowsSpellsAsAnother) {
    const struct {
        const char* version;
        const char* reason;
    } cases[] = {
        {"1.3 ", "ends with a blank"},
        {"1.3.", "ends with a dot"},
        {"1.3. .", "another spelling of \"1.3\""},
        {" 1.3", "begins with a blank"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = dir.file("version.json");
        const Outcome result = run(
            {"manifest", "--version", c.version, "--url", "https://example.test/package.bin",
             "--package", fixture("package.bin"), "--key", fixture("rsa2048.key"), "--out", out});
        EXPECT_EQ(result.code, exit_failure) << c.version;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(line_count(result.err), 1u) << result.err;
        EXPECT_FALSE(test_support::file_exists(out)) << c.version;
    }
}

TEST(Manifest, SignsOnlyWithThePairOfTheSettingsKey) {
    TempDir dir;
    const std::string config = dir.file("updater.cfg");
    ASSERT_EQ(run(config_args(config)).code, exit_ok);
    const struct {
        std::string key;
        int code;
        const char* reason;
    } cases[] = {
        {fixture("rsa2048.key"), exit_ok, ""},
        {fixture("rsa2048-other.key"), exit_failure, "is not the private half of the publicKey"},
        {fixture("rsa3072.key"), exit_failure, "is not the private half of the publicKey"},
        {fixture("rsa2048.key") + ".missing", exit_failure, ""},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("version.json");
        std::remove(out.c_str());
        const Outcome result =
            run({"manifest", "--version", "2.0", "--url", "https://example.test/package.bin",
                 "--package", fixture("package.bin"), "--key", c.key, "--config", config, "--out",
                 out});
        EXPECT_EQ(result.code, c.code) << c.key << ": " << result.err;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
        EXPECT_EQ(test_support::file_exists(out), c.code == exit_ok) << c.key;
    }
    const Outcome no_settings =
        run({"manifest", "--version", "2.0", "--url", "https://example.test/package.bin",
             "--package", fixture("package.bin"), "--key", fixture("rsa2048.key"), "--config",
             fixture("package.bin")});
    EXPECT_EQ(no_settings.code, exit_failure);
    EXPECT_NE(no_settings.err.find("would not load"), std::string::npos) << no_settings.err;
}

// A package carries the version it installs in its version resource
// (ProductVersion): the previous version's package under a new version number
// would be installed again on every start.
TEST(Manifest, RefusesThePackageOfAnotherVersion) {
    const struct {
        const char* what;
        std::string version, package;
        Arguments extra;
        int code;
        const char* message;  // on stderr; empty: nothing
    } cases[] = {
        {"its own version", "1.4 beta", PUBLISH_VERSIONED_INSTALLER, {}, exit_ok, ""},
        {"its version but for trailing .0 parts",
         "2.0",
         PUBLISH_ZEROS_INSTALLER,
         {},
         exit_ok,
         "note: the package's ProductVersion \"2.0.0\" is --version \"2.0\" but for trailing .0 "
         "parts"},
        {"another version",
         "1.5",
         PUBLISH_VERSIONED_INSTALLER,
         {},
         exit_failure,
         "says it is version \"1.4 beta\" (its ProductVersion), not \"1.5\": clients would "
         "install it, find themselves on the old version and install it again on every start "
         "(--allow-version-mismatch if this is meant)"},
        {"another version, allowed",
         "1.5",
         PUBLISH_VERSIONED_INSTALLER,
         {"--allow-version-mismatch"},
         exit_ok,
         "warning: the package "},
        {"a package without a version resource", "9.9", fixture("package.bin"), {}, exit_ok, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string out = dir.write("version.json", "the published manifest");
        Arguments args{"manifest",
                       "--version",
                       c.version,
                       "--url",
                       "https://example.test/" +
                           std::string(c.package.substr(c.package.find_last_of("/\\") + 1)),
                       "--package",
                       c.package,
                       "--key",
                       fixture("rsa2048.key"),
                       "--out",
                       out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Outcome result = run(args);
        EXPECT_EQ(result.code, c.code) << c.what << ": " << result.err;
        if (c.message[0] == '\0') {
            EXPECT_EQ(result.err, "") << c.what;
        } else {
            EXPECT_NE(result.err.find(c.message), std::string::npos)
                << c.what << ": " << result.err;
            EXPECT_EQ(line_count(result.err), 1u) << result.err;
        }
        if (c.code == exit_ok) {
            VersionManifest written;
            EXPECT_EQ(load_manifest(written, out), 0) << c.what;
            EXPECT_EQ(written.version, c.version);
        } else {
            EXPECT_EQ(read_file(out), "the published manifest") << c.what;
        }
    }
}

// verify accepts what the updater accepts, and says when the package is
// another version's.
TEST(Verify, WarnsOfThePackageOfAnotherVersion) {
    const struct {
        const char* version;
        std::size_t warnings;
    } cases[] = {{"1.4 beta", 0}, {"1.5", 1}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string package = dir.write("setup.exe", read_file(PUBLISH_VERSIONED_INSTALLER));
        const Outcome made =
            run({"manifest", "--version", c.version, "--url", "https://example.test/setup.exe",
                 "--package", package, "--key", fixture("rsa2048.key"), "--out",
                 dir.file("version.json"), "--allow-version-mismatch"});
        ASSERT_EQ(made.code, exit_ok) << made.err;
        const Outcome verified = run(
            {"verify", package, dir.file("version.json"), "--public-key", fixture("rsa2048.pub")});
        EXPECT_EQ(verified.code, exit_ok) << verified.err;
        // Besides: the test installer is not signed (Authenticode).
        EXPECT_EQ(line_count(verified.err), c.warnings + 1) << verified.err;
        EXPECT_NE(verified.err.find("warning: package: not signed (Authenticode)"),
                  std::string::npos)
            << verified.err;
        if (c.warnings != 0) {
            EXPECT_NE(verified.err.find("warning: the package " + package +
                                        " says it is version \"1.4 beta\""),
                      std::string::npos)
                << verified.err;
        }
    }
}

// The temporary file replace_file writes is what takes the target's place,
// only once it is accepted.
TEST(FileIo, ARefusedTemporaryFileLeavesTheTargetAlone) {
    TempDir dir;
    const std::string target = dir.write("version.json", "old");
    std::string seen, error;
    const bool replaced =
        replace_file(target, "new", error, [&](const std::string& temporary, std::string& why) {
            seen = read_file(temporary);
            why = "refused";
            return false;
        });
    EXPECT_FALSE(replaced);
    EXPECT_EQ(error, "refused");
    EXPECT_EQ(seen, "new") << "the check reads the file as written";
    EXPECT_EQ(read_file(target), "old");
    EXPECT_FALSE(test_support::file_exists(target + ".tmp"));
    ASSERT_TRUE(
        replace_file(target, "new", error, [](const std::string&, std::string&) { return true; }));
    EXPECT_EQ(read_file(target), "new");
}

TEST(Manifest, WarnsWhenTheUrlDoesNotNameThePackage) {
    const struct {
        const char* url;
        bool warned;
    } cases[] = {
        {"https://example.test/releases/package.bin", false},
        {"https://example.test/get?file=package.bin", false},
        {"https://example.test/releases/setup-2.0.exe", true},
    };
    for (const auto& c : cases) {
        const Outcome result = run({"manifest", "--version", "2.0", "--url", c.url, "--package",
                                    fixture("package.bin"), "--key", fixture("rsa2048.key")});
        EXPECT_EQ(result.code, exit_ok) << result.err;
        EXPECT_EQ(result.err.find("warning: the package's file name \"package.bin\" does not "
                                  "appear in --url") != std::string::npos,
                  c.warned)
            << c.url << ": " << result.err;
    }
}

// A URL spells a blank in a file name as %20: it names the package all the
// same, for manifest and for verify.
TEST(Manifest, TakesAnEscapedFileNameInTheUrlForThePackagesName) {
    TempDir dir;
    const Release release;
    const std::string package = dir.write("Demo Setup 2.0.exe", release.package);
    const std::string url = "https://example.test/releases/Demo%20Setup%202.0.exe";
    const Outcome made = run({"manifest", "--version", "2.0", "--url", url, "--package", package,
                              "--key", fixture("rsa2048.key"), "--out", dir.file("version.json")});
    EXPECT_EQ(made.code, exit_ok) << made.err;
    EXPECT_EQ(made.err, "");
    const Outcome verified =
        run({"verify", package, dir.file("version.json"), "--public-key", release.key_file});
    EXPECT_EQ(verified.code, exit_ok) << verified.err;
    EXPECT_EQ(verified.err.find("warning"), std::string::npos) << verified.err;
}

TEST(CommandLine, HelpSaysWhatTheNewOptionsDo) {
    const struct {
        const char* command;
        const char* text;
    } cases[] = {
        {"manifest",
         "32-bit integers the updater\n                        carries and decides "
         "nothing by"},
        {"manifest", "[--allow-version-mismatch]"},
        {"check", "[--release DIR] [--next-config NEW.cfg] [--strict]"},
        {"config", "[--updater-name NAME]"},
    };
    for (const auto& c : cases) {
        const Outcome help = run({c.command, "--help"});
        EXPECT_NE(help.out.find(c.text), std::string::npos) << c.command << ": " << help.out;
    }
}

TEST(CommandLine, HelpAndUsageErrors) {
    for (const std::string command : {"keygen", "sign", "manifest", "verify", "config", "check"}) {
        const Outcome help = run({command, "--help"});
        EXPECT_EQ(help.code, exit_ok) << command;
        EXPECT_EQ(help.out.rfind("usage: updater-publish " + command, 0), 0u) << help.out;
    }
    const struct {
        Arguments args;
        const char* reason;
    } cases[] = {
        {{}, "usage: updater-publish COMMAND"},
        {{"publish"}, "unknown command \"publish\""},
        {{"sign", fixture("package.bin")}, "--key is required"},
        {{"sign", "--key", fixture("rsa2048.key")}, "expected 1 file argument, got 0"},
        {{"sign", fixture("package.bin"), "--key", fixture("rsa2048.key"), "--bogus", "1"},
         "unknown option --bogus"},
        {{"sign", fixture("package.bin"), "--key"}, "--key needs a value"},
        {{"verify", "a", "b"}, "either --public-key or --config"},
        {{"keygen", "--bits", "1024"}, "--bits must be a number from 2048"},
        // Every number is read one way: digits, nothing around them.
        {{"keygen", "--bits", " 2048"}, "--bits must be a number from 2048 to 16384"},
        {{"keygen", "--bits", "+2048"}, "--bits must be a number from 2048 to 16384"},
        {{"keygen", "--bits", "2048 "}, "--bits must be a number from 2048 to 16384"},
        {{"keygen", "--bits", "4096", "--bits", "4096"}, "--bits is given twice"},
        {{"manifest", "--version", "1", "--url", "https://x/p", "--package", "p", "--key", "k",
          "--silent", "yes"},
         "--silent must be true or false"},
        {{"manifest", "--version", "1", "--url", "https://x/p", "--package", "p", "--key", "k",
          "--roll-start", "4294967296"},
         "--roll-start must be a 32-bit integer"},
    };
    for (const auto& c : cases) {
        const Outcome result = run(c.args);
        EXPECT_EQ(result.code, exit_usage) << c.reason;
        EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    }
}

}  // namespace
