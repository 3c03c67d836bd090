// Bytes as the names of a package's files and its version, through pack's
// layout: the name checks, the version carry rule, the plan and its UTF-16
// text. Properties: nothing crashes; a version or name the checks pass is
// UTF-8 without control characters or the characters Windows refuses; every
// plan path stays below the installation root and is carried into the plan
// text unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "publish/pack/layout.h"

namespace {

// The UTF-8 of UTF-16LE text (the plan's lines), for the round trip.
std::string from_utf16(const std::string& bytes) {
    std::string text;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        std::uint32_t unit = static_cast<unsigned char>(bytes[i]) |
                             (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1]))
                              << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const std::uint32_t low =
                static_cast<unsigned char>(bytes[i + 2]) |
                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        }
        if (unit < 0x80) {
            text += static_cast<char>(unit);
        } else if (unit < 0x800) {
            text += static_cast<char>(0xC0 | (unit >> 6));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else if (unit < 0x10000) {
            text += static_cast<char>(0xE0 | (unit >> 12));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | (unit >> 18));
            text += static_cast<char>(0x80 | ((unit >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (unit & 0x3F));
        }
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    // The first line is the version, the others the files' relative paths.
    std::string version = input.substr(0, input.find('\n'));
    PackValues values;
    values.settings.appName = "Fuzz";
    values.settings.currentVersion = "current.json";
    values.settings.patchVersion = "patch.json";
    values.settings.tmpPatch = "tmp.exe";
    values.settings.patch = "patch.exe";
    values.settings.app = "app.exe";
    values.settings.versionsDir = "versions\\";
    values.version = version;
    values.exe = "main.exe";
    values.files.push_back({"/src/main.exe", "main.exe"});
    for (std::size_t start = input.find('\n'); start != std::string::npos;) {
        const std::size_t end = input.find('\n', start + 1);
        const std::string name = input.substr(start + 1, end == std::string::npos
                                                             ? std::string::npos
                                                             : end - start - 1);
        if (!name.empty()) values.files.push_back({"/src/x", name});
        start = end;
    }

    if (version_carry_problem(version).empty()) {
        FUZZ_CHECK(!version.empty());
        for (const char c : version) {
            const auto byte = static_cast<unsigned char>(c);
            FUZZ_CHECK(byte >= 0x20 && byte != 0x7F);
            FUZZ_CHECK(std::string("<>:\"/\\|?*").find(c) == std::string::npos);
        }
        FUZZ_CHECK(!json_ascii_literal(version).empty());
    }
    for (const PackFile& file : values.files) {
        const std::string name = file.relative.substr(file.relative.find_last_of("\\/") + 1);
        if (windows_name_problem(name).empty()) {
            FUZZ_CHECK(!name.empty() && name.back() != '.' && name.back() != ' ');
        }
    }
    if (!pack_problem(values).empty()) return 0;

    const std::vector<PlanEntry> plan = pack_plan(values);
    FUZZ_CHECK(!plan.empty() && plan.back().path == "current.json");
    std::string expected;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Below the root: at most the two steps up to it, and only first.
        std::size_t depth = 0, ups = 0;
        std::string step;
        for (const char c : plan[i].path + "\\") {
            if (c != '\\') {
                step += c;
                continue;
            }
            if (step == "..") {
                ++ups;
                FUZZ_CHECK(depth == 0 && ups <= 2);
            } else {
                FUZZ_CHECK(!step.empty() && step != ".");
                ++depth;
            }
            step.clear();
        }
        expected += std::string(plan[i].kind == PlanEntry::Kind::folder ? "D " : "F ") +
                    plan_number(i) + " " + plan[i].path + "\r\n";
    }
    FUZZ_CHECK(from_utf16(plan_text(plan, false)) == expected);
    return 0;
}
