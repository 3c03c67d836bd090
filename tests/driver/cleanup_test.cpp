// remove_stale_versions on real directories, with the pause counted instead
// of slept.

#include <windows.h>
//
#include <winioctl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "driver/cleanup.h"
#include "probe_files.h"
#include "temp_dir.h"
#include "unique_handle.h"
#include "updater_config.h"
#include "utf8.h"
#include "utf8_files.h"
#include "version_manifest.h"

namespace {

using test_support::file_exists;
using test_support::TempDir;

// What the counting pause saw.
int pauses = 0;
// The length last asked for, in milliseconds. Like its neighbours it lives outside the fixture,
// because the pause is a static function without an object to write to; SetUp clears it.
unsigned long paused_ms = 0;
// The content of versionsDir during the last pause. A stale version still listed here shows that
// the removal had not begun.
std::vector<std::string> entries_at_pause;

// The entries of a directory in the order the file system lists them.
std::vector<std::string> list(const std::string& directory) {
    // The star is appended as is, so directory must end in a backslash: "versions\" searches
    // inside it, while "versions" would search beside it. A directory that cannot be searched
    // gives an empty list, the same as an empty one.
    std::vector<std::string> names;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = found.cFileName;
        // The two dot entries are dropped so that an emptied directory compares equal to an empty
        // list.
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return names;
}

// Makes link a directory junction to target (a full path); false where the
// file system cannot.
bool make_junction(const std::wstring& link, const std::wstring& target) {
    // A junction is reparse data attached to a directory, so an empty directory has to exist under
    // the link's name first.
    if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
    // CreateFileW opens a directory only with the backup flag, and the reparse flag addresses the
    // directory itself instead of what it leads to. The handle shares nothing, so it has to be
    // closed, as it is on return, before the link can be used.
    const unique_handle directory(
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (directory.get() == INVALID_HANDLE_VALUE) return false;

    // The mount-point layout of a reparse data buffer.
    struct {
        // The offsets and lengths below are in bytes, and the offsets count from the start of
        // names. The tag, data_length and reserved form a header of 8 bytes that data_length
        // itself leaves out.
        DWORD tag;
        WORD data_length;
        WORD reserved;
        WORD substitute_offset;
        WORD substitute_length;
        WORD print_offset;
        WORD print_length;
        WCHAR names[1024];
    } buffer{};
    const std::wstring substitute = L"\\??\\" + target;
    // Both names are stored with a closing null, which the zeroed buffer already supplies. For the
    // target "C:\t" of 4 characters the substitute has 8, so 8 + 1 + 4 + 1 = 14 characters are
    // needed.
    const std::size_t characters = substitute.size() + 1 + target.size() + 1;
    if (characters > 1024) return false;
    substitute.copy(buffer.names, substitute.size());
    target.copy(buffer.names + substitute.size() + 1, target.size());
    buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
    // The lengths leave out the closing null, but the offset of the print name steps over it. With
    // "C:\t" that makes a substitute length of 16 bytes, a print offset of 18 and a print length
    // of 8.
    buffer.substitute_length = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    buffer.print_offset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
    buffer.print_length = static_cast<WORD>(target.size() * sizeof(WCHAR));
    // Counted from substitute_offset on: four WORDs and both names with their nulls. With "C:\t"
    // that is 8 + 28 = 36, and the call below passes 44 with the header.
    buffer.data_length = static_cast<WORD>(4 * sizeof(WORD) + characters * sizeof(WCHAR));
    DWORD returned = 0;
    return DeviceIoControl(directory.get(), FSCTL_SET_REPARSE_POINT, &buffer,
                           8 + buffer.data_length, nullptr, 0, &returned, nullptr) != FALSE;
}

// Runs the cleanup on a fresh versions directory. The cleanup takes its directory and the
// installed version from the globals updater_config and installed_manifest, so a test makes its
// directories, sets the version, calls run and then looks at the disk and at the pause counters.
class Cleanup : public ::testing::Test {
protected:
    void SetUp() override {
        pauses = 0;
        paused_ms = 0;
        entries_at_pause.clear();
        versions = dir.prefix() + "versions\\";
        ASSERT_TRUE(CreateDirectoryA(versions.c_str(), nullptr));
        // Both globals outlive a test, so they are built anew here; a version or setting left by
        // an earlier test would otherwise decide what this one keeps.
        updater_config = UpdaterConfig{};
        updater_config.versionsDir = versions;
        installed_manifest = VersionManifest{};
    }

    // Lists the directory at the moment of the call, before it returns to the cleanup. It reads
    // the configured versionsDir, not the fixture's member, since a static function has no
    // fixture.
    static void counting_pause(unsigned long milliseconds) {
        ++pauses;
        paused_ms = milliseconds;
        entries_at_pause = list(updater_config.versionsDir);
    }
    // Uses the form without an updater folder; CleanupGuard calls the one that takes it.
    static void run() { remove_stale_versions(counting_pause); }

    // A version directory with a file, and a nested directory with a file
    // (the name in UTF-8).
    void make_version(const std::string& name) {
        // The wide calls let a name hold characters outside the ANSI code page. They also take
        // plain paths, so a trailing dot or blank in name would be trimmed; tests that need such
        // names build them with long_form. The nested data directory makes a removal that does not
        // descend fail.
        ASSERT_TRUE(CreateDirectoryW(to_wide(versions + name).c_str(), nullptr));
        files::output(versions + name + "\\updater.exe", std::ios::binary) << "exe " + name;
        ASSERT_TRUE(CreateDirectoryW(to_wide(versions + name + "\\data").c_str(), nullptr));
        files::output(versions + name + "\\data\\file.txt", std::ios::binary) << "data";
    }
    // Asks about the entry itself, so a link counts as present even when its target is gone.
    // Failure of any kind reads as absent, and the plain path cannot tell "2.0." from "2.0";
    // exists_long can.
    bool present(const std::string& relative) const {
        return GetFileAttributesW(to_wide(versions + relative).c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    TempDir dir;
    // Ends in a backslash. It is kept apart from updater_config.versionsDir, so a test may point
    // the setting elsewhere or respell it and still check the same directory.
    std::string versions;
};

TEST_F(Cleanup, RemovesOlderVersionsWithTheirContentsAfterOnePause) {
    make_version("1.0");
    make_version("1.1");
    make_version("1.2");
    installed_manifest.version = "1.2";
    run();
    EXPECT_FALSE(present("1.0"));
    EXPECT_FALSE(present("1.1"));
    EXPECT_TRUE(present("1.2\\updater.exe"));
    EXPECT_TRUE(present("1.2\\data\\file.txt"));
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(paused_ms, 100u);
    EXPECT_EQ(entries_at_pause.size(), 3u) << "the pause comes before the first removal";
}

// The pause delays a start, so it is expected only when something is about to be removed.
TEST_F(Cleanup, OnlyTheInstalledVersionMeansNoPauseAndNothingRemoved) {
    make_version("1.2");
    installed_manifest.version = "1.2";
    run();
    EXPECT_TRUE(present("1.2\\updater.exe"));
    EXPECT_TRUE(present("1.2\\data\\file.txt"));
    EXPECT_EQ(pauses, 0);
}

// Entries are judged by name and identity, not by kind: a file that is no version at all is stale
// too and brings the pause with it.
TEST_F(Cleanup, LooseFileIsRemoved) {
    make_version("1.2");
    test_support::write_text(versions + "notes.txt", "x");
    installed_manifest.version = "1.2";
    run();
    EXPECT_FALSE(present("notes.txt"));
    EXPECT_TRUE(present("1.2\\updater.exe"));
    EXPECT_EQ(pauses, 1);
}

// The installed version's directory under another spelling that the file
// system resolves to it stays; only a name that resolves elsewhere goes.
struct SpellingCase {
    // Becomes the last part of the test's name, where GoogleTest accepts letters, digits and
    // underscores; a spelling such as "2.0." could not serve there.
    const char* label;
    const char* directory;  // as made on disk
    const char* installed;  // as the installed manifest names it
};

// Adds the parameter to the Cleanup fixture, so its SetUp, make_version and run serve each
// spelling unchanged.
class CleanupSpelling : public Cleanup, public ::testing::WithParamInterface<SpellingCase> {};

// Windows trims a trailing dot or blank from a plain path and ignores case, so "2.0." opens the
// directory 2.0 although the strings differ. "beta.1" guards the other side: it begins like the
// installed "beta" but is another directory, so a comparison by prefix would wrongly keep it.
TEST_P(CleanupSpelling, InstalledDirectoryUnderAnotherSpellingStays) {
    make_version(GetParam().directory);
    make_version("beta.1");
    make_version("1.2");
    installed_manifest.version = GetParam().installed;
    run();
    EXPECT_TRUE(present(std::string(GetParam().directory) + "\\updater.exe"));
    EXPECT_TRUE(present(std::string(GetParam().directory) + "\\data\\file.txt"));
    EXPECT_FALSE(present("beta.1"));
    EXPECT_FALSE(present("1.2"));
    EXPECT_EQ(pauses, 1);
}

// The version is UTF-8 (from JSON), and so is each name it is compared with,
// whether or not the ANSI code page can spell it: the installed version's
// directory stays, its look-alikes go.
TEST_F(Cleanup, NonAsciiNamesAreComparedInUtf8) {
    // The look-alikes differ from the kept name in one spot: another number, a missing character,
    // or a plain e where the kept name has an accented one. The last is what a lossy conversion to
    // a code page could make of it, and then the wrong directory would stay.
    const struct {
        const char* keep;
        std::vector<const char*> others;
    } rows[] = {
        {"2.0-\xC3\xA9", {"1.0-\xC3\xA9", "2.0-e"}},
        {"\xE7\x89\x88\xE6\x9C\xAC-2", {"\xE7\x89\x88\xE6\x9C\xAC-1", "\xE7\x89\x88-2"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.keep);
        make_version(row.keep);
        for (const char* other : row.others) make_version(other);
        // The directory kept for the first row is still there in the second, where it is stale in
        // its turn. It goes in the same run as that row's others, so the count is set back to 0
        // and one pause is expected again.
        installed_manifest.version = row.keep;
        pauses = 0;
        run();
        EXPECT_TRUE(present(std::string(row.keep) + "\\updater.exe"));
        EXPECT_TRUE(present(std::string(row.keep) + "\\data\\file.txt"));
        for (const char* other : row.others) EXPECT_FALSE(present(other)) << other;
        EXPECT_EQ(pauses, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CleanupSpelling,
                         ::testing::Values(SpellingCase{"OtherCase", "Beta", "beta"},
                                           SpellingCase{"TrailingDot", "2.0", "2.0."},
                                           SpellingCase{"TrailingBlank", "2.0", "2.0 "},
                                           SpellingCase{"Exact", "beta", "beta"}),
                         [](const ::testing::TestParamInfo<SpellingCase>& info) {
                             // Without this function the cases would be numbered, and a failure
                             // would not tell which spelling it was.
                             return std::string(info.param.label);
                         });

TEST_F(Cleanup, InstalledDirectoryNamedByItsShortAliasStays) {
    make_version("long version name");
    make_version("1.2");
    wchar_t short_path[MAX_PATH];
    const std::string long_path = versions + "long version name";
    const std::wstring wide_long(long_path.begin(), long_path.end());
    // Shortens each part of the path that has an alias, so the part after the last backslash is
    // cut out below: a version is one name inside versionsDir, not a path.
    const DWORD length = GetShortPathNameW(wide_long.c_str(), short_path, MAX_PATH);
    ASSERT_GT(length, 0u);
    const std::wstring short_full(short_path, length);
    const std::wstring alias = short_full.substr(short_full.rfind(L'\\') + 1);
    // A volume may keep no short names; the call then hands back the long one, and the test would
    // merely repeat the exact spelling.
    if (alias == L"long version name") GTEST_SKIP() << "no 8.3 aliases here";
    installed_manifest.version = std::string(alias.begin(), alias.end());
    run();
    EXPECT_TRUE(present("long version name\\updater.exe"));
    EXPECT_FALSE(present("1.2"));
}

// Where the installed version's directory does not exist, the names decide.
TEST_F(Cleanup, WithoutTheInstalledDirectoryNamesAreComparedByteForByte) {
    make_version("Beta");
    make_version("1.2");
    // No directory answers to "gamma", so there is no identity to compare with. Neither name
    // equals it, and both go.
    installed_manifest.version = "gamma";
    run();
    EXPECT_FALSE(present("Beta"));
    EXPECT_FALSE(present("1.2"));
    EXPECT_EQ(pauses, 1);
}

// versionsDir as the settings may name it, joined to a root two levels above
// the updater's folder: the root itself, the folder above it, the program
// folder, the updater's own folder, under other spellings too. None of them
// belongs to the cleanup: nothing anywhere is removed, and there is no pause.
class CleanupGuard : public ::testing::Test {
protected:
    // Builds a whole installation in which the updater lies two levels below the root. The
    // directories are listed parents first, because CreateDirectoryA makes one level at a time.
    void SetUp() override {
        pauses = 0;
        root = dir.prefix() + "install\\";
        bin = root + "Program Files\\bin\\";
        for (const std::string& made :
             {root, root + "Program Files\\", bin, root + "versions\\", root + "versions\\0.9\\",
              root + "versions\\1.0\\", dir.prefix() + "neighbour\\"})
            ASSERT_TRUE(CreateDirectoryA(made.c_str(), nullptr)) << made;
        for (const std::string& file : sentinels()) test_support::write_text(file, "keep");
        updater_config = UpdaterConfig{};
        installed_manifest = VersionManifest{};
        installed_manifest.version = "1.0";
    }
    // One file for each place a misdirected cleanup could reach: the root, the program folder, the
    // updater's folder, both versions and a folder beside the installation. The paths hang on root
    // and bin, so SetUp must have set those first.
    std::vector<std::string> sentinels() const {
        return {root + "settings.json",
                root + "Program Files\\app.exe",
                bin + "updater.cfg",
                bin + "updater.exe",
                root + "versions\\0.9\\old.dll",
                root + "versions\\1.0\\updater.exe",
                dir.prefix() + "neighbour\\data.txt"};
    }
    static void counting_pause(unsigned long) { ++pauses; }
    void run(const std::string& versions_value) {
        updater_config.versionsDir = bin + "..\\..\\" + versions_value;
        const std::wstring updater(bin.begin(), bin.end());
        remove_stale_versions(updater, counting_pause);
    }
    // Returns the full path with its parts shortened. Where the volume keeps no short names the
    // path comes back as it was, and the caller's alias is simply the long name once more.
    std::string short_alias(const std::string& path) const {
        const std::wstring wide(path.begin(), path.end());
        wchar_t alias[MAX_PATH];
        const DWORD length = GetShortPathNameW(wide.c_str(), alias, MAX_PATH);
        const std::wstring result(alias, length);
        return std::string(result.begin(), result.end());
    }

    TempDir dir;
    std::string root;
    std::string bin;
};

TEST_F(CleanupGuard, VersionsDirAtOrAboveTheUpdaterRemovesNothing) {
    const std::string short_program = short_alias(root + "Program Files");
    const std::string alias = short_program.substr(short_program.rfind('\\') + 1);
    // Each value resolves to the updater's folder or to one that contains it. "versions\..\"
    // collapses to the root although it mentions versions, "program files\BIN\" differs in case
    // alone, and "..\..\" climbs two levels above the root. A comparison of path text would miss
    // several of these.
    const std::vector<std::string> values = {
        "",
        ".\\",
        "..\\",
        "Program Files\\",
        "Program Files\\bin\\",
        "program files\\BIN\\",
        "Program Files",
        "Program Files\\bin\\.\\",
        "versions\\..\\",
        alias + "\\bin\\",
        "..\\..\\",
    };
    for (const std::string& value : values) {
        SCOPED_TRACE("versionsDir \"" + value + "\"");
        pauses = 0;
        run(value);
        EXPECT_EQ(pauses, 0);
        for (const std::string& file : sentinels()) EXPECT_TRUE(file_exists(file)) << file;
    }
    // The same tree with a versionsDir of its own is cleaned.
    run("versions\\");
    // The counterpart to the loop: it shows that the zero counts above came from the refusal and
    // not from a cleanup that had nothing to do. The last pass left pauses at 0, so the 1 belongs
    // to this run.
    EXPECT_EQ(pauses, 1);
    EXPECT_FALSE(file_exists(root + "versions\\0.9"));
    EXPECT_TRUE(file_exists(root + "versions\\1.0\\updater.exe"));
}

TEST_F(CleanupGuard, JunctionToTheUpdatersFolderRemovesNothing) {
    const std::wstring link = std::wstring(root.begin(), root.end()) + L"link";
    const std::string target = root + "Program Files";
    if (!make_junction(link, std::wstring(target.begin(), target.end())))
        GTEST_SKIP() << "directory junctions cannot be created here (error " << GetLastError()
                     << ")";
    run("link\\");
    EXPECT_EQ(pauses, 0);
    for (const std::string& file : sentinels()) EXPECT_TRUE(file_exists(file)) << file;
}

TEST_F(Cleanup, EmptyInstalledVersionRemovesEverything) {
    // The version stays as SetUp left it, so no entry matches an installed one.
    make_version("1.0");
    run();
    EXPECT_TRUE(list(versions).empty());
    EXPECT_EQ(pauses, 1);
}

TEST_F(Cleanup, MissingVersionsDirReturnsAtOnceWithoutPause) {
    updater_config.versionsDir = dir.prefix() + "absent\\";
    // A version is set, so the quick return comes from the absent directory and not from an empty
    // version.
    installed_manifest.version = "1.2";
    run();
    EXPECT_EQ(pauses, 0);
}

TEST_F(Cleanup, VersionsDirThatIsAFileIsLeftAlone) {
    test_support::write_text(dir.file("plain"), "x");
    // The trailing backslash makes the setting look like a directory while the name belongs to a
    // file.
    updater_config.versionsDir = dir.prefix() + "plain\\";
    run();
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(file_exists(dir.file("plain")));
}

// Entries are looked for inside the directory, never beside it.
TEST_F(Cleanup, VersionsDirWithoutTrailingBackslashStillMeansItsEntries) {
    // Joined without a separator, the search pattern would be "versions*". It would find
    // "versions" and its neighbour "versions-old" instead of 1.0 and 1.2, and the neighbour would
    // be removed as stale.
    make_version("1.0");
    make_version("1.2");
    ASSERT_TRUE(CreateDirectoryA(dir.file("versions-old").c_str(), nullptr));
    updater_config.versionsDir = dir.prefix() + "versions";
    installed_manifest.version = "1.2";
    run();
    EXPECT_FALSE(present("1.0"));
    EXPECT_TRUE(present("1.2\\updater.exe"));
    EXPECT_TRUE(file_exists(dir.file("versions-old")));
}

// Another process holds one file of a stale version open without delete
// sharing: that version is removed up to the failure, the rest goes on.
TEST_F(Cleanup, FileInUseStopsOnlyItsOwnEntry) {
    make_version("1.0");
    make_version("1.1");
    make_version("2.0");
    // The extra files spread over the alphabet, so that entries are likely to stand both before
    // and after the held one in the listing.
    const std::string stale = versions + "1.0\\";
    for (const char* name : {"a.txt", "m.txt", "z.txt"})
        test_support::write_text(stale + name, name);
    const std::string held = stale + "held.txt";
    test_support::write_text(held, "held");

    test_support::Probe holder;
    ASSERT_TRUE(test_support::install_probe(dir.file("holder.exe"), holder));
    // Both files are written before the process starts: one names the file to open, and the other
    // keeps the process running until the test deletes it.
    test_support::write_text(holder.open_file(), held);
    test_support::write_text(holder.hold_file(), "");
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string command_line = "\"" + holder.exe + "\"";
    ASSERT_TRUE(CreateProcessA(holder.exe.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, &startup, &info));
    const unique_handle process(info.hProcess);
    const unique_handle thread(info.hThread);
    // The process opens the file some time after CreateProcessA returns, so the test waits for its
    // sign of life. The failed delete that follows then proves that the file is really held;
    // without that the test could pass for the wrong reason.
    ASSERT_TRUE(test_support::wait_for_starts(holder, 1)) << "the holder did not start";
    ASSERT_FALSE(DeleteFileA(held.c_str())) << "the held file can be deleted after all";

    // Depth first, in listing order: what comes before the held file goes.
    const std::vector<std::string> order = list(stale);
    // Read before the run, because the removal follows this order and the entries are gone
    // afterwards. With held.txt first nothing would go before the failure, and the expectations
    // below would say nothing about a partial removal.
    ASSERT_NE(order.front(), "held.txt") << "listed first: the removal would not be partial";
    installed_manifest.version = "2.0";
    run();

    bool reached_held = false;
    // Entries before held.txt are expected gone, that file and those after it still there. If the
    // order is a.txt, data, held.txt, m.txt, then a.txt and data are gone while held.txt and m.txt
    // remain.
    for (const std::string& name : order) {
        if (name == "held.txt") reached_held = true;
        EXPECT_EQ(present("1.0\\" + name), reached_held) << name;
    }
    EXPECT_TRUE(present("1.0"));
    // 1.1 is gone although 1.0 could not be emptied: a failure ends the work on its own entry, not
    // the run.
    EXPECT_FALSE(present("1.1"));
    EXPECT_TRUE(present("2.0\\updater.exe"));
    EXPECT_EQ(pauses, 1);

    // Deleting the hold file lets the process end. The wait matters, since the held file cannot be
    // deleted until the process has closed its handle; it is limited to a minute so that a stuck
    // process fails the test rather than hanging it.
    DeleteFileA(holder.hold_file().c_str());
    EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
    // Released: the next start finishes the job.
    run();
    EXPECT_FALSE(present("1.0"));
}

// Where links can be made, they are removed as links: their targets stay.
TEST_F(Cleanup, LinksAreRemovedWithoutTouchingTheirTargets) {
    // The target lies beside versions, not in it, so its file can vanish only if the cleanup goes
    // through a link.
    ASSERT_TRUE(CreateDirectoryA(dir.file("target").c_str(), nullptr));
    test_support::write_text(dir.file("target\\keep.txt"), "keep");
    make_version("1.2");
    installed_manifest.version = "1.2";
    const std::wstring directory_link = std::wstring(versions.begin(), versions.end()) + L"1.0";
    const std::wstring file_link = std::wstring(versions.begin(), versions.end()) + L"1.1";
    const std::string target = dir.file("target");
    const std::wstring wide_target(target.begin(), target.end());
    // Making symbolic links takes a privilege or developer mode on Windows, so a refusal skips the
    // test instead of failing it.
    if (!CreateSymbolicLinkW(directory_link.c_str(), wide_target.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "symbolic links cannot be created here (error " << GetLastError() << ")";
    const std::wstring keep = wide_target + L"\\keep.txt";
    ASSERT_TRUE(CreateSymbolicLinkW(file_link.c_str(), keep.c_str(), 0));
    // Reads through both links before the run. If they led nowhere, the target would survive
    // whatever the cleanup did.
    if (test_support::read_file(versions + "1.0\\keep.txt") != "keep" ||
        test_support::read_file(versions + "1.1") != "keep")
        GTEST_SKIP() << "symbolic link creation reports success but makes no usable link here";
    ASSERT_NE(GetFileAttributesW(directory_link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u)
        << "the link is not reported as a reparse point";

    run();
    // GetFileAttributesW reports on the link and not on its target, so an invalid result means
    // that the link itself is gone.
    EXPECT_EQ(GetFileAttributesW(directory_link.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesW(file_link.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(test_support::read_file(dir.file("target\\keep.txt")), "keep");
    EXPECT_TRUE(present("1.2\\updater.exe"));
}

// Tested apart from symbolic links because a junction needs no special privilege: this case can
// run where the other is skipped. It is also another kind of reparse point, with a tag of its own.
TEST_F(Cleanup, JunctionIsRemovedWithoutTouchingItsTarget) {
    ASSERT_TRUE(CreateDirectoryA(dir.file("target").c_str(), nullptr));
    test_support::write_text(dir.file("target\\keep.txt"), "keep");
    make_version("1.2");
    installed_manifest.version = "1.2";
    const std::wstring link = std::wstring(versions.begin(), versions.end()) + L"1.0";
    const std::string target = dir.file("target");
    if (!make_junction(link, std::wstring(target.begin(), target.end())))
        GTEST_SKIP() << "directory junctions cannot be created here (error " << GetLastError()
                     << ")";
    // Checked first, since a junction that leads nowhere would leave the target untouched in any
    // case.
    ASSERT_EQ(test_support::read_file(versions + "1.0\\keep.txt"), "keep")
        << "the junction does not lead to its target";

    run();
    EXPECT_EQ(GetFileAttributesW(link.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(test_support::read_file(dir.file("target\\keep.txt")), "keep");
    EXPECT_TRUE(present("1.2\\updater.exe"));
}

// The name as the listing gives it, reached through the long form of its
// full path: the only way to make or find CON, "trail." and the like.
std::wstring long_form(const std::string& full_path) { return L"\\\\?\\" + to_wide(full_path); }

// The long form switches off the trimming of names, so "2.0." and "2.0" are told apart here, and
// paths beyond 260 characters can be asked about.
bool exists_long(const std::string& full_path) {
    return GetFileAttributesW(long_form(full_path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// CREATE_NEW refuses a name that already exists, so a name that was changed on the way into that
// of another entry would show up as a failure.
bool make_file_long(const std::string& full_path, DWORD attributes = FILE_ATTRIBUTE_NORMAL) {
    const HANDLE file = CreateFileW(long_form(full_path).c_str(), GENERIC_WRITE, 0, nullptr,
                                    CREATE_NEW, attributes, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// Names a plain path cannot address: the plain form trims the dot or blank,
// or takes the name for a device. Each holds a file, as a directory would.
const char* const unaddressable_names[] = {"trail.", "trail ", "CON", "com1", "nul.txt", "AUX"};

TEST_F(Cleanup, NamesAPlainPathCannotAddressAreRemovedWithTheirParents) {
    make_version("2.0");
    installed_manifest.version = "2.0";
    // Loose entries of versionsDir, and the same names inside a stale version
    // and inside a directory that ends in a dot.
    for (const char* name : unaddressable_names)
        ASSERT_TRUE(make_file_long(versions + name)) << name;
    // The parent "0.6." cannot be addressed by a plain path itself, so the long form has to be
    // carried down through the whole descent and not applied to the last name alone.
    for (const char* parent : {"0.9", "0.6."}) {
        ASSERT_TRUE(CreateDirectoryW(long_form(versions + parent).c_str(), nullptr)) << parent;
        for (const char* name : unaddressable_names)
            ASSERT_TRUE(make_file_long(versions + parent + "\\" + name)) << parent << name;
        // A directory with a device name, holding a file with a trailing dot: both difficulties on
        // one path.
        ASSERT_TRUE(CreateDirectoryW(long_form(versions + parent + "\\LPT1").c_str(), nullptr));
        ASSERT_TRUE(make_file_long(versions + parent + "\\LPT1\\trail."));
    }
    // A stale directory spelt as the installed one plus a dot is another
    // directory: it goes, the installed one stays.
    ASSERT_TRUE(CreateDirectoryW(long_form(versions + "2.0.").c_str(), nullptr));
    // The file makes the directory non-empty. A cleanup that reached it by a plain path would land
    // in 2.0 and empty the installed version instead.
    ASSERT_TRUE(make_file_long(versions + "2.0.\\CON"));

    run();
    // The listing gives names as they are stored, so any leftover shows up here, even one that
    // present could not address.
    EXPECT_EQ(list(versions), std::vector<std::string>{"2.0"});
    EXPECT_TRUE(present("2.0\\updater.exe"));
    EXPECT_TRUE(present("2.0\\data\\file.txt"));
    EXPECT_EQ(pauses, 1);
}

TEST_F(Cleanup, PathsPastTwoHundredSixtyCharactersAreRemoved) {
    make_version("2.0");
    installed_manifest.version = "2.0";
    std::string deep = versions + "0.9";
    ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr));
    const std::string step(60, 'd');
    // Each step adds 61 characters, a backslash and 60 letters. Starting from 60 characters, six
    // steps give 60 + 6 * 61 = 426, well past the 260 that a plain path may have.
    while (deep.size() < 400) {
        deep += "\\" + step;
        ASSERT_TRUE(CreateDirectoryW(long_form(deep).c_str(), nullptr)) << deep.size();
    }
    // The file at the bottom is read-only as well, so clearing the attribute has to work on a long
    // path too.
    ASSERT_TRUE(make_file_long(deep + "\\pack-1.pack", FILE_ATTRIBUTE_READONLY));

    run();
    EXPECT_FALSE(exists_long(versions + "0.9"));
    EXPECT_TRUE(present("2.0\\updater.exe"));
}

// Windows refuses to delete a read-only file, and a read-only directory is
// what Wine shows for one the user cannot write: both are made writable
// first, files and directories alike, at any depth.
TEST_F(Cleanup, ReadOnlyEntriesAreRemoved) {
    make_version("2.0");
    installed_manifest.version = "2.0";
    make_version("0.9");
    ASSERT_TRUE(CreateDirectoryW(to_wide(versions + "0.9\\objects").c_str(), nullptr));
    test_support::write_text(versions + "0.9\\objects\\pack-1.pack", "pack");
    test_support::write_text(versions + "0.8", "loose");
    // Covers a nested file, a nested directory, the version directory and a loose file. One that
    // stayed read-only would keep its parent from becoming empty, and so from being removed.
    for (const char* read_only : {"0.9\\objects\\pack-1.pack", "0.9\\objects", "0.9", "0.8"})
        ASSERT_TRUE(
            SetFileAttributesW(to_wide(versions + read_only).c_str(), FILE_ATTRIBUTE_READONLY))
            << read_only;
    // Hidden and system stay beside read-only: the attribute is cleared alone.
    ASSERT_TRUE(SetFileAttributesW(
        to_wide(versions + "0.9\\updater.exe").c_str(),
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));

    run();
    EXPECT_FALSE(present("0.9"));
    EXPECT_FALSE(present("0.8"));
    EXPECT_TRUE(present("2.0\\updater.exe"));
    EXPECT_EQ(pauses, 1);
}

// A read-only file whose removal fails (held open without delete sharing)
// stays read-only: the attribute is shared by every hard link to the file.
TEST_F(Cleanup, ReadOnlyIsRestoredWhenTheRemovalFails) {
    make_version("2.0");
    installed_manifest.version = "2.0";
    make_version("0.9");
    const std::wstring held = to_wide(versions + "0.9\\held.pack");
    test_support::write_text(versions + "0.9\\held.pack", "held");
    ASSERT_TRUE(SetFileAttributesW(held.c_str(), FILE_ATTRIBUTE_READONLY));
    // Sharing is checked for each handle, so one in this same process is enough to block the
    // removal. Reading and writing are shared but deleting is not, which makes the delete fail
    // while the attributes can still be changed.
    const unique_handle holder(CreateFileW(held.c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_NE(holder.get(), INVALID_HANDLE_VALUE);

    run();
    EXPECT_TRUE(present("0.9\\held.pack"));
    // The content would not tell whether the attribute was put back: it has to be cleared for the
    // attempt and set again once that has failed.
    const DWORD after = GetFileAttributesW(held.c_str());
    ASSERT_NE(after, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(after & FILE_ATTRIBUTE_READONLY, 0u) << "read-only was not put back";
    EXPECT_TRUE(present("2.0\\updater.exe"));
}

// A stale version's hard link to a read-only file elsewhere: the link goes,
// the file outside keeps its read-only attribute (links share it).
TEST_F(Cleanup, HardLinkToAReadOnlyFileElsewhereLeavesItReadOnly) {
    make_version("2.0");
    installed_manifest.version = "2.0";
    make_version("0.9");
    const std::wstring outside = to_wide(dir.prefix() + "outside.dll");
    test_support::write_text(dir.prefix() + "outside.dll", "outside");
    const std::wstring link = to_wide(versions + "0.9\\linked.dll");
    if (!CreateHardLinkW(link.c_str(), outside.c_str(), nullptr))
        GTEST_SKIP() << "hard links cannot be created here (error " << GetLastError() << ")";
    // Set through the outside name and read back through the link. If the link does not show it,
    // the two names do not share attributes on this volume and the test has nothing to prove.
    ASSERT_TRUE(SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_READONLY));
    const DWORD before = GetFileAttributesW(link.c_str());
    ASSERT_NE(before, INVALID_FILE_ATTRIBUTES);
    if ((before & FILE_ATTRIBUTE_READONLY) == 0)
        GTEST_SKIP() << "the links of one file do not share its attributes here";

    run();
    EXPECT_FALSE(present("0.9"));
    // The file has lost one of its two names but lives on under this one. The attribute cleared to
    // remove the link was cleared for this name too, so it must be set again here.
    const DWORD after = GetFileAttributesW(outside.c_str());
    ASSERT_NE(after, INVALID_FILE_ATTRIBUTES) << "the file outside went with its link";
    EXPECT_NE(after & FILE_ATTRIBUTE_READONLY, 0u) << "read-only was not put back";
    EXPECT_EQ(test_support::read_file(dir.prefix() + "outside.dll"), "outside");
    // Windows refuses to delete a read-only file, so the attribute is cleared before the temporary
    // directory is taken down.
    SetFileAttributesW(outside.c_str(), FILE_ATTRIBUTE_NORMAL);
}

// ---- The decisions over identities -------------------------------------------

TEST(CleanupDecisions, ReadOnlyRestoredWhereTheFileOutlivesTheEntry) {
    // links is the number of names before the removal. With 1, removing the entry removes the file
    // and nothing is left to restore; with 2, one name remains and shares the cleared attribute.
    // An unknown count of 0 leans towards restoring.
    const struct {
        bool removed;
        unsigned long links;
        bool restored;
    } rows[] = {
        {true, 1, false},                    // the only name went with the file
        {true, 2, true},                     // another name keeps the file
        {true, 5, true},  {false, 1, true},  // the entry stays
        {false, 2, true}, {true, 0, false},  // a count that could not be read
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.removed ? "removed" : "kept") + ", " +
                     std::to_string(row.links) + " links");
        EXPECT_EQ(read_only_restored(row.removed, row.links), row.restored);
    }
}

TEST(CleanupDecisions, DirectoryAndAncestors) {
    // The chain runs from the directory itself up to the root, each element ending in a backslash
    // even if the input had none. For a network path it goes on past the share to "\\server\", as
    // the steps follow the backslashes alone. An empty path has no chain.
    const struct {
        const wchar_t* directory;
        std::vector<std::wstring> chain;
    } rows[] = {
        {L"C:\\A\\B\\bin\\", {L"C:\\A\\B\\bin\\", L"C:\\A\\B\\", L"C:\\A\\", L"C:\\"}},
        {L"C:\\A\\bin", {L"C:\\A\\bin\\", L"C:\\A\\", L"C:\\"}},
        {L"C:\\", {L"C:\\"}},
        {L"\\\\server\\share\\bin\\",
         {L"\\\\server\\share\\bin\\", L"\\\\server\\share\\", L"\\\\server\\"}},
        {L"", {}},
    };
    for (const auto& row : rows) {
        const std::wstring directory = row.directory;
        EXPECT_EQ(directory_and_ancestors(directory), row.chain)
            << std::string(directory.begin(), directory.end());
    }
}

TEST(CleanupDecisions, ExtendedLengthForm) {
    // A network path trades its two leading backslashes for "\\?\UNC\", and "\\.\" is exchanged
    // for "\\?\". A path already in the long form stays as it is, so applying the function twice
    // does no harm. "C:versions\" depends on the current directory of the drive, and "1:\x" does
    // not begin with a drive letter.
    const struct {
        const wchar_t* full;
        const wchar_t* extended;
    } rows[] = {
        {L"C:\\versions\\", L"\\\\?\\C:\\versions\\"},
        {L"z:\\a b\\trail.\\", L"\\\\?\\z:\\a b\\trail.\\"},
        {L"C:\\", L"\\\\?\\C:\\"},
        {L"\\\\server\\share\\versions\\", L"\\\\?\\UNC\\server\\share\\versions\\"},
        {L"\\\\?\\C:\\versions\\", L"\\\\?\\C:\\versions\\"},
        {L"\\\\?\\UNC\\server\\share\\", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\.\\C:\\versions\\", L"\\\\?\\C:\\versions\\"},
        // Not full paths: left for the caller to see.
        {L"versions\\", L"versions\\"},
        {L"C:versions\\", L"C:versions\\"},
        {L"1:\\x", L"1:\\x"},
        {L"", L""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(extended_length_form(row.full), row.extended) << to_utf8(row.full);
    }
}

TEST(CleanupDecisions, AttributesToRemoveAndToRestore) {
    // FILE_ATTRIBUTE_NORMAL is valid only by itself, so it appears exactly where no other settable
    // attribute is left. Read-only, hidden and system are 1 + 2 + 4 = 7: writable gives 6 and
    // restored gives 7 again. Read-only with directory loses both in writable, which leaves
    // normal.
    const struct {
        DWORD attributes;
        DWORD writable;
        DWORD restored;
    } rows[] = {
        {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
         FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM},
        // What cannot be set is never passed on.
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL,
         FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT,
         FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.attributes);
        EXPECT_EQ(writable_attributes(row.attributes), row.writable);
        EXPECT_EQ(restored_attributes(row.attributes), row.restored);
    }
}

TEST(CleanupDecisions, VersionsDirRemovableOnlyWhenKnownAndNotAboveTheUpdater) {
    // Two identities are equal only when all three numbers are: the volume and both halves of the
    // file index. 7, 0, 10 and 8, 0, 10 lie on different volumes, and 7, 1, 10 differs in the high
    // half alone.
    const FileIdentity bin{7, 0, 10}, program{7, 0, 11}, root{7, 0, 12};
    const FileIdentity versions{7, 0, 20}, same_index_other_volume{8, 0, 10};
    const FileIdentity high_differs{7, 1, 10};
    // The gap stands for an ancestor whose identity could not be read. It must not end the search,
    // because root comes after it and still has to be recognised.
    const std::vector<std::optional<FileIdentity>> chain = {bin, program, std::nullopt, root};
    const struct {
        std::optional<FileIdentity> versions_dir;
        bool removable;
    } rows[] = {
        {versions, true},      {same_index_other_volume, true},
        {high_differs, true},  {bin, false},
        {program, false},      {root, false},
        {std::nullopt, false},
    };
    // An unknown versionsDir is refused, since it cannot be ruled out that it holds the updater.
    // The number printed on failure is the low index, with 0 for the unknown one.
    for (const auto& row : rows) {
        EXPECT_EQ(versions_dir_removable(row.versions_dir, chain), row.removable)
            << (row.versions_dir ? row.versions_dir->index_low : 0);
    }
    // With no known ancestors nothing can match, so a versionsDir whose identity is known may be
    // cleaned.
    EXPECT_TRUE(versions_dir_removable(versions, {}));
}

TEST(CleanupDecisions, EntryKeptByNameOrByIdentity) {
    const FileIdentity installed{3, 0, 40}, other{3, 0, 41};
    // Name or identity is enough to keep an entry, but an identity counts only when both sides are
    // known. The last row matters most: two empty optionals compare equal in C++, so a bare
    // comparison would keep 0.9, and with it each entry that could not be identified.
    const struct {
        const char* name;
        std::optional<FileIdentity> entry;
        std::optional<FileIdentity> installed_identity;
        bool kept;
    } rows[] = {
        {"1.0", other, installed, true},  // the name alone keeps
        {"Beta", installed, installed, true},
        {"Beta", other, installed, false},
        {"Beta", std::nullopt, installed, false},
        {"Beta", installed, std::nullopt, false},  // no installed directory: names decide
        {"0.9", std::nullopt, std::nullopt, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(entry_kept(row.name, "1.0", row.entry, row.installed_identity), row.kept)
            << row.name;
    }
}

}  // namespace
