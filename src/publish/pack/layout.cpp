/*
 * Turns the values of a package into one ordered list of destinations, checks that list, and
 * renders it as the installer's plan. layout_of is the shared core: pack_problem, pack_plan and
 * first_install_entries each build the same layout from it, so the paths that are checked are the
 * paths that are planned. A destination keeps its path twice, from the updater's folder for the
 * plan and from the root for comparing, and two paths are compared only after Windows' name rules
 * are applied. pack_problem has to return empty before the plan is built, because the later steps
 * do not report paths that fail to resolve.
 */
#include "publish/pack/layout.h"

#include <cstdio>

#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/rules/windows_names.h"
#include "publish/text/text.h"
#include "utf8_decode.h"

namespace {

// Text for a message: a JSON string literal, bytes that are not UTF-8 as \xNN.
std::string shown(const std::string& text) {
    std::vector<std::uint32_t> points;
    if (utf8::decode_all(text, points)) return json_string_literal(text);
    std::string literal = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 would be negative and print as ffffffe9; the
        // cast keeps it to two digits.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            literal += c;
        } else {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
            literal += buffer;
        }
    }
    return literal + "\"";
}

// UTF-16 code units of UTF-8 text (which the caller checked).
std::size_t utf16_length(const std::string& text) {
    std::vector<std::uint32_t> points;
    // Falls back to the byte count, which is at least a usable length when the text cannot be
    // decoded.
    if (!utf8::decode_all(text, points)) return text.size();
    std::size_t units = 0;
    // A code point from 0x10000 up takes a surrogate pair, so U+1F600 counts 2 while U+00E9 counts
    // 1.
    for (const std::uint32_t point : points) units += point >= 0x10000 ? 2 : 1;
    return units;
}

// Splits at either separator and keeps empty steps: "program\bin\" gives "program", "bin" and "".
// Callers decide whether an empty step is skipped or refused.
std::vector<std::string> split_steps(const std::string& path) {
    std::vector<std::string> steps;
    std::string step;
    for (const char c : path) {
        if (c == '\\' || c == '/') {
            steps.push_back(step);
            step.clear();
        } else {
            step += c;
        }
    }
    // Added without a test, so the result has at least one step, even for an empty path.
    steps.push_back(step);
    return steps;
}

// The folder part of a relative settings path ("..\app\demo.exe" gives
// "..\app", "demo.exe" gives "").
std::string folder_part(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// A relative path joined to another with '\', '/' as '\'; "" and "." dropped.
std::string joined(const std::string& folder, const std::string& relative) {
    std::string path;
    for (const std::string& part : {folder, relative}) {
        for (const std::string& step : split_steps(part)) {
            // Only empty and "." steps go; ".." is kept, so "program\bin" and "..\..\app" give
            // "program\bin\..\..\app". Applying ".." is left to resolve_below_root, which can then
            // tell when a path climbs out.
            if (step.empty() || step == ".") continue;
            if (!path.empty()) path += '\\';
            path += step;
        }
    }
    return path;
}

// How Windows resolves a path below the installation root (the one rule:
// "." dropped, ".." applied, trailing dots and blanks dropped, letter case
// folded). False when it climbs out of the root.
bool resolve_below_root(const std::string& path, std::vector<std::string>& steps) {
    return resolve_windows_path("", path, steps);
}

// The updater's folder relative to the root: known for the first installer;
// for an update only its depth is, so two names no real folder has stand in.
std::string updater_dir_of(const PackValues& values) {
    return values.first ? joined(values.updater_dir, "") : std::string("\x01updater\\\x01bin");
}

// A file the installer writes: relative to the updater's folder (the plan's
// path) and to the root (for comparing).
struct Destination {
    std::string path;        // from the updater's folder
    std::string below_root;  // from the root
    // Empty when content holds the bytes, and for the entries of Layout::made, which have neither.
    std::string source;
    std::string content;
    std::string what;  // for messages
};

// The two lists are used differently: files becomes the plan, while made only reserves names, so
// that pack_problem can refuse a file that would land on one of them.
struct Layout {
    std::vector<Destination> files;  // in the plan's order
    std::vector<Destination> made;   // written by the installer or the updater, never by a copy
};

// The order of the add calls is the order of installation, and it is reversed for the undo.
// Nothing is checked here, so the result may still hold clashes or paths outside the root;
// pack_problem looks for those.
Layout layout_of(const PackValues& values) {
    const UpdaterConfig& s = values.settings;
    const std::string updater_dir = updater_dir_of(values);
    const std::string app_folder = folder_part(s.app);
    // Climbs from the updater's folder to the root first: versionsDir "versions" and version "1.2"
    // give "..\..\versions\1.2".
    const std::string version_folder = joined(joined("..\\..", s.versionsDir), values.version);
    Layout layout;
    const auto add = [&](std::vector<Destination>& list, const std::string& path,
                         const std::string& source, const std::string& content,
                         const std::string& what) {
        // below_root is joined but not resolved: "program\bin" with "..\..\app.ico" gives
        // "program\bin\..\..\app.ico".
        list.push_back({path, joined(updater_dir, path), source, content, what});
    };
    // The files are planned twice, here for the application's folder and below for the version's
    // folder. The main executable takes the file name the settings' app has, whatever it is called
    // in the source folder.
    for (const PackFile& file : values.files) {
        const bool main = file.relative == values.exe;
        add(layout.files, joined(app_folder, main ? path_file_name(s.app) : file.relative),
            file.source, "", file.relative + " of the folder");
    }
    for (const PackFile& file : values.files) {
        // In the version's folder the same executable goes by the updater's file name instead.
        const bool main = file.relative == values.exe;
        add(layout.files, joined(version_folder, main ? values.updater_name : file.relative),
            file.source, "", file.relative + " of the folder, in the version's folder");
    }
    if (!values.updater_source.empty()) {
        add(layout.files, values.updater_name, values.updater_source, "", "the updater");
    } else {
        // An update without a new updater leaves the present one alone, but its name stays
        // reserved so that no file of the folder replaces it.
        add(layout.made, values.updater_name, "", "", "the updater");
    }
    if (values.first && !values.icon.empty()) {
        add(layout.files, "..\\..\\app.ico", values.icon, "", "the icon");
    }
    if (values.first) add(layout.made, "..\\..\\uninstall.exe", "", "", "the uninstaller");
    // The settings just before currentVersion: a failure before it keeps the old ones.
    if (!values.config_source.empty()) {
        add(layout.files, "updater.cfg", values.config_source, "", "the settings");
    } else {
        add(layout.made, "updater.cfg", "", "", "the settings");
    }
    // Has to stay the last file: SettleRun takes the first line of the undo list as the sign that
    // the whole version is in. pack_problem's message about overwriting currentVersion also relies
    // on it being compared after the others.
    add(layout.files, s.currentVersion, "", version_document(values.version), "currentVersion");
    add(layout.made, pack_work_folder, "", "", "the installer's working folder");
    add(layout.made, s.patchVersion, "", "", "patchVersion");
    add(layout.made, s.tmpPatch, "", "", "tmpPatch");
    add(layout.made, s.patch, "", "", "patch");
    return layout;
}

// A folder below the root as Windows resolves it (letter case folded), for
// comparing: its steps, each followed by a backslash.
std::string folder_key(const std::string& updater_dir, const std::string& path) {
    std::vector<std::string> steps;
    resolve_below_root(joined(updater_dir, path), steps);
    std::string key;
    // The backslash after each step keeps step boundaries in the key, so "ab", "c" and "a", "bc"
    // do not become equal.
    for (const std::string& step : steps) key += step + '\\';
    return key;
}

// The installer's version resource holds strings makensis reads, each quoted
// with a quote character the text lacks.
bool holds_every_quote(const std::string& text) {
    // One absent quote character is enough, because the text can then be quoted with that one.
    return text.find('"') != std::string::npos && text.find('\'') != std::string::npos &&
           text.find('`') != std::string::npos;
}

}  // namespace

std::string json_ascii_literal(const std::string& text) {
    std::vector<std::uint32_t> points;
    if (!utf8::decode_all(text, points)) return "";
    std::string literal = "\"";
    const auto escape = [&](std::uint32_t unit) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
        literal += buffer;
    };
    for (const std::uint32_t point : points) {
        if (point == '"' || point == '\\') {
            literal += '\\';
            literal += static_cast<char>(point);
        } else if (point >= 0x20 && point < 0x7F) {
            literal += static_cast<char>(point);
        } else if (point >= 0x10000) {
            escape(0xD800 + ((point - 0x10000) >> 10));
            escape(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            escape(point);
        }
    }
    return literal + "\"";
}

// The version has to be valid UTF-8 already: json_ascii_literal returns nothing otherwise, and the
// document would have no value after "version". version_carry_problem checks this beforehand.
std::string version_document(const std::string& version) {
    return "{\"version\": " + json_ascii_literal(version) +
           ", \"fullPackageUrl\": \"\", \"fullPackageSignature\": \"\"}\r\n";
}

// The message starts with the quoted name, so that callers can put their own words before it ("the
// version ", "the updater's file name "). The first failing test decides the message.
std::string windows_name_problem(const std::string& name) {
    const std::string quoted = shown(name);
    if (name.empty() || name == "." || name == "..") return quoted + " is not a file name";
    std::vector<std::uint32_t> points;
    if (!utf8::decode_all(name, points)) return quoted + " is not UTF-8";
    for (const std::uint32_t point : points) {
        if (point < 0x20 || (point >= 0x7F && point < 0xA0))
            return quoted + " holds a control character";
        // The limit to ASCII comes before the cast to char: without it U+013A would be cut to 0x3A
        // and be refused as a colon.
        if (point < 0x80 && std::string("<>:\"/\\|?*").find(static_cast<char>(point)) !=
                                std::string::npos) {
            return quoted + " holds " + std::string(1, static_cast<char>(point)) +
                   ", which Windows refuses in a name";
        }
    }
    // The name is known not to be empty here, which back() needs.
    if (name.back() == '.' || name.back() == ' ') {
        return quoted + " ends with " + (name.back() == '.' ? "a dot" : "a blank") +
               ", which Windows drops from a name";
    }
    // CON, NUL, COM1 ... name devices, also with an extension.
    std::string stem = lower_ascii(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    // Compared with the whole stem, which is lower-cased, cut at the first dot and stripped of
    // trailing blanks: "NUL.tar.gz" gives "nul" and "Con .txt" gives "con", but "com10" matches
    // nothing.
    static const char* const devices[] = {
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    for (const char* device : devices) {
        if (stem == device) return quoted + " names a device on Windows";
    }
    return "";
}

std::size_t patch_folder_depth(const UpdaterConfig& settings) {
    std::size_t depth = 0;
    // "a\.\b\p.exe" gives 2, since "." and empty steps lead nowhere. A ".." would be counted as a
    // step down, which is why patch must not climb.
    for (const std::string& step : split_steps(folder_part(settings.patch)))
        if (!step.empty() && step != ".") ++depth;
    return depth;
}

// Decoding is tested first because the later tests and messages work on code points. The result is
// a full sentence that pack_problem passes on unchanged.
std::string version_carry_problem(const std::string& version) {
    const std::string quoted = shown(version);
    std::vector<std::uint32_t> points;
    if (!utf8::decode_all(version, points)) {
        return "the version " + quoted + " is not UTF-8: Windows names and current.json hold "
               "code points";
    }
    if (!is_publishable_version(version)) {
        return "the version " + quoted +
               " would be refused: it names one folder, so it may not be empty, . or .., nor "
               "hold \\ / : or control characters";
    }
    if (std::string problem = diagnose_version_spelling(version); !problem.empty()) return problem;
    if (std::string problem = windows_name_problem(version); !problem.empty()) {
        return "the version " + problem + " (it names the version's folder)";
    }
    if (holds_every_quote(version)) {
        return "the version " + quoted +
               " holds all three quote characters, so makensis cannot be given it as the "
               "installer's ProductVersion";
    }
    // Counted in UTF-16 units, as Windows counts path lengths: 33 characters outside the basic
    // plane make 66 units and are refused.
    if (utf16_length(version) > 64) {
        return "the version " + quoted +
               " is longer than 64 characters: the version's folder would leave too little "
               "of Windows' 260 for the paths in it";
    }
    return "";
}

// Stops at the first problem. Single names and settings are tested before layout_of combines them,
// so that the message can point at the value at fault rather than at a path made from it.
std::string pack_problem(const PackValues& values) {
    const UpdaterConfig& s = values.settings;
    if (std::string problem = version_carry_problem(values.version); !problem.empty())
        return problem;
    if (std::string problem = windows_name_problem(values.updater_name); !problem.empty()) {
        return "the updater's file name " + problem;
    }
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"app", &s.app},
                                     {"currentVersion", &s.currentVersion},
                                     {"patch", &s.patch}}) {
        if (path_file_name(*value).empty()) {
            return std::string("the settings' ") + key + " " + json_string_literal(*value) +
                   " names no file";
        }
    }
    // patch_folder_depth counts on this having been refused. Only the folder part is examined, not
    // the file name.
    for (const std::string& step : split_steps(folder_part(s.patch))) {
        if (step == "..") {
            return "the settings' patch " + json_string_literal(s.patch) +
                   " climbs out of the updater's folder: the package could not tell from its "
                   "own folder where the updater's is";
        }
    }
    // An update may lack both sources, since the installation already has an updater and settings;
    // layout_of then reserves their names.
    if (values.first) {
        if (std::string problem = diagnose_updater_dir(values.updater_dir); !problem.empty())
            return problem;
        for (const std::string& step : split_steps(values.updater_dir)) {
            // A trailing backslash, as in the default "program\bin\", leaves an empty last step
            // that is not a name to check.
            if (step.empty()) continue;
            if (std::string problem = windows_name_problem(step); !problem.empty())
                return "--updater-dir: " + problem;
        }
        if (values.updater_source.empty()) return "the first installer needs the updater";
        if (values.config_source.empty()) return "the first installer needs the settings file";
    }
    // For an update the updater's real folder is not known here, so an empty one is passed.
    if (std::string problem =
            diagnose_versions_dir(s.versionsDir, values.first ? values.updater_dir : "");
        !problem.empty()) {
        return problem;
    }
    bool has_exe = false;
    for (const PackFile& file : values.files) {
        // An exact comparison, as in layout_of, so a name that differs in letter case does not
        // count as the main executable.
        has_exe = has_exe || file.relative == values.exe;
        // Empty, "." and ".." steps are refused as well, so a file's own relative path cannot
        // climb; only the settings' paths can still do that.
        for (const std::string& step : split_steps(file.relative)) {
            if (std::string problem = windows_name_problem(step); !problem.empty()) {
                return "the file " + shown(file.relative) +
                       " of the folder: " + problem;
            }
        }
    }
    if (!has_exe) {
        return "the folder holds no file " + json_string_literal(values.exe) +
               " (the main executable, a file directly in the folder)";
    }
    const Layout layout = layout_of(values);
    // ParseEntry reads exactly six digits of an entry's number. Doubling allows for as many folder
    // entries as files: 499999 files give 999998 and pass, 500000 are refused.
    if (layout.files.size() * 2 > 999999) return "the folder holds too many files";
    // The resolved steps of the files already examined. The pointers go into layout.files, which
    // must not grow while they are in use.
    std::vector<std::pair<std::vector<std::string>, const Destination*>> seen;
    for (const Destination& file : layout.files) {
        std::vector<std::string> steps;
        if (!resolve_below_root(file.below_root, steps)) {
            return file.what +
                   " would be written outside the installation root (two folders "
                   "above the updater)";
        }
        // Measured on the path as the plan writes it, so a leading "..\..\" counts towards the
        // 200.
        if (utf16_length(file.path) > 200) {
            return file.what + " would be written at " + json_string_literal(file.path) +
                   ", more than 200 characters below the updater's folder: with the "
                   "installation's own folder it would pass Windows' 260";
        }
        for (const auto& [other_steps, other] : seen) {
            // Has its own wording because currentVersion comes last and is the file being
            // examined, while the earlier one is the file to rename.
            if (other_steps == steps && file.what == "currentVersion") {
                return other->what + " would overwrite currentVersion";
            }
            if (other_steps == steps) {
                return file.what + " and " + other->what +
                       " would be written to the same file (Windows ignores letter case)";
            }
        }
        for (const Destination& made : layout.made) {
            std::vector<std::string> made_steps;
            // A reserved path outside the root cannot meet a file that was just found to be inside
            // it.
            if (!resolve_below_root(made.below_root, made_steps)) continue;
            // Neither the file nor one of its folders.
            const bool same = made_steps == steps;
            // True when the reserved steps are a proper beginning of the file's: "pack-install"
            // against "pack-install\a.dll". This keeps files out of the installer's working folder
            // at any depth. The size is compared first so that std::equal does not read past the
            // end of steps.
            const bool inside = made_steps.size() < steps.size() &&
                                std::equal(made_steps.begin(), made_steps.end(), steps.begin());
            if (same || inside) return file.what + " would overwrite " + made.what;
        }
        seen.emplace_back(steps, &file);
    }
    // An empty text passes, so publisher may be left out.
    for (const std::string& text : {values.name, values.publisher, values.settings.appName}) {
        std::vector<std::uint32_t> points;
        if (!utf8::decode_all(text, points)) return shown(text) + " is not UTF-8";
        for (const std::uint32_t point : points) {
            if (point < 0x20) return json_string_literal(text) + " holds a control character";
        }
    }
    const std::string& name = display_name(values);
    for (const std::string* text : {&name, &values.publisher}) {
        if (holds_every_quote(*text))
            return json_string_literal(*text) +
                   " holds all three quote characters, so makensis cannot be given it in the "
                   "installer's version resource";
    }
    // Only the first installer names a folder and a shortcut after it; an update may carry a name
    // that Windows would refuse.
    if (const std::string problem = windows_name_problem(name); values.first && !problem.empty())
        return "the name " + problem + " (it names the installation folder and the shortcut)";
    return "";
}

// A folder gets its entry just before the first file that needs it, so SwapIn finds it made, and
// the reversed list empties it before removing it.
std::vector<PlanEntry> pack_plan(const PackValues& values) {
    const Layout layout = layout_of(values);
    const std::string updater_dir = updater_dir_of(values);
    std::vector<PlanEntry> plan;
    std::vector<std::string> folders;  // keys of the folders already in the plan
    for (const Destination& file : layout.files) {
        // Every folder between the updater's folder (or the root, for ..\..)
        // and the file, outermost first.
        const std::vector<std::string> steps = split_steps(file.path);
        std::string folder;
        // Stops before the last step, the file name. "..\..\app\lib\a.dll" adds "..\..\app" and
        // then "..\..\app\lib".
        for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
            folder = joined(folder, steps[i]);
            // A step up stays in the prefix for the folders after it but gets no entry, since
            // those folders are not the plan's to make.
            if (steps[i] == "..") continue;
            // The key folds letter case, so "Lib" and "lib" share one entry, spelled as it was
            // first met.
            const std::string key = folder_key(updater_dir, folder);
            bool known = false;
            for (const std::string& other : folders) known = known || other == key;
            if (known) continue;
            folders.push_back(key);
            plan.push_back({PlanEntry::Kind::folder, folder, "", ""});
        }
        plan.push_back({PlanEntry::Kind::file, file.path, file.source, file.content});
    }
    return plan;
}

std::string plan_number(std::size_t index) {
    char buffer[32];
    // Position 0 gives "000001". Six is a minimum width, so the number of entries has to be
    // limited elsewhere, in pack_problem.
    std::snprintf(buffer, sizeof buffer, "%06zu", index + 1);
    return buffer;
}

std::string plan_text(const std::vector<PlanEntry>& plan, bool in_reverse) {
    std::string text;
    for (std::size_t k = 0; k < plan.size(); ++k) {
        // The number belongs to the entry and not to the line: a reversed plan of three entries
        // lists 000003, 000002, 000001, so the undo finds the same staged files.
        const std::size_t i = in_reverse ? plan.size() - 1 - k : k;
        // ParseEntry cuts by position: the kind at 0, six digits from 2, the path from 9. A change
        // to this line needs the same change there.
        const std::string line = std::string(plan[i].kind == PlanEntry::Kind::folder ? "D " : "F ") +
                                 plan_number(i) + " " + plan[i].path;
        text += utf16le(line + "\r\n");
    }
    return text;
}

// Only layout.files is walked, so the uninstaller itself, which is in made, is not listed.
std::vector<std::pair<std::string, bool>> first_install_entries(const PackValues& values) {
    const Layout layout = layout_of(values);
    const std::string updater_dir = updater_dir_of(values);
    std::vector<std::pair<std::string, bool>> entries;
    for (const Destination& file : layout.files) {
        // The first step below the root, as written (resolved for comparing).
        std::vector<std::string> steps;
        if (!resolve_below_root(file.below_root, steps) || steps.empty()) continue;
        std::vector<std::string> raw;
        // Applies ".." by hand because the resolved steps have their letter case folded:
        // "program\bin\..\..\App\x.exe" leaves "App" and "x.exe" here.
        for (const std::string& step : split_steps(file.below_root)) {
            if (step == "..") {
                if (!raw.empty()) raw.pop_back();
            } else if (!step.empty() && step != ".") {
                raw.push_back(step);
            }
        }
        const std::string written = raw.empty() ? steps.front() : raw.front();
        bool known = false;
        for (auto& [entry, folder] : entries) {
            if (windows_name_key(entry) == steps.front()) {
                known = true;
                // One file below the entry is enough to make it a folder, whichever file was met
                // first.
                folder = folder || steps.size() > 1;
            }
        }
        // A single step is a file directly in the root, such as app.ico; more steps mean the first
        // one is a folder.
        if (!known) entries.emplace_back(written, steps.size() > 1);
    }
    return entries;
}
