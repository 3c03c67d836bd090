// The publisher's files and standard streams: paths in characters the ANSI
// code page cannot spell (under Wine the code page is 1252), and the decisions
// behind what reaches a console, a pipe or a file.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/cli/console_text.h"
#include "publish/platform/file_io.h"
#include "temp_dir.h"
#include "utf8_files.h"

namespace {

using test_support::TempDir;

// 用户 José 发布: CJK, an accented letter, and a blank.
const std::string folder_name = "\xE7\x94\xA8\xE6\x88\xB7 Jos\xC3\xA9 \xE5\x8F\x91\xE5\xB8\x83";

// A folder with that name inside a fresh temporary one, as a UTF-8 path.
struct UnicodeFolder {
    TempDir top;
    std::string path;

    UnicodeFolder() {
        const std::filesystem::path folder = top.path() / std::filesystem::u8path(folder_name);
        std::filesystem::create_directory(folder);
        path = folder.u8string() + static_cast<char>(std::filesystem::path::preferred_separator);
    }
    std::string file(const std::string& name) const { return path + name; }
    bool exists(const std::string& name) const {
        return std::filesystem::exists(std::filesystem::u8path(file(name)));
    }
};

TEST(PublishFiles, EveryFileCallTakesAUnicodeName) {
    const UnicodeFolder folder;
    const std::string key = folder.file("\xE7\xA7\x81\xE9\x92\xA5.pem");        // 私钥.pem
    const std::string document = folder.file("\xE7\x89\x88\xE6\x9C\xAC.json");  // 版本.json
    std::string error;

    ASSERT_TRUE(write_new_file(key, "private bytes\n", true, error)) << error;
    EXPECT_TRUE(folder.exists("\xE7\xA7\x81\xE9\x92\xA5.pem"));
    EXPECT_TRUE(path_exists(key));
    EXPECT_EQ(file_size(key), 14);
    EXPECT_FALSE(write_new_file(key, "again", false, error));
    EXPECT_NE(error.find("already exists"), std::string::npos) << error;
    EXPECT_NE(error.find(key), std::string::npos) << "the message names the file as given";

    std::string bytes;
    ASSERT_TRUE(read_whole_file(key, bytes));
    EXPECT_EQ(bytes, "private bytes\n");

    // replace_file: first a new file, then over the existing one, binary.
    ASSERT_TRUE(replace_file(document, "{\"a\": 1}\n", error)) << error;
    ASSERT_TRUE(replace_file(document, "{\"b\": 2}\n", error)) << error;
    ASSERT_TRUE(read_whole_file(document, bytes));
    EXPECT_EQ(bytes, "{\"b\": 2}\n");
    EXPECT_FALSE(path_exists(document + ".tmp"));

    std::string streamed;
    ASSERT_TRUE(stream_file(
        document, "hashing",
        [&](const unsigned char* piece, std::size_t size) {
            streamed.append(reinterpret_cast<const char*>(piece), size);
            return true;
        },
        error))
        << error;
    EXPECT_EQ(streamed, "{\"b\": 2}\n");

    ProgressFile progress_file;
    ASSERT_TRUE(open_progress_file(document, "verifying", progress_file));
    std::string through_stream((std::istreambuf_iterator<char>(*progress_file.stream)),
                               std::istreambuf_iterator<char>());
    EXPECT_EQ(through_stream, "{\"b\": 2}\n");
}

TEST(PublishFiles, MissingFilesAndFoldersAreNoFiles) {
    const UnicodeFolder folder;
    const std::string missing = folder.file("\xE7\xBC\xBA\xE5\xA4\xB1.exe");  // 缺失.exe
    std::string bytes, error;
    EXPECT_FALSE(path_exists(missing));
    EXPECT_EQ(file_size(missing), -1);
    EXPECT_FALSE(read_whole_file(missing, bytes));
    EXPECT_FALSE(stream_file(
        missing, "hashing", [](const unsigned char*, std::size_t) { return true; }, error));
    EXPECT_EQ(error, "cannot open " + missing);
    ProgressFile progress_file;
    EXPECT_FALSE(open_progress_file(missing, "verifying", progress_file));
    // A folder exists but has no file size.
    EXPECT_TRUE(path_exists(folder.path));
    EXPECT_EQ(file_size(folder.path.substr(0, folder.path.size() - 1)), -1);
    // Nothing lands in the folder by a failed replace either.
    EXPECT_FALSE(replace_file(folder.file("\xE7\xBC\xBA\xE5\xA4\xB1/x.json"), "{}", error));
}

TEST(PublishFiles, AReplaceThatCannotRenameSaysWhyAndLeavesNoTemporaryFile) {
    const UnicodeFolder folder;
    const std::string taken = folder.file("\xE7\x89\x88\xE6\x9C\xAC.json");  // a folder
    std::filesystem::create_directory(std::filesystem::u8path(taken));
    std::string error;
    EXPECT_FALSE(replace_file(taken, "{}", error));
    EXPECT_EQ(error.rfind("cannot replace " + taken + ": ", 0), 0u) << error;
    EXPECT_GT(error.size(), ("cannot replace " + taken + ": ").size()) << "with its reason";
    EXPECT_FALSE(path_exists(taken + ".tmp"));
}

TEST(PublishFiles, TheTemporaryFolderEndsInASeparatorAndExists) {
    const std::string folder = files::temporary_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), static_cast<char>(std::filesystem::path::preferred_separator));
    EXPECT_TRUE(files::exists(folder.substr(0, folder.size() - 1)));
}

TEST(PublishConsole, OnlyAConsoleGetsUtf16) {
    struct Case {
        HandleType type;
        bool answers_console_mode;
        StreamKind kind;
    } cases[] = {
        {HandleType::character, true, StreamKind::console},  // a console window
        {HandleType::character, false, StreamKind::bytes},   // NUL, a serial port
        {HandleType::pipe, false, StreamKind::bytes},        // | more, a script's capture
        {HandleType::disk, false, StreamKind::bytes},        // > file.txt
        {HandleType::unknown, false, StreamKind::bytes},     // no handle at all
        {HandleType::pipe, true, StreamKind::bytes},         // never UTF-16 into a pipe
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        EXPECT_EQ(stream_kind(c.type, c.answers_console_mode), c.kind);
    }
}

TEST(PublishConsole, ACharacterCutBetweenTwoWritesWaitsForItsRest) {
    // 用 is E7 94 A8; é is C3 A9; 😀 is F0 9F 98 80.
    struct Case {
        std::string text;
        std::size_t complete;
    } cases[] = {
        {"", 0},
        {"plain", 5},
        {"\xE7\x94\xA8", 3},
        {"a\xE7", 1},
        {"a\xE7\x94", 1},
        {"\xC3\xA9\xC3", 2},
        {"x\xF0\x9F\x98", 1},
        {"x\xF0\x9F\x98\x80", 5},
        {"end\n", 4},
        // Invalid bytes go out (as U+FFFD), they never hold the rest back.
        {"a\x80", 2},
        {"a\x80\x80\x80\x80", 5},
        {"a\xFF", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(complete_utf8_prefix(c.text), c.complete);
    }
}

}  // namespace
