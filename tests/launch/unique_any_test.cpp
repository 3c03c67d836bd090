// The owner of Win32 resources: its invalid value is its own, and what it
// releases through may be given with the value.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "unique_handle.h"
#include "utf8.h"

namespace {

struct Releases {
    std::vector<std::intptr_t> released;
};

struct record_release {
    Releases* releases = nullptr;
    void operator()(void* value) const {
        releases->released.push_back(reinterpret_cast<std::intptr_t>(value));
    }
};

template <std::intptr_t invalid>
using recorded = unique_any<void*, record_release, invalid>;

void* value_of(std::intptr_t value) { return reinterpret_cast<void*>(value); }

// Each owner releases exactly what it holds, once, and never its own
// invalid value; another owner's invalid value is a value like any other.
TEST(UniqueAny, ReleasesEverythingButItsOwnInvalidValue) {
    const struct {
        std::intptr_t held;
        bool null_is_none;  // the owner of kernel objects, else that of files
        bool owned;
    } rows[] = {
        {0, true, false},   {-1, true, true}, {8, true, true},
        {-1, false, false}, {0, false, true}, {8, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.held) + (row.null_is_none ? " null" : " -1"));
        Releases releases;
        if (row.null_is_none) {
            const recorded<0> owner(value_of(row.held), record_release{&releases});
            EXPECT_EQ(static_cast<bool>(owner), row.owned);
        } else {
            const recorded<-1> owner(value_of(row.held), record_release{&releases});
            EXPECT_EQ(static_cast<bool>(owner), row.owned);
        }
        EXPECT_EQ(releases.released,
                  row.owned ? std::vector<std::intptr_t>{row.held} : std::vector<std::intptr_t>{});
    }
}

TEST(UniqueAny, MovesResetsAndOutParameters) {
    Releases releases;
    {
        recorded<-1> first(value_of(1), record_release{&releases});
        recorded<-1> second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(first.get(), value_of(-1));
        *second.put() = value_of(2);  // releases 1 first
        second.reset(value_of(3));    // releases 2
        EXPECT_EQ(second.release(), value_of(3));
        EXPECT_FALSE(second);
        *second.put() = value_of(4);
    }
    EXPECT_EQ(releases.released, (std::vector<std::intptr_t>{1, 2, 4}));
}

// A file that cannot be opened gives INVALID_HANDLE_VALUE, which the file
// owner holds as "nothing".
TEST(UniqueAny, FileOwnerTakesCreateFileResultsAsTheyAre) {
    test_support::TempDir dir;
    const std::wstring absent = to_wide(dir.prefix() + "absent\\file.txt");
    const unique_hfile missing(CreateFileW(absent.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_FALSE(missing);
    const std::wstring present = to_wide(dir.prefix() + "present.txt");
    const unique_hfile created(CreateFileW(present.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(created);
    WIN32_FIND_DATAW found;
    const unique_hfind search(FindFirstFileW(absent.c_str(), &found));
    EXPECT_FALSE(search);
}

}  // namespace
