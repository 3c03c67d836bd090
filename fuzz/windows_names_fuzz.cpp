// Bytes as names and paths, compared and resolved as Windows does: the
// rules config, check and pack share for whether two names are one file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "publish/rules/windows_names.h"

namespace {

bool only_dots_and_blanks(const std::string& name) {
    return name.find_first_not_of(". ") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Two names, split at the first NUL.
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string a = input.substr(0, split);
    const std::string b = split == std::string::npos ? std::string() : input.substr(split + 1);

    // The key is a fixed point: a key's key is itself, so comparing keys
    // is an equivalence.
    const std::string key = windows_name_key(a);
    FUZZ_CHECK(windows_name_key(key) == key);
    FUZZ_CHECK(key.size() <= 2 * a.size());  // folding at most doubles a character's bytes
    FUZZ_CHECK(same_windows_name(a, a));
    FUZZ_CHECK(same_windows_name(a, b) == same_windows_name(b, a));
    FUZZ_CHECK(same_windows_name(a, b) == (key == windows_name_key(b)));
    // Trailing dots and blanks do not make another name.
    if (!only_dots_and_blanks(a)) {
        FUZZ_CHECK(same_windows_name(a, a + ". ."));
    }

    // The spelling of two versions: identical only byte for byte, and the
    // same from either side.
    const VersionSpelling spelling = version_spelling(a, b);
    FUZZ_CHECK((spelling == VersionSpelling::identical) == (a == b));
    FUZZ_CHECK(spelling == version_spelling(b, a));
    FUZZ_CHECK((spelling == VersionSpelling::different) == !same_windows_name(a, b));

    // A resolved path holds only folder and file keys, at most one per step.
    std::vector<std::string> keys;
    if (resolve_windows_path(a, b, keys)) {
        std::size_t steps = 2;
        for (const char c : a + "/" + b) steps += c == '/' || c == '\\';
        FUZZ_CHECK(keys.size() <= steps);
        for (const std::string& step : keys) {
            FUZZ_CHECK(!step.empty() && step != "." && step != "..");
            FUZZ_CHECK(step.find_first_of("\\/") == std::string::npos);
            FUZZ_CHECK(windows_name_key(step) == step);
        }
        // Resolving the keys again, joined, gives them back.
        std::string joined;
        for (const std::string& step : keys) joined += step + "\\";
        std::vector<std::string> again;
        FUZZ_CHECK(resolve_windows_path("", joined, again) && again == keys);
    }

    // The settings checks take any text.
    (void)diagnose_updater_name(a);
    (void)is_absolute_setting_path(a);
    (void)diagnose_updater_file({{"patch", a}, {"app", b}}, "updater.exe", "");
    (void)diagnose_updater_file({{"tmpPatch", b}}, a, "program\\bin\\");
    return 0;
}
