#include "update/update_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../net/progress_target.h"
#include "http_test_server.h"
#include "net/fetch.h"
#include "temp_dir.h"
#include "update/manifest.h"
#include "update/reserve.h"
#include "updater_config.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <linux/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

namespace http = test_support::http;
using test_support::file_exists;
using test_support::read_file;
using test_support::TempDir;

const std::string earlier_package = "the earlier pending package";
const std::string earlier_manifest = "{\"version\": \"1.5\"}";

#ifndef _WIN32
// Root passes every permission check; this drops that override for the
// calling thread while it lives, so that file modes (and file owners: no
// changing the mode of another user's file) take effect.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        if (geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        active_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutPermissionOverride() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;
    bool works() const { return active_ || geteuid() != 0; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};
#endif

#ifndef _WIN32
// Inside a private mount namespace a test may mount file systems of its own,
// which vanish with the namespace and are never seen by anyone else.
bool in_private_mount_namespace() {
    return std::getenv("UPDATER_TEST_IN_MOUNT_NAMESPACE") != nullptr;
}

// Mounts a tmpfs of `size` (e.g. "64k") at a new directory `path`, inside
// the private mount namespace; unmounted when it goes.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& path, const std::string& size) : path_(path) {
        std::filesystem::create_directory(path_);
        const std::string options = "size=" + size + ",mode=0700";
        mounted_ = mount("updater-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool mounted() const { return mounted_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    bool mounted_ = false;
};

// Writes a file at path until no byte more fits on its file system.
void fill_up(const std::string& path) {
    std::FILE* filler = std::fopen(path.c_str(), "wb");
    ASSERT_NE(filler, nullptr);
    std::setvbuf(filler, nullptr, _IONBF, 0);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
    }
    while (std::fwrite(block.data(), 1, 1, filler) == 1) {
    }
    std::fclose(filler);
}

enum class Rerun { passed, failed, impossible };

// Runs the current test again as a child in a private mount namespace (as
// root only), bounded in time; `output` gets the child's output, or why it
// could not run.
Rerun rerun_in_private_mount_namespace(const TempDir& dir, std::string& output) {
    if (geteuid() != 0) {
        output = "needs root to make a private mount namespace";
        return Rerun::impossible;
    }
    const std::string probe = dir.file("probe");
    std::filesystem::create_directory(probe);
    const std::string probe_command =
        "unshare -m --propagation private sh -c 'mount -t tmpfs -o "
        "size=64k updater-test " +
        probe + "' >/dev/null 2>&1";
    if (std::system(probe_command.c_str()) != 0) {
        output = "cannot mount a tmpfs in a private mount namespace here (unshare -m failed)";
        return Rerun::impossible;
    }
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        output = "cannot find this test program";
        return Rerun::impossible;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string log = dir.file("child.log");
    const std::string command =
        "timeout 100 unshare -m --propagation private env UPDATER_TEST_IN_MOUNT_NAMESPACE=1 " +
        std::string(self) +
        " --gtest_also_run_disabled_tests --gtest_filter=" + info->test_suite_name() + "." +
        info->name() + " >" + log + " 2>&1";
    const int status = std::system(command.c_str());
    output = command + "\n" + read_file(log);
    return status == 0 ? Rerun::passed : Rerun::failed;
}

// In a test body: the parent reruns the test in a private mount namespace,
// reports the child's verdict (or skips when no namespace can be made) and
// returns; the child goes on past this line.
#define CONTINUE_IN_PRIVATE_MOUNT_NAMESPACE()                                          \
    do {                                                                               \
        if (!in_private_mount_namespace()) {                                           \
            std::string rerun_output;                                                  \
            const Rerun rerun = rerun_in_private_mount_namespace(dir(), rerun_output); \
            if (rerun == Rerun::impossible) GTEST_SKIP() << rerun_output;              \
            EXPECT_EQ(rerun, Rerun::passed) << rerun_output;                           \
            return;                                                                    \
        }                                                                              \
    } while (false)
#endif

class CheckAndStage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(http::available());
        options_.bounds.stall_seconds = 2;
        fresh_round();
    }

    // New route names, a fresh record and the default files, for one case.
    void fresh_round() {
        dir_ = std::make_unique<TempDir>();
        version_name_ = http::unique_name("version.json");
        package_name_ = http::unique_name("package.exe");
        updater_config = UpdaterConfig{};
        updater_config.versionUrl = http::url(version_name_);
        updater_config.tmpPatch = dir().file("tmp.exe");
        updater_config.patch = dir().file("patch.exe");
        updater_config.patchVersion = dir().file("patch.json");
        updater_config.publicKey = http::read_text(http::keys_file("rsa2048.pub"));
        installed_manifest = VersionManifest{};
        installed_manifest.version = "1.0";
        update_manifest = VersionManifest{};
        finish_calls_ = 0;
    }
    const TempDir& dir() const { return *dir_; }

    // Serves a package of `size` generated bytes; returns its signature.
    std::string publish_package(std::size_t size, const std::string& key = "rsa2048",
                                const std::string& sign_options = "") {
        EXPECT_TRUE(http::script(package_name_, "", "size=" + std::to_string(size)));
        return http::sign(package_name_, key, sign_options);
    }

    // Serves a manifest; returns its exact bytes.
    std::string publish_manifest(const std::string& version, const std::string& signature,
                                 const std::string& line_end = "\n") {
        const std::string text = "{" + line_end + "  \"version\": \"" + version + "\"," + line_end +
                                 "  \"fullPackageUrl\": \"" + http::url(package_name_) + "\"," +
                                 line_end + "  \"fullPackageSignature\": \"" + signature + "\"," +
                                 line_end + "  \"silent\": false" + line_end + "}" + line_end;
        EXPECT_TRUE(http::script(version_name_, text));
        return text;
    }

    void stage_earlier_pair() {
        dir().write("patch.exe", earlier_package);
        dir().write("patch.json", earlier_manifest);
    }
#ifndef _WIN32
    // All three staging files on disk, with the earlier pending pair there.
    void stage_earlier_pair_on(const SmallFileSystem& disk) {
        updater_config.tmpPatch = disk.file("tmp.exe");
        updater_config.patch = disk.file("patch.exe");
        updater_config.patchVersion = disk.file("patch.json");
        std::ofstream(updater_config.patch, std::ios::binary) << earlier_package;
        std::ofstream(updater_config.patchVersion, std::ios::binary) << earlier_manifest;
    }
#endif
    void expect_earlier_pair_untouched() {
        EXPECT_EQ(read_file(updater_config.patch), earlier_package);
        EXPECT_EQ(read_file(updater_config.patchVersion), earlier_manifest);
    }

    // Runs the check; on_finish records what the files were when it ran.
    int run(bool force = false, curl_xferinfo_callback progress = nullptr,
            void* context = nullptr) {
        const int result = check_and_stage_update(
            force,
            [this] {
                ++finish_calls_;
                tmp_patch_at_finish_ = file_exists(updater_config.tmpPatch);
                patch_version_at_finish_ = patch_version_now();
            },
            progress, context, options_);
        EXPECT_EQ(finish_calls_, 1);
        EXPECT_EQ(tmp_patch_at_finish_, file_exists(updater_config.tmpPatch));
        EXPECT_EQ(patch_version_at_finish_, patch_version_now());
        return result;
    }

    // The manifest copy's bytes; a directory in its place reads as none.
    static std::string patch_version_now() {
        return std::filesystem::is_directory(updater_config.patchVersion)
                   ? std::string()
                   : read_file(updater_config.patchVersion);
    }

    bool package_requested() const { return !http::requests(package_name_).empty(); }

    // The names in the staging directory, sorted.
    std::vector<std::string> staging_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir().path()))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::unique_ptr<TempDir> dir_;
    std::string version_name_;
    std::string package_name_;
    int finish_calls_ = 0;
    bool tmp_patch_at_finish_ = false;
    std::string patch_version_at_finish_;
    StagingOptions options_;
};

TEST_F(CheckAndStage, StagesANewVersionOverAnEarlierPendingOne) {
    stage_earlier_pair();
    const std::string signature = publish_package(200000);
    // CRLF line ends and a byte-order mark are kept byte for byte.
    const std::string manifest = "\xEF\xBB\xBF" + publish_manifest("2.0", signature, "\r\n");
    ASSERT_TRUE(http::script(version_name_, manifest));

    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(200000));
    EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_EQ(update_manifest.version, "2.0");
    EXPECT_FALSE(update_manifest.silent);
    EXPECT_EQ(http::requests(version_name_).size(), 1u);
    EXPECT_EQ(http::requests(package_name_).size(), 1u);
}

TEST_F(CheckAndStage, VersionsAreComparedByteForByte) {
    const struct {
        const char* installed;
        const char* server;
        bool force;
        bool staged;
    } cases[] = {
        {"1.0", "1.0", false, false}, {"1.0", "1.0", true, true},   {"1.10", "1.9", false, true},
        {"1.9", "1.10", false, true}, {"1.0", "1.0 ", false, true}, {"v1.0", "V1.0", false, true},
        {"", "1.0", false, true},     {"", "", false, false},       {"", "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("installed '") + c.installed + "', server '" + c.server +
                     "', force " + (c.force ? "on" : "off"));
        fresh_round();
        installed_manifest.version = c.installed;
        stage_earlier_pair();
        const std::string manifest = publish_manifest(c.server, publish_package(1000));

        EXPECT_EQ(run(c.force), 0);
        EXPECT_EQ(update_manifest.version, c.server);
        EXPECT_EQ(package_requested(), c.staged);
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        if (c.staged) {
            EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(1000));
            EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
        } else {
            expect_earlier_pair_untouched();
        }
    }
}

// A manifest with the package URL and a signature, padded with blanks before
// its closing brace to `size` bytes.
std::string padded_manifest(const std::string& package_url, const std::string& signature,
                            std::size_t size) {
    std::string text = "{\"version\": \"2.0\", \"fullPackageUrl\": \"" + package_url +
                       "\", \"fullPackageSignature\": \"" + signature + "\"";
    if (text.size() + 1 < size) text.append(size - text.size() - 1, ' ');
    return text + "}";
}

// Everything else is a well-formed manifest that would ask for the package.
std::string manifest_with(const std::string& version_literal, const std::string& more = "") {
    return "{\"version\": " + version_literal +
           ", \"fullPackageUrl\": \"{package}\", \"fullPackageSignature\": \"c2lnbmF0dXJl\"" +
           more + "}";
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Any answer but a 200 with a readable manifest of a plain version name
// changes nothing, writes nothing and asks for no package.
TEST_F(CheckAndStage, ManifestFailures) {
    const std::string signature = "c2lnbmF0dXJl";
    const std::size_t bound = net::max_memory_body;
    const std::string deep = std::string(100000, '[');
    const struct {
        const char* label;
        std::string body;  // "{package}" stands for the package URL
        std::string options;
        std::size_t padded_to = 0;  // a padded_manifest of that size instead of body
    } cases[] = {
        {"404 with a page", "<html>Not Found</html>", "status=404"},
        {"500", "{\"version\": \"2.0\"}", "status=500"},
        {"redirect", "", "status=301&location=ANOTHER"},
        {"dropped mid-body", "{\"version\": \"2.0\", \"fullPackageUrl\": \"x\"}", "drop_after=5"},
        {"stalled", "{\"version\": \"2.0\"}", "stall_after=3"},
        {"empty body", "", ""},
        {"not JSON", "version = 2.0", ""},
        {"empty JSON", "{}", ""},
        {"required key missing", "{\"version\": \"2.0\", \"fullPackageUrl\": \"{package}\"}", ""},
        {"key of the wrong type",
         "{\"version\": 2, \"fullPackageUrl\": \"{package}\", \"fullPackageSignature\": \"s\"}",
         ""},
        {"version leaving versionsDir",
         "{\"version\": \"..\\\\..\\\\evil\", \"fullPackageUrl\": \"{package}\", "
         "\"fullPackageSignature\": \"s\"}",
         ""},
        {"unreachable", "", "UNREACHABLE"},
        {"ftp scheme", "", "FTP"},
        // Too much: a good manifest but past the bound, or without end.
        {"one byte past the bound", "", "", bound + 1},
        {"far past the bound", "", "", 5 * bound},
        {"past the bound, no length", "", "length=0", bound + 1},
        {"endless", manifest_with("\"2.0\""), "endless=1"},
        // Not UTF-8.
        {"byte 0xFF in the version", manifest_with("\"2.0\xFF\""), ""},
        {"overlong encoding", manifest_with("\"\xC0\xAF\""), ""},
        {"encoded surrogate", manifest_with("\"\xED\xA0\x80\""), ""},
        {"cut-off sequence", manifest_with("\"2.0\xE2\x82\""), ""},
        {"lone surrogate escape", manifest_with("\"\\ud800\""), ""},
        {"Latin-1 in another key", manifest_with("\"2.0\"", ", \"note\": \"caf\xE9\""), ""},
        {"UTF-16", std::string("\xFF\xFE{\0}\0", 6), ""},
        // Deep nesting, which must not exhaust the stack.
        {"deep arrays, unclosed", manifest_with("\"2.0\"", ", \"x\": " + deep), ""},
        {"deep arrays at the top", deep + std::string(deep.size(), ']'), ""},
        {"deep objects, unclosed", repeated("{\"a\":", 100000), ""},
        // Numbers no double can hold.
        {"rollLength 1e400", manifest_with("\"2.0\"", ", \"rollLength\": 1e400"), ""},
        {"rollLength -1e400", manifest_with("\"2.0\"", ", \"rollLength\": -1e400"), ""},
        {"rollStartTimestamp 1e400", manifest_with("\"2.0\"", ", \"rollStartTimestamp\": 1e400"),
         ""},
        // Versions that would name something outside versionsDir.
        {"version ..", manifest_with("\"..\""), ""},
        {"version .", manifest_with("\".\""), ""},
        {"version ../x", manifest_with("\"../x\""), ""},
        {"version ..\\x", manifest_with("\"..\\\\x\""), ""},
        {"version x/..", manifest_with("\"x/..\""), ""},
        {"version C:\\x", manifest_with("\"C:\\\\x\""), ""},
        {"version C:x", manifest_with("\"C:x\""), ""},
        {"version /x", manifest_with("\"/x\""), ""},
        {"version \\\\server\\share", manifest_with("\"\\\\\\\\server\\\\share\""), ""},
        {"version with a NUL", manifest_with("\"2.0\\u0000/../x\""), ""},
        {"version with a line end", manifest_with("\"2.0\\n\""), ""},
        // Redirects are answers, not followed.
        {"302 to file://", "", "status=302&location=file:///etc/passwd"},
        {"301 to file://", "", "status=301&location=file:///etc/passwd"},
        {"307 to another URL", "", "status=307&location=ANOTHER"},
        {"308 to another URL", "", "status=308&location=ANOTHER"},
        // A package URL that is no web address.
        {"package URL file://",
         "{\"version\": \"2.0\", \"fullPackageUrl\": \"file:///etc/passwd\", "
         "\"fullPackageSignature\": \"c2lnbmF0dXJl\"}",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        // A good manifest and package wait elsewhere: nothing may reach them.
        const std::string good = http::unique_name("good.json");
        publish_manifest("2.0", publish_package(1000));
        ASSERT_TRUE(http::script(good, read_file(updater_config.patch)));

        std::string body = c.body;
        if (const auto at = body.find("{package}"); at != std::string::npos)
            body.replace(at, 9, http::url(package_name_));
        if (c.padded_to != 0)
            body = padded_manifest(http::url(package_name_), signature, c.padded_to);
        if (c.options == "UNREACHABLE") {
            updater_config.versionUrl = "http://127.0.0.1:1/version.json";
        } else if (c.options == "FTP") {
            updater_config.versionUrl =
                "ftp://127.0.0.1:" + std::to_string(http::ports().http) + "/" + version_name_;
        } else {
            std::string options = c.options;
            if (const auto at = options.find("ANOTHER"); at != std::string::npos)
                options.replace(at, 7, http::url(good));
            ASSERT_TRUE(http::script(version_name_, body, options));
        }

        EXPECT_EQ(run(), -1);
        expect_earlier_pair_untouched();
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        EXPECT_EQ(staging_entries(), (std::vector<std::string>{"patch.exe", "patch.json"}));
        EXPECT_FALSE(package_requested());
        EXPECT_TRUE(http::requests(good).empty());
    }
}

// Odd but well-formed manifests are taken: deep nesting in a key that is
// not read, and numbers that a double holds (kept by their low 32 bits).
TEST_F(CheckAndStage, OddButWellFormedManifestsAreStaged) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const struct {
        const char* label;
        std::string more;
        std::int32_t roll_length;
    } cases[] = {
        {"deep arrays in another key", ", \"x\": " + deep, 0},
        {"rollLength 2^64", ", \"rollLength\": 18446744073709551616", 0},
        {"rollLength 2^64 - 1", ", \"rollLength\": 18446744073709551615", -1},
        {"rollLength -2^63 - 1", ", \"rollLength\": -9223372036854775809", 0},
        {"rollLength 1e308", ", \"rollLength\": 1e308", 0},
        {"rollLength 1e-400", ", \"rollLength\": 1e-400", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        const std::string signature = publish_package(1000);
        std::string manifest = manifest_with("\"2.0\"", c.more);
        manifest.replace(manifest.find("{package}"), 9, http::url(package_name_));
        manifest.replace(manifest.find("c2lnbmF0dXJl"), 12, signature);
        ASSERT_TRUE(http::script(version_name_, manifest));

        EXPECT_EQ(run(), 0);
        EXPECT_EQ(update_manifest.rollLength, c.roll_length);
        EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(1000));
        EXPECT_TRUE(read_file(updater_config.patchVersion) == manifest);
    }
}

// The bound is the largest manifest taken, not a byte less.
TEST_F(CheckAndStage, ManifestOfExactlyTheBoundIsStaged) {
    const std::string manifest =
        padded_manifest(http::url(package_name_), publish_package(1000), net::max_memory_body);
    ASSERT_EQ(manifest.size(), net::max_memory_body);
    ASSERT_TRUE(http::script(version_name_, manifest));

    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(1000));
    EXPECT_TRUE(read_file(updater_config.patchVersion) == manifest);
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
}

// A package that fails to arrive or to verify leaves no tmpPatch and the
// earlier pending pair as it was.
TEST_F(CheckAndStage, PackageFailures) {
    const struct {
        const char* label;
        std::string package_options;  // for the package route, after size=
        std::string key;
        std::string sign_options;
        std::string public_key;  // a keys file; empty: rsa2048.pub
        bool sign_other_bytes;
    } cases[] = {
        {"404", "&status=404", "rsa2048", "", "", false},
        {"500", "&status=500", "rsa2048", "", "", false},
        {"redirect", "&status=302&location=http://127.0.0.1:1/", "rsa2048", "", "", false},
        {"redirect to file://", "&status=302&location=file:///etc/passwd", "rsa2048", "", "",
         false},
        {"308 redirect", "&status=308&location=http://127.0.0.1:1/", "rsa2048", "", "", false},
        {"dropped mid-body", "&drop_after=70000", "rsa2048", "", "", false},
        {"stalled", "&stall_after=70000", "rsa2048", "", "", false},
        {"other key", "", "rsa3072", "", "", false},
        {"SHA-1 signature", "", "rsa2048", "digest=sha1", "", false},
        {"PSS signature", "", "rsa2048", "padding=pss", "", false},
        {"unusable public key", "", "rsa2048", "", "rsa2048.pkcs1.pub", false},
        {"EC public key", "", "ec", "", "ec.pub", false},
        {"signature of other bytes", "", "rsa2048", "", "", true},
        {"empty signature", "", "", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        const std::size_t size = 300000;
        std::string signature;
        if (!c.key.empty()) {
            signature =
                publish_package(c.sign_other_bytes ? size + 1 : size, c.key, c.sign_options);
        }
        ASSERT_TRUE(
            http::script(package_name_, "", "size=" + std::to_string(size) + c.package_options));
        publish_manifest("2.0", signature);
        if (!c.public_key.empty())
            updater_config.publicKey = http::read_text(http::keys_file(c.public_key));

        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(package_requested());
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        expect_earlier_pair_untouched();
    }
}

// Records the largest tmpPatch seen while the package arrives.
struct PartialFileSeen {
    std::string path;
    std::uintmax_t largest = 0;

    static int record(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        auto& seen = *static_cast<PartialFileSeen*>(self);
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(seen.path, error);
        if (!error) seen.largest = std::max(seen.largest, size);
        return 0;
    }
};

// A package that stops arriving anywhere leaves nothing half done: the
// partial tmpPatch goes, the earlier pending pair stays byte for byte.
TEST_F(CheckAndStage, InterruptedPackageLeavesNothingHalfDone) {
    options_.bounds.stall_seconds = 1;
    // Larger than the file's write buffer, so a partial file shows on disk.
    const std::size_t size = 3 * package_write_buffer_bytes;
    const std::string half = std::to_string(size / 2);
    const std::string one_short = std::to_string(size - 1);
    const struct {
        std::string label;
        std::string options;
        std::size_t partial_seen;  // at least this much of tmpPatch was seen
    } cases[] = {
        {"dropped after the first byte", "&drop_after=1", 0},
        {"dropped halfway", "&drop_after=" + half, 0},
        {"dropped one byte short", "&drop_after=" + one_short, 0},
        {"stalled before the first byte", "&stall_after=0", 0},
        {"stalled halfway", "&stall_after=" + half, package_write_buffer_bytes},
        {"stalled one byte short", "&stall_after=" + one_short, 2 * package_write_buffer_bytes},
        // The connection closes as if the package were complete.
        {"cut short without a length", "&length=0&drop_after=" + half, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        const std::string signature = publish_package(size);
        ASSERT_TRUE(http::script(package_name_, "", "size=" + std::to_string(size) + c.options));
        publish_manifest("2.0", signature);
        PartialFileSeen seen{updater_config.tmpPatch};

        EXPECT_EQ(run(false, PartialFileSeen::record, &seen), -1);
        EXPECT_GE(seen.largest, c.partial_seen);
        EXPECT_TRUE(package_requested());
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        expect_earlier_pair_untouched();
        EXPECT_EQ(staging_entries(), (std::vector<std::string>{"patch.exe", "patch.json"}));
    }
}

// The disk fills up while the package is written: on a small tmpfs of its
// own that holds all three staging files, in a private mount namespace.
TEST_F(CheckAndStage, DiskFullWhileThePackageIsWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a small file system of its own (a tmpfs in a mount namespace); "
                    "shown natively";
#else
    CONTINUE_IN_PRIVATE_MOUNT_NAMESPACE();
    // The reserve would stop the download before the disk is full; with the
    // free space unknown it stops nothing, so this shows what a write that
    // fails does.
    options_.disk.space = [](const std::string&) { return files::VolumeSpace{}; };
    const struct {
        const char* label;
        std::size_t package_size;
        bool full_before;
    } cases[] = {
        {"fills up during the package", 300000, false},
        {"full before the package", 300000, true},
        // The whole package fits the write buffer; only the close fails.
        {"full, a package smaller than the write buffer", 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        const SmallFileSystem disk(dir().file("disk"), "64k");
        ASSERT_TRUE(disk.mounted());
        stage_earlier_pair_on(disk);
        if (c.full_before) fill_up(disk.file("filler"));
        publish_manifest("2.0", publish_package(c.package_size));

        EXPECT_EQ(run(), -1);
        EXPECT_TRUE(package_requested());
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        expect_earlier_pair_untouched();
    }
#endif
}

// The disk fills up while the manifest copy is written, after the package
// took the place of the earlier one: neither half of a pair is left behind.
TEST_F(CheckAndStage, DiskFullWhileTheManifestCopyIsWritten) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a small file system of its own (a tmpfs in a mount namespace); "
                    "shown natively";
#else
    CONTINUE_IN_PRIVATE_MOUNT_NAMESPACE();
    // The reserve would stop the download before the disk is full; with the
    // free space unknown it stops nothing, so this shows what a write that
    // fails does.
    options_.disk.space = [](const std::string&) { return files::VolumeSpace{}; };
    const SmallFileSystem disk(dir().file("disk"), "64k");
    ASSERT_TRUE(disk.mounted());
    stage_earlier_pair_on(disk);
    // The package fits on the disk; a manifest of 200 KB does not.
    const std::string signature = publish_package(1000);
    ASSERT_TRUE(
        http::script(version_name_, padded_manifest(http::url(package_name_), signature, 200000)));

    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(package_requested());
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
#endif
}

// A tmpPatch that names a device that is always full (like /dev/full; here a
// node of our own on a private tmpfs, so nothing of the machine's is at
// stake): the package cannot be written, and the device is neither read as a
// package (it reads as endless zeros) nor removed.
TEST_F(CheckAndStage, FullDeviceAsTmpPatchIsNeitherReadNorRemoved) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a device node of its own; shown natively";
#else
    CONTINUE_IN_PRIVATE_MOUNT_NAMESPACE();
    // The reserve would stop the download before the disk is full; with the
    // free space unknown it stops nothing, so this shows what a write that
    // fails does.
    options_.disk.space = [](const std::string&) { return files::VolumeSpace{}; };
    for (const std::size_t package_size : {std::size_t{300000}, std::size_t{1000}}) {
        SCOPED_TRACE(std::to_string(package_size) + " bytes");
        fresh_round();
        stage_earlier_pair();
        const SmallFileSystem devices(dir().file("devices"), "64k");
        ASSERT_TRUE(devices.mounted());
        updater_config.tmpPatch = devices.file("full");
        ASSERT_EQ(mknod(updater_config.tmpPatch.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
        publish_manifest("2.0", publish_package(package_size));

        EXPECT_EQ(run(), -1);
        expect_earlier_pair_untouched();
        struct stat device {};
        if (stat(updater_config.tmpPatch.c_str(), &device) != 0) {
            ADD_FAILURE() << "the device was removed";
            continue;
        }
        EXPECT_TRUE(S_ISCHR(device.st_mode));
        EXPECT_EQ(device.st_rdev, makedev(1, 7));
    }
#endif
}

TEST(StagingDecision, ReserveRoomAndFolder) {
    const std::uint64_t reserve = 1000;
    const struct {
        std::int64_t free_bytes;
        std::uint64_t unwritten, more;
        bool leaves;
    } writes[] = {
        {-1, 0, 1u << 30, true},  // unknown: refuses nothing
        {1000 + 100, 0, 100, true},
        {1000 + 100, 0, 101, false},
        {1000 + 100, 60, 40, true},
        {1000 + 100, 60, 41, false},
        {1000 + 100, 101, 0, false},
        {1000, 0, 0, true},
        {999, 0, 0, false},
        {0, 0, 1, false},
        {INT64_MAX, UINT64_MAX, UINT64_MAX, false},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(std::to_string(w.free_bytes) + " free, " + std::to_string(w.unwritten) +
                     " unwritten, " + std::to_string(w.more) + " more");
        EXPECT_EQ(leaves_reserve(w.free_bytes, w.unwritten, w.more, reserve), w.leaves);
    }
    EXPECT_EQ(room_above_reserve(-1, reserve), -1);
    EXPECT_EQ(room_above_reserve(999, reserve), 0);
    EXPECT_EQ(room_above_reserve(1000, reserve), 0);
    EXPECT_EQ(room_above_reserve(1001, reserve), 1);
    EXPECT_EQ(room_above_reserve(INT64_MAX, 0), INT64_MAX);
    EXPECT_EQ(free_space_folder("C:\\Users\\Jos\xC3\xA9\\bin\\tmp.exe"),
              "C:\\Users\\Jos\xC3\xA9\\bin\\");
    EXPECT_EQ(free_space_folder("\\\\server\\share\\tmp.exe"), "\\\\server\\share\\");
    EXPECT_EQ(free_space_folder("/tmp/x/tmp.exe"), "/tmp/x/");
    EXPECT_EQ(free_space_folder("tmp.exe"), "");
}

// The reserve scales with the volume: 5 % of it, at most 256 MiB, so that a
// small or nearly full volume still takes a small package.
TEST(StagingDecision, ReserveOfAVolume) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    const struct {
        std::uint64_t volume_bytes;
        std::uint64_t reserve;
    } volumes[] = {
        {0, 256 * mib},  // size unknown: the full reserve
        {99, 0},
        {100, 5},
        {100 * mib, 5 * mib},
        {100 * mib + 99, 5 * mib},
        {4000 * mib, 200 * mib},
        {5100 * mib, 255 * mib},
        {5200 * mib, 256 * mib},
        {std::uint64_t{2} << 40, 256 * mib},
        {UINT64_MAX, 256 * mib},
    };
    for (const auto& v : volumes) {
        SCOPED_TRACE(std::to_string(v.volume_bytes) + " bytes");
        EXPECT_EQ(reserve_bytes(v.volume_bytes), v.reserve);
    }
    static_assert(reserve_cap_bytes == 256 * mib);
}

// The free space as the staging sees it: a fake reading per call (on a
// volume of volume_bytes), the folder each call asked about.
struct FakeFreeSpace {
    std::vector<std::int64_t> readings;  // the last one repeats
    std::int64_t volume_bytes;
    std::vector<std::string> folders;

    files::VolumeSpace read(const std::string& folder) {
        folders.push_back(folder);
        const std::size_t i = std::min(folders.size(), readings.size()) - 1;
        return {readings[i], volume_bytes};
    }
};

// The download stops before the volume would fall below the reserve, and a
// package announced larger than the room is refused before a byte of it is
// written: tmpPatch goes, the earlier pending pair stays.
TEST_F(CheckAndStage, ReserveStopsTheDownload) {
    // On a volume this large the reserve is its cap.
    constexpr std::int64_t large_volume = std::int64_t{1} << 40;
    const std::uint64_t reserve = reserve_cap_bytes;
    const auto above = [&](std::int64_t bytes) {
        return static_cast<std::int64_t>(reserve) + bytes;
    };
    // A 100 MiB volume keeps 5 MiB.
    constexpr std::int64_t small_volume = std::int64_t{100} << 20;
    const auto above_small = [](std::int64_t bytes) { return (std::int64_t{5} << 20) + bytes; };
    const std::size_t large = 8u << 20;
    const struct {
        const char* label;
        std::size_t size;
        const char* options;
        std::vector<std::int64_t> readings;
        int result;
        bool requested;
        bool written;  // any of the package reached tmpPatch
        std::int64_t volume = large_volume;
    } cases[] = {
        {"announced length fits exactly", 1000, "", {above(1000)}, 0, true, true},
        {"announced length one byte too large", 1000, "", {above(999)}, -1, true, false},
        // Larger than the write buffer: a sink that only refused the last
        // byte would have put most of it on the disk.
        {"announced length of a large package one byte too large",
         large,
         "",
         {above(static_cast<std::int64_t>(large) - 1)},
         -1,
         true,
         false},
        {"no room at all: nothing is asked", 1000, "", {above(0)}, -1, false, false},
        {"below the reserve already", 1000, "", {above(-5000)}, -1, false, false},
        {"unknown free space refuses nothing", 1000, "", {-1}, 0, true, true},
        {"no length, too large", 300000, "&length=0", {above(100000)}, -1, true, false},
        {"no length, fits", 300000, "&length=0", {above(300000)}, 0, true, true},
        // Announced within the room, but other programs fill the volume meanwhile.
        {"others write meanwhile", large, "", {above(2 * large), above(0)}, -1, true, true},
        // The reserve follows the volume's size.
        {"small volume, fits above its 5 %",
         1000,
         "",
         {above_small(1000)},
         0,
         true,
         true,
         small_volume},
        {"small volume, one byte too large",
         1000,
         "",
         {above_small(999)},
         -1,
         true,
         false,
         small_volume},
        {"small volume, no length, too large",
         300000,
         "&length=0",
         {above_small(100000)},
         -1,
         true,
         false,
         small_volume},
        {"volume size unknown: the full reserve", 1000, "", {above(999)}, -1, true, false, -1},
        {"volume size unknown, fits", 1000, "", {above(1000)}, 0, true, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        const std::string signature = publish_package(c.size);
        ASSERT_TRUE(http::script(package_name_, "", "size=" + std::to_string(c.size) + c.options));
        const std::string manifest = publish_manifest("2.0", signature);
        FakeFreeSpace space{c.readings, c.volume, {}};
        options_.disk.space = [&](const std::string& folder) { return space.read(folder); };
        PartialFileSeen seen{updater_config.tmpPatch};

        EXPECT_EQ(run(false, PartialFileSeen::record, &seen), c.result);
        EXPECT_EQ(package_requested(), c.requested);
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        ASSERT_FALSE(space.folders.empty());
        for (const std::string& folder : space.folders) EXPECT_EQ(folder, dir().file(""));
        if (c.result == 0) {
            EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(c.size));
            EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
        } else {
            expect_earlier_pair_untouched();
            if (!c.written) {
                EXPECT_EQ(seen.largest, 0u);
            }
        }
        if (c.readings.size() > 1) {
            EXPECT_GT(space.folders.size(), 1u);
        }
    }
}

// What the staging flushed and renamed, and what the files were at each call.
struct DiskCalls {
    std::vector<std::string> events;
    int fail_flush = 0;  // the number of the flush that fails, 0: none
    int flushes = 0;

    StagingDisk disk(const UpdaterConfig& config, const std::string& earlier) {
        StagingDisk real = system_staging_disk();
        return {real.space,
                [this, real, &config, earlier](std::FILE* file) {
                    const bool flushed = real.flush(file);
                    events.push_back(
                        "flush tmpPatch=" + std::to_string(read_file(config.tmpPatch).size()) +
                        " patch=" + (read_file(config.patch) == earlier ? "earlier" : "other") +
                        " patchVersion=" + std::to_string(read_file(config.patchVersion).size()));
                    return flushed && ++flushes != fail_flush;
                },
                [this, real](const std::string& from, const std::string& to) {
                    events.push_back("rename " + from + " -> " + to);
                    return real.rename(from, to);
                }};
    }
};

// The package is on the device before it is renamed into patch, and the
// manifest copy before it counts as written; a flush that fails counts as a
// write that failed.
TEST_F(CheckAndStage, PackageAndManifestCopyAreFlushedBeforeTheyCount) {
    const std::size_t size = 3 * package_write_buffer_bytes + 17;
    const struct {
        const char* label;
        int fail_flush;
        int result;
    } cases[] = {
        {"both flushes work", 0, 0},
        {"the package's flush fails", 1, -1},
        {"the manifest copy's flush fails", 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        const std::string manifest = publish_manifest("2.0", publish_package(size));
        DiskCalls calls{{}, c.fail_flush, 0};
        options_.disk = calls.disk(updater_config, earlier_package);

        EXPECT_EQ(run(), c.result);
        const std::string size_text = std::to_string(size);
        const std::string earlier_size = std::to_string(earlier_manifest.size());
        std::vector<std::string> expected = {
            // All of the package written, the earlier pair still in place.
            "flush tmpPatch=" + size_text + " patch=earlier patchVersion=" + earlier_size};
        if (c.fail_flush != 1) {
            expected.push_back("rename " + updater_config.tmpPatch + " -> " + updater_config.patch);
            // The manifest copy written in place, not closed yet.
            expected.push_back("flush tmpPatch=0 patch=other patchVersion=" +
                               std::to_string(manifest.size()));
        }
        EXPECT_EQ(calls.events, expected);
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        if (c.fail_flush == 0) {
            EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(size));
            EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
        } else if (c.fail_flush == 1) {
            expect_earlier_pair_untouched();
        } else {
            EXPECT_FALSE(file_exists(updater_config.patch));
            EXPECT_FALSE(file_exists(updater_config.patchVersion));
        }
    }
}

TEST_F(CheckAndStage, PackageSizesAroundTheReadBuffer) {
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536},
          std::size_t{3 * 65536}, std::size_t{1024 * 1024 + 1}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        fresh_round();
        const std::string manifest = publish_manifest("2.0", publish_package(size));
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(file_exists(updater_config.patch));
        EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(size));
        EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    }
}

TEST_F(CheckAndStage, TmpPatchThatCannotBeCreatedAndIsNotThere) {
    stage_earlier_pair();
    publish_manifest("2.0", publish_package(1000));
    updater_config.tmpPatch = dir().file("no-such-directory") + "/tmp.exe";
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(package_requested());
    expect_earlier_pair_untouched();
}

// A tmpPatch that cannot be opened for writing but is there (another user's
// file, which is neither writable nor ours to make writable): the check goes
// on with that file without a download.
TEST_F(CheckAndStage, LeftoverTmpPatchThatCannotBeRewritten) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file of another owner; Wine keeps no owners of its own, shown "
                    "natively";
#else
    for (const bool verifies : {true, false}) {
        SCOPED_TRACE(verifies ? "a leftover that verifies" : "one that does not");
        fresh_round();
        stage_earlier_pair();
        const std::string manifest = publish_manifest("2.0", publish_package(5000));
        const std::string leftover = http::generated_body(verifies ? 5000 : 4999);
        dir().write("tmp.exe", leftover);
        int result = 0;
        ASSERT_EQ(chmod(updater_config.tmpPatch.c_str(), 0444), 0);
        if (geteuid() == 0) {
            ASSERT_EQ(chown(updater_config.tmpPatch.c_str(), 65534, 65534), 0);
        }
        {
            const WithoutPermissionOverride unprivileged;
            if (!unprivileged.works()) {
                GTEST_SKIP() << "cannot drop the permission override of root here";
            }
            result = run();
        }
        EXPECT_FALSE(package_requested());
        if (verifies) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(read_file(updater_config.patch), leftover);
            EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
            EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        } else {
            EXPECT_EQ(result, -1);
            expect_earlier_pair_untouched();
            EXPECT_FALSE(file_exists(updater_config.tmpPatch));
        }
    }
#endif
}

// Read-only staging files (left so by a user, a copy tool, a restore) are the
// updater's own: each is made writable and replaced, instead of failing the
// staging at every start.
TEST_F(CheckAndStage, ReadOnlyStagingFilesAreReplaced) {
    const struct {
        const char* label;
        bool tmp_patch, patch, patch_version;
    } cases[] = {
        {"tmpPatch", true, false, false},
        {"patch", false, true, false},
        {"patchVersion", false, false, true},
        {"all three", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fresh_round();
        stage_earlier_pair();
        dir().write("tmp.exe", "a leftover");
        const std::string manifest = publish_manifest("2.0", publish_package(5000));
        std::vector<std::string> read_only;
        if (c.tmp_patch) read_only.push_back(updater_config.tmpPatch);
        if (c.patch) read_only.push_back(updater_config.patch);
        if (c.patch_version) read_only.push_back(updater_config.patchVersion);
        int result = 0;
#ifdef _WIN32
        for (const std::string& path : read_only)
            ASSERT_TRUE(SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY));
        if (std::FILE* probe = std::fopen(read_only.front().c_str(), "ab")) {
            std::fclose(probe);
            for (const std::string& path : read_only)
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            GTEST_SKIP() << "a read-only file can still be opened for writing here (Wine run as "
                            "root does not enforce the attribute); shown natively and by the "
                            "end-to-end test run as a standard user";
        }
        result = run();
#else
        for (const std::string& path : read_only) ASSERT_EQ(chmod(path.c_str(), 0444), 0);
        {
            const WithoutPermissionOverride unprivileged;
            if (!unprivileged.works()) {
                GTEST_SKIP() << "cannot drop the permission override of root here";
            }
            result = run();
        }
#endif
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(package_requested());
        EXPECT_TRUE(read_file(updater_config.patch) == http::generated_body(5000));
        EXPECT_EQ(read_file(updater_config.patchVersion), manifest);
        EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    }
}

// A directory (or a device) at patch or patchVersion could never take a
// staged file: refused before the package is asked for, so that it is not
// downloaded again at every start. Nothing there is touched.
TEST_F(CheckAndStage, NoFileAtAStagingNameIsRefusedBeforeTheDownload) {
    for (const char* name : {"tmp.exe", "patch.exe", "patch.json"}) {
        SCOPED_TRACE(name);
        fresh_round();
        std::filesystem::create_directory(dir().file(name));
        dir().write(std::string(name) + "/inside.txt", "kept");
        publish_manifest("2.0", publish_package(3000));

        EXPECT_EQ(run(), -1);
        EXPECT_FALSE(package_requested());
        EXPECT_EQ(read_file(dir().file(std::string(name) + "/inside.txt")), "kept");
        for (const std::string* path :
             {&updater_config.tmpPatch, &updater_config.patch, &updater_config.patchVersion})
            if (*path != dir().file(name)) {
                EXPECT_FALSE(file_exists(*path));
            }
    }
}

TEST_F(CheckAndStage, TmpPatchThatCannotBeReadIsLeftAlone) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a file that can be written but not read; Wine does not enforce "
                    "access control lists, shown natively";
#else
    stage_earlier_pair();
    publish_manifest("2.0", publish_package(5000));
    dir().write("tmp.exe", "");
    ASSERT_EQ(chmod(updater_config.tmpPatch.c_str(), 0200), 0);
    int result = 0;
    {
        const WithoutPermissionOverride unprivileged;
        if (!unprivileged.works()) {
            GTEST_SKIP() << "cannot drop the permission override of root here";
        }
        result = run();
    }
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(package_requested());
    EXPECT_TRUE(read_file(updater_config.tmpPatch) == http::generated_body(5000));
    expect_earlier_pair_untouched();
#endif
}

// A package is only installed together with its manifest copy: one that
// cannot be written takes the staged package out again, so the next start is
// a normal start that checks anew.
TEST_F(CheckAndStage, PatchVersionThatCannotBeCreatedTakesThePackageOut) {
    stage_earlier_pair();
    publish_manifest("2.0", publish_package(3000));
    updater_config.patchVersion = dir().file("no-such-directory") + "/patch.json";
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_FALSE(file_exists(updater_config.patchVersion));
}

// An old patch that can never be removed (here a directory with something
// in it): refused before the download, nothing else changes.
TEST_F(CheckAndStage, OldPatchThatCannotBeRemoved) {
    dir().write("patch.json", earlier_manifest);
    std::filesystem::create_directory(updater_config.patch);
    dir().write("patch.exe/inside.txt", "held");
    publish_manifest("2.0", publish_package(3000));
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(package_requested());
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_EQ(read_file(dir().file("patch.exe/inside.txt")), "held");
    EXPECT_EQ(read_file(updater_config.patchVersion), earlier_manifest);
}

TEST_F(CheckAndStage, TmpPatchThatCannotBeRenamed) {
    dir().write("patch.json", earlier_manifest);
    updater_config.patch = dir().file("no-such-directory") + "/patch.exe";
    publish_manifest("2.0", publish_package(3000));
    EXPECT_EQ(run(), -1);
    EXPECT_TRUE(package_requested());
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_EQ(read_file(updater_config.patchVersion), earlier_manifest);
}

// A rename that fails after the earlier patch was removed (here: tmpPatch
// on another file system) cannot bring that patch back; what stays true is
// that no unverified or partial file is left as patch.
TEST_F(CheckAndStage, RenameAcrossFileSystemsFailsWithoutAPartialPatch) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a second file system; shown natively";
#else
    struct stat shm {
    }, tmp{};
    if (stat("/dev/shm", &shm) != 0 || stat(dir().path().c_str(), &tmp) != 0 ||
        shm.st_dev == tmp.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    stage_earlier_pair();
    updater_config.tmpPatch = "/dev/shm/" + http::unique_name("tmp.exe");
    publish_manifest("2.0", publish_package(3000));
    EXPECT_EQ(run(), -1);
    EXPECT_FALSE(file_exists(updater_config.tmpPatch));
    EXPECT_FALSE(file_exists(updater_config.patch));
    EXPECT_EQ(read_file(updater_config.patchVersion), earlier_manifest);
#endif
}

TEST_F(CheckAndStage, EmptyOnFinishIsSkipped) {
    publish_manifest("2.0", publish_package(100));
    EXPECT_EQ(check_and_stage_update(false, {}, nullptr, nullptr, options_), 0);
    updater_config.versionUrl = "http://127.0.0.1:1/";
    EXPECT_EQ(check_and_stage_update(false, {}, nullptr, nullptr, options_), -1);
}

// Progress follows the package only: every report carries its size (or 0
// before the size is known), never the manifest's.
struct TotalsSeen {
    std::vector<curl_off_t> totals;
    static int record(void* self, curl_off_t total, curl_off_t, curl_off_t, curl_off_t) {
        static_cast<TotalsSeen*>(self)->totals.push_back(total);
        return 0;
    }
};

TEST_F(CheckAndStage, ProgressIsReportedForThePackageOnly) {
    const std::size_t size = 2 * 1024 * 1024;
    const std::string manifest = publish_manifest("2.0", publish_package(size));
    TotalsSeen seen;
    EXPECT_EQ(run(false, TotalsSeen::record, &seen), 0);
    ASSERT_FALSE(seen.totals.empty());
    for (const curl_off_t total : seen.totals) {
        EXPECT_TRUE(total == 0 || total == static_cast<curl_off_t>(size)) << total;
    }
    EXPECT_EQ(seen.totals.back(), static_cast<curl_off_t>(size));
}

TEST_F(CheckAndStage, DownloadProgressEndsAtOneHundred) {
    publish_manifest("2.0", publish_package(3 * 1024 * 1024));
    test_support::ProgressTarget target;
    ASSERT_TRUE(target.valid());
    ProgressContext progress{target.handle()};
    EXPECT_EQ(run(true, download_progress, &progress), 0);
    const std::vector<int> seen = test_support::positions(target.take());
    ASSERT_FALSE(seen.empty());
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LE(seen[i - 1], seen[i]) << "at " << i;
    }
    EXPECT_EQ(seen.back(), 100);
    EXPECT_EQ(test_support::ProgressTarget::sent_count(), 0);
}

TEST_F(CheckAndStage, NoProgressWithoutACallback) {
    publish_manifest("2.0", publish_package(300000));
    test_support::ProgressTarget target;
    ProgressContext progress{target.handle()};
    EXPECT_EQ(run(true, nullptr, &progress), 0);
    EXPECT_TRUE(target.take().empty());
}

}  // namespace
