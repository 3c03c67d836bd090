// The sealed prefix's file work on Linux, on a folder laid out as wineboot
// lays out a prefix: links to the home replaced, drives on the host removed.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "publish/platform/rehearse_host_prefix.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(SealedPrefix, ShellFoldersAndDrivesStayInside) {
    const test_support::TempDir dir;
    // The home lies beside the scratch folder, so a link to it leads out of both the prefix and
    // the scratch folder.
    const fs::path home = dir.path() / "home", prefix = dir.path() / "scratch/wineprefix";
    const fs::path user = prefix / "drive_c/users/me";
    fs::create_directories(home / "Documents");
    // The witness: if sealing emptied a folder through its link instead of removing the link, this
    // file would be gone.
    std::ofstream(home / "Documents/mine.txt") << "the publisher's";
    fs::create_directories(user / "AppData");
    fs::create_directory_symlink(home / "Documents", user / "Documents");
    fs::create_directory_symlink(home, user / "Desktop");
    fs::create_directories(prefix / "dosdevices");
    // A relative link that stays within the prefix, so it is kept.
    fs::create_directory_symlink("../drive_c", prefix / "dosdevices/c:");
    fs::create_directory_symlink("/", prefix / "dosdevices/z:");
    fs::create_directory_symlink("/media/cdrom", prefix / "dosdevices/d:");
    // One drive has two entries, "d:" for the folder and "d::" for the device, and both have to
    // go. The targets need not exist, since a symlink can dangle.
    fs::create_symlink("/dev/sr0", prefix / "dosdevices/d::");
    fs::create_symlink("/dev/ttyS0", prefix / "dosdevices/com1");

    std::string error;
    ASSERT_TRUE(seal_shell_folders(prefix.string(), error)) << error;
    for (const char* folder : {"Documents", "Desktop"}) {
        SCOPED_TRACE(folder);
        // Checked apart from the next line, because is_directory follows links and would accept
        // the old link too.
        EXPECT_FALSE(fs::is_symlink(user / folder));
        EXPECT_TRUE(fs::is_directory(user / folder));
        EXPECT_TRUE(fs::is_empty(user / folder));
    }
    EXPECT_TRUE(fs::exists(home / "Documents/mine.txt"));  // only the link went

    const fs::path scratch = dir.path() / "scratch";
    ASSERT_TRUE(map_drives(prefix.string(), scratch.string(), error)) << error;
    std::set<std::string> drives;
    for (const auto& entry : fs::directory_iterator(prefix / "dosdevices"))
        drives.insert(entry.path().filename().string());
    // z: is still listed but no longer leads to the host's root: it now points to the decoy folder
    // inside the scratch folder.
    EXPECT_EQ(drives, (std::set<std::string>{"c:", "com1", std::string{scratch_drive, ':'}, "z:"}));
    EXPECT_EQ(fs::read_symlink(prefix / "dosdevices" / std::string{scratch_drive, ':'}), scratch);
    EXPECT_EQ(fs::read_symlink(prefix / "dosdevices/z:"), scratch.string() + decoy_folder);
    EXPECT_TRUE(fs::is_directory(scratch.string() + decoy_folder));
}

TEST(SealedPrefix, HostPathsAsTheProgramsNameThem) {
    const std::string scratch = "/tmp/updater-rehearse-1", prefix = scratch + "/wineprefix";
    // The constant is a lower-case letter, as in the dosdevices link, while program paths show it
    // in upper case.
    const std::string drive{static_cast<char>(scratch_drive - 'a' + 'A'), ':'};
    struct Case {
        std::string host, windows;
    } cases[] = {
        {prefix + "/drive_c/users/me/Documents/a.txt", "C:\\users\\me\\Documents\\a.txt"},
        {prefix + "/drive_c", "C:\\"},
        {scratch + decoy_folder + "/home/me/x", "Z:\\home\\me\\x"},
        {scratch + "/root/program/bin", drive + "\\root\\program\\bin"},
        {scratch + "/home/.config/menus/a.menu", drive + "\\home\\.config\\menus\\a.menu"},
        {scratch + "-other/x", "\\\\?\\unix\\tmp\\updater-rehearse-1-other\\x"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.host);
        EXPECT_EQ(sealed_program_path(prefix, scratch, row.host), row.windows);
    }
}

TEST(SealedPrefix, CacheNamesFromTheWineVersion) {
    // Only the first line counts. Blank, parenthesis and tilde each become an underscore, so " ("
    // gives two, and the one the closing parenthesis would leave at the end is dropped.
    EXPECT_EQ(prefix_cache_name("wine-8.0 (Debian 8.0~repack-4)\n"), "wine-8.0__Debian_8.0_repack-4");
    EXPECT_EQ(prefix_cache_name("wine-9.0\nmore"), "wine-9.0");
    // With the slashes replaced, the dots are part of a single name and cannot climb out of a
    // folder.
    EXPECT_EQ(prefix_cache_name("../../x"), ".._.._x");
    EXPECT_EQ(prefix_cache_name(""), "");
}

}  // namespace
