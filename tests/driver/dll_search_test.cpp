#include "driver/dll_search.h"

#include <gtest/gtest.h>

namespace {

// Which file and flags each late DLL is loaded with. Without
// SetDefaultDllDirectories (Windows 7 without KB2533623, which Wine cannot
// show) only the full System32 path keeps the program's folder out.
TEST(DllSource, Table) {
    const std::string system = "C:\\Windows\\system32";
    const struct {
        const char* name;
        bool restricted;
        std::string system_directory;
        DllSource expected;
    } cases[] = {
        {"USER32.dll", true, system, {"USER32.dll", load_library_search_system32}},
        {"bcrypt.dll", true, system, {"bcrypt.dll", load_library_search_system32}},
        {"USER32.dll",
         false,
         system,
         {"C:\\Windows\\system32\\USER32.dll", load_with_altered_search_path}},
        {"CRYPT32.dll",
         false,
         system,
         {"C:\\Windows\\system32\\CRYPT32.dll", load_with_altered_search_path}},
        // Version 6 lives in the side-by-side store: by name, found through the
        // manifest's activation context, either way.
        {"COMCTL32.dll", true, system, {"COMCTL32.dll", 0}},
        {"comctl32.dll", false, system, {"comctl32.dll", 0}},
        // No system folder known: nothing to load, never the bare name.
        {"USER32.dll", false, "", {"", 0}},
        {"USER32.dll", true, "", {"USER32.dll", load_library_search_system32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.restricted ? ", restricted" : ", not restricted") +
                     ", system folder \"" + c.system_directory + "\"");
        const DllSource source = dll_source(c.name, c.restricted, c.system_directory);
        EXPECT_EQ(source.file, c.expected.file);
        EXPECT_EQ(source.flags, c.expected.flags);
    }
}

}  // namespace
