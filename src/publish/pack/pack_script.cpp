/*
 * Checks the values of a package and turns them into a complete NSIS script with one File step for
 * each file to write. layout_of gives every destination twice, as a path for comparing and as a
 * script expression. pack_problem walks that list to refuse collisions and paths outside the root,
 * and pack_script walks the same list to write the steps. pack_script checks nothing itself, so
 * pack_problem must have returned an empty string for the same values first. In the script, $R0
 * names the file being written, $R2 says what failed and $Aside holds the old file's new name;
 * currentVersion is written last, after every other step that can fail.
 */
#include "publish/pack/pack_script.h"

#include <cstdint>
#include <cstdio>
#include <sstream>

#include "publish/rules/release.h"
#include "publish/rules/settings.h"
#include "publish/text/text.h"

namespace {

// The code points of UTF-8 text; false when it is not UTF-8.
bool decode_utf8(const std::string& text, std::vector<std::uint32_t>& points) {
    // The first byte tells the length and gives the top bits, and each further byte adds six: E2
    // 82 AC starts with 2, then gives 0x82, then 0x20AC. On false, points holds what was decoded
    // up to the bad byte, so the result has to be looked at first.
    points.clear();
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int length = 0;
        std::uint32_t point = 0;
        if (byte < 0x80) {
            length = 1;
            point = byte;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            point = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            point = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            point = byte & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence cut off by the end of the text before the loop below would read past
        // it.
        if (i + length > text.size()) return false;
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Each further byte must have the form 10xxxxxx; its low six bits are the payload.
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Indexed by length: the smallest code point that really needs so many bytes. C0 80
        // decodes to 0 with length 2 and is refused, since 0 is below 0x80. Surrogates and values
        // above 0x10FFFF are refused too, which the arithmetic for pairs in json_ascii_literal
        // needs.
        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return false;
        points.push_back(point);
        i += static_cast<std::size_t>(length);
    }
    return true;
}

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
    steps.push_back(step);
    return steps;
}

// The folder part of a relative settings path ("..\app\demo.exe" gives
// "..\app"), and its file name.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? "" : path.substr(0, slash);
}
std::string file_of(const std::string& path) {
    // A path that ends with a separator gives an empty name, which is how pack_problem finds a
    // setting that names no file.
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Text inside a double-quoted NSIS string read when the installer runs.
std::string escaped(const std::string& text) {
    // Drops the outer quotes, so that the text can stand beside variables in one quoted string.
    const std::string quoted = nsis_runtime_string(text);
    return quoted.substr(1, quoted.size() - 2);
}

// A script expression (variables and escaped text) in double quotes.
std::string quoted(const std::string& expression) { return "\"" + expression + "\""; }

// A folder expression followed by a relative path (escaped here), with '\'
// between.
std::string joined(const std::string& folder, const std::string& relative) {
    // folder is already an expression and stays as it is, since escaping it would turn $UpdaterDir
    // into plain text. An empty relative part returns it without a backslash at the end, as for an
    // app that lies directly in the updater's folder.
    if (relative.empty()) return folder;
    std::string tail = escaped(relative);
    // Can follow the escaping because no escape holds a forward slash.
    for (char& c : tail)
        if (c == '/') c = '\\';
    return folder + "\\" + tail;
}

// How Windows resolves a path below the installation root: "." dropped,
// ".." applied, trailing dots and blanks dropped, letter case ignored. False
// when it climbs out of the root.
bool resolve_below_root(const std::string& path, std::vector<std::string>& steps) {
    // Program\bin\..\App. \x resolves to program, app, x. Two paths that give the same steps are
    // treated as the same file. On false, steps holds only a part of the path.
    steps.clear();
    for (std::string step : split_steps(path)) {
        // Trimmed here, . and .. would become empty and lose their meaning, so they are left out.
        // A step of three dots does become empty and is dropped below.
        if (step != "." && step != "..") {
            while (!step.empty() && (step.back() == '.' || step.back() == ' ')) step.pop_back();
        }
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            // With nothing left to take back, .. would lead above the root.
            if (steps.empty()) return false;
            steps.pop_back();
        } else {
            steps.push_back(lower_ascii(step));
        }
    }
    return true;
}

// The updater's folder relative to the root: known for the first installer;
// for an update only its depth is, so two names no real folder has stand in.
std::string updater_dir_of(const PackValues& values) {
    return values.first ? values.updater_dir : std::string("\x01updater\\\x01bin\\");
}

// What the installer writes, each as a path relative to the root and as the
// script's expression for it.
struct Destination {
    // Kept as the settings and files spell it; resolve_below_root has to be applied before
    // comparing.
    std::string below_root;  // for comparing
    // Holds variables and escaped text without outer quotes. It is empty for entries of made that
    // are there only to be compared.
    std::string expression;  // in the script, "$UpdaterDir\..."
    std::string source;      // empty for files the installer makes itself
    std::string what;        // for messages
};

// The two lists have different uses: files become File steps in this order, while made lets
// pack_problem find a copy that would land on something written in another way.
struct Layout {
    std::string updater_folder;  // expression: "$EXEDIR\.." or "$INSTDIR\program\bin"
    std::string app_folder;      // expression
    std::string version_folder;  // expression
    std::vector<Destination> files;
    std::vector<Destination> made;  // written by the installer or the updater, never by a copy
};

Layout layout_of(const PackValues& values) {
    const PackSettings& s = values.settings;
    Layout layout;
    if (values.first) {
        std::string dir = values.updater_dir;
        while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
        layout.updater_folder = joined("$INSTDIR", dir);
    } else {
        // The package runs as patch from the updater's folder or one below it.
        layout.updater_folder = "$EXEDIR";
        // A patch of tmp\patch.exe has one folder, so the updater's folder is $EXEDIR\.. ; a patch
        // without a folder leaves $EXEDIR. Empty and . steps are no folders and must not count.
        for (const std::string& step : split_steps(folder_of(s.patch))) {
            if (!step.empty() && step != ".") layout.updater_folder += "\\..";
        }
    }
    // Built on $UpdaterDir and not on updater_folder, so the script must set that variable, and
    // $RootDir, before its first file step.
    layout.app_folder = joined("$UpdaterDir", folder_of(s.app));
    std::string versions = s.versionsDir;
    // joined puts its own backslash between the parts, so one at the end of the setting would be
    // doubled.
    while (!versions.empty() && (versions.back() == '\\' || versions.back() == '/'))
        versions.pop_back();
    layout.version_folder = joined(joined("$RootDir", versions), values.version);

    // These paths are put together without adding a separator after updater_dir or versionsDir, so
    // both need to end with one. A doubled separator, as for an app without a folder, does no
    // harm: resolve_below_root drops the empty step.
    const std::string updater_dir = updater_dir_of(values);
    const std::string app_dir = updater_dir + folder_of(s.app) + "\\";
    const std::string version_dir = s.versionsDir + values.version + "\\";
    const auto add = [&](std::vector<Destination>& list, const std::string& below_root,
                         const std::string& expression, const std::string& source,
                         const std::string& what) {
        list.push_back({below_root, expression, source, what});
    };
    for (const PackFile& file : values.files) {
        const bool main = file.relative == values.exe;
        const std::string app_name = main ? file_of(s.app) : file.relative;
        add(layout.files, app_dir + app_name, joined(layout.app_folder, app_name), file.source,
            file.relative + " of the folder");
    }
    for (const PackFile& file : values.files) {
        const std::string name = file.relative == values.exe ? values.updater_name : file.relative;
        add(layout.files, version_dir + name, joined(layout.version_folder, name), file.source,
            file.relative + " of the folder, in the version's folder");
    }
    // An update may come without a new updater; then no step writes it, and its path is only
    // reserved below.
    if (!values.updater_source.empty()) {
        add(layout.files, updater_dir + values.updater_name,
            joined("$UpdaterDir", values.updater_name), values.updater_source, "the updater");
    }
    // Only the first installer brings the settings, the icon and an uninstaller, so only here do
    // they have expressions.
    if (values.first) {
        add(layout.files, updater_dir + "updater.cfg", "$UpdaterDir\\updater.cfg",
            values.config_source, "the settings");
        if (!values.icon.empty()) {
            add(layout.files, "app.ico", "$INSTDIR\\app.ico", values.icon, "the icon");
        }
        add(layout.made, "uninstall.exe", "$INSTDIR\\uninstall.exe", "", "the uninstaller");
    } else {
        // An update still reserves the paths of an updater and settings it does not write, so that
        // a packed file of the same name is refused instead of replacing them.
        if (values.updater_source.empty()) {
            add(layout.made, updater_dir + values.updater_name, "", "", "the updater");
        }
        add(layout.made, updater_dir + "updater.cfg", "", "", "the settings");
    }
    // These names come from the settings and are resolved against the updater's folder. They
    // matter when the application shares that folder: a packed file named like currentVersion is
    // then found by pack_problem.
    add(layout.made, updater_dir + s.currentVersion, "", "", "currentVersion");
    add(layout.made, updater_dir + s.patchVersion, "", "", "patchVersion");
    add(layout.made, updater_dir + s.tmpPatch, "", "", "tmpPatch");
    add(layout.made, updater_dir + s.patch, "", "", "patch");
    return layout;
}

std::string version_document(const std::string& version) {
    return "{\"version\": " + json_ascii_literal(version) +
           ", \"fullPackageUrl\": \"\", \"fullPackageSignature\": \"\"}\r\n";
}

// Every top-level entry below the root that the first installer writes,
// with whether it is a folder: the uninstaller removes these.
std::vector<std::pair<std::string, bool>> top_entries(const Layout& layout) {
    std::vector<std::pair<std::string, bool>> entries;
    for (const Destination& file : layout.files) {
        std::vector<std::string> steps;
        // A path outside the root, or one that resolves to the root itself, adds no entry, so the
        // uninstaller is never told to remove either.
        if (!resolve_below_root(file.below_root, steps) || steps.empty()) continue;
        bool known = false;
        for (auto& [entry, folder] : entries) {
            if (entry == steps.front()) {
                known = true;
                // One file below the entry is enough to make it a folder, whatever the order of
                // the files.
                folder = folder || steps.size() > 1;
            }
        }
        if (!known) entries.emplace_back(steps.front(), steps.size() > 1);
    }
    return entries;
}

// Keeps the lines in call order, which is the order makensis reads them: variables have to be
// declared before the functions that use them.
class Script {
public:
    void line(const std::string& text = "") { text_ << text << "\n"; }
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
};

void write_header(Script& s, const PackValues& values, const std::string& name) {
    s.line("Unicode true");
    s.line("; Made by updater-publish pack. It runs as the user (the updater starts it");
    s.line("; unelevated; NSIS gives it an asInvoker manifest for this), honours /S and");
    s.line("; asks nothing.");
    s.line("SetCompressor /SOLID lzma");
    s.line("RequestExecutionLevel user");
    s.line("Name " + nsis_runtime_string(values.first ? name : name + " " + values.version));
    // makensis reads this path while it builds, so it takes the compile-time encoding; Name above
    // is read by the installer and takes the other.
    s.line("OutFile " + nsis_compile_string(values.out_file));
    if (values.first && !values.uninstaller_finalize.empty()) s.line(values.uninstaller_finalize);
    if (!values.icon.empty()) {
        s.line("Icon " + nsis_compile_string(values.icon));
        if (values.first) s.line("UninstallIcon " + nsis_compile_string(values.icon));
    }
    s.line("AutoCloseWindow true");
    s.line("ShowInstDetails show");
    s.line("SilentInstall normal");
    s.line("; The version verbatim in ProductVersion, which the tool compares with the");
    s.line("; manifest's; VIProductVersion takes numbers only.");
    s.line("VIProductVersion \"" + numeric_product_version(values.version) + "\"");
    s.line("VIAddVersionKey \"ProductName\" " + nsis_compile_string(name));
    s.line("VIAddVersionKey \"ProductVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileVersion\" " + nsis_compile_string(values.version));
    s.line("VIAddVersionKey \"FileDescription\" " +
           nsis_compile_string(name + (values.first ? " setup" : " update")));
    if (!values.publisher.empty()) {
        s.line("VIAddVersionKey \"CompanyName\" " + nsis_compile_string(values.publisher));
        s.line("VIAddVersionKey \"LegalCopyright\" " + nsis_compile_string(values.publisher));
    }
    // Cutting only the opening quote of the encoded name lets its closing quote end the whole
    // path: Demo gives "$LOCALAPPDATA\Programs\Demo".
    if (values.first) {
        // The per-user layout; /D= chooses another folder.
        s.line("InstallDir \"$LOCALAPPDATA\\Programs\\" + nsis_runtime_string(name).substr(1));
    }
    s.line();
    // $UpdaterDir and $RootDir are set once, before the first file. $Aside changes with each file:
    // MoveAside sets it and PutAway reads it.
    s.line("Var UpdaterDir");
    s.line("Var RootDir");
    s.line("Var Aside");
    s.line();
    s.line("Page instfiles");
    if (values.first) s.line("UninstPage instfiles");
    s.line();
}

// The functions pass values in registers: the caller puts the destination in $R0, MoveAside counts
// in $R1, and a message goes into $R2 before Fail is called. Fail ends the installer, so no caller
// needs a jump after it.
void write_functions(Script& s) {
    s.line("; $R2 says what failed. NSIS's write-error prompt would go on under /S:");
    s.line("; stop here instead, before currentVersion is written.");
    s.line("Function Fail");
    s.line("  DetailPrint \"$R2\"");
    s.line("  MessageBox MB_ICONSTOP \"$R2\" /SD IDOK");
    s.line("  SetErrorLevel " + std::to_string(installer_exit_write_failed));
    s.line("  Quit");
    s.line("FunctionEnd");
    s.line();
    s.line("; $R0 is about to be written. A file in use (the running application, the");
    s.line("; updater) cannot be replaced but can be renamed: it moves to a fresh name,");
    s.line("; $Aside, removed once the new file is there, or by the next installer while");
    s.line("; it is still in use.");
    s.line("Function MoveAside");
    // Cleared first, so that a destination which does not exist yet leaves it empty and PutAway
    // deletes nothing.
    s.line("  StrCpy $Aside \"\"");
    // Clears what earlier runs left. A file still in use survives this, and the loop below then
    // passes over its number: while demo.exe.1.old stays, the next name is demo.exe.2.old.
    s.line("  Delete \"$R0.*.old\"");
    s.line("  IfFileExists \"$R0\" 0 done");
    s.line("  StrCpy $R1 0");
    s.line("  fresh:");
    s.line("    IntOp $R1 $R1 + 1");
    // With only one label given, a free name falls through to the rename and a taken one goes
    // round again.
    s.line("    IfFileExists \"$R0.$R1.old\" fresh");
    s.line("  ClearErrors");
    s.line("  Rename \"$R0\" \"$R0.$R1.old\"");
    s.line("  IfErrors 0 moved");
    s.line("    StrCpy $R2 \"cannot move $R0 out of the way\"");
    s.line("    Call Fail");
    s.line("  moved:");
    s.line("  StrCpy $Aside \"$R0.$R1.old\"");
    s.line("  done:");
    s.line("FunctionEnd");
    s.line();
    s.line("Function PutAway");
    // +2 jumps over the Delete when nothing was moved aside.
    s.line("  StrCmp $Aside \"\" +2");
    s.line("    Delete \"$Aside\"");
    s.line("FunctionEnd");
    s.line();
}

// Writes the steps for one file, in an order that matters: the old file is moved away before the
// new one is written, and removed only after that has worked. out_path is the caller's and lasts
// from file to file, so SetOutPath appears only when the folder changes.
void write_file(Script& s, const Destination& file, std::string& out_path) {
    // Everything before the last backslash: $UpdaterDir\..\app\demo.exe gives $UpdaterDir\..\app.
    // The expressions in files all hold a backslash, since joined puts one before the name.
    const std::string folder = file.expression.substr(0, file.expression.find_last_of('\\'));
    s.line("  StrCpy $R0 " + quoted(file.expression));
    s.line("  Call MoveAside");
    // MoveAside may leave the error flag set, by a Delete on a file still in use. Cleared after
    // it, the flag tells only of SetOutPath and File.
    s.line("  ClearErrors");
    if (folder != out_path) {
        // SetOutPath also creates the folder when it is missing, which File does not do for a path
        // given with /oname.
        s.line("  SetOutPath " + quoted(folder));
        out_path = folder;
    }
    // The two paths are read at different times: the source by makensis while it packs, the
    // destination in $R0 by the running installer.
    s.line("  File \"/oname=$R0\" " + nsis_compile_string(file.source));
    // +3 passes over the two failure lines and lands on PutAway.
    s.line("  IfErrors 0 +3");
    s.line("    StrCpy $R2 \"cannot write $R0\"");
    s.line("    Call Fail");
    s.line("  Call PutAway");
}

void write_current_version(Script& s, const PackValues& values) {
    const std::string current = joined("$UpdaterDir", values.settings.currentVersion);
    s.line("  ; Last, so that a failure above leaves it as it was: exactly the version,");
    s.line("  ; as UTF-8 (FileWrite writes the ANSI code page, so \\u escapes).");
    s.line("  StrCpy $R0 " + quoted(current));
    s.line("  ClearErrors");
    // The document is written beside the old one first, so a failure while writing leaves the old
    // currentVersion in place.
    s.line("  FileOpen $0 \"$R0.new\" w");
    s.line("  IfErrors version_failed");
    s.line("  FileWrite $0 " + nsis_runtime_string(version_document(values.version)));
    s.line("  FileClose $0");
    // One test after closing covers the write too, because the flag stays set until it is cleared
    // or tested.
    s.line("  IfErrors version_failed");
    // Rename does not replace an existing file, so the old one has to go first.
    s.line("  Delete \"$R0\"");
    s.line("  Rename \"$R0.new\" \"$R0\"");
    s.line("  IfErrors version_failed version_done");
    s.line("  version_failed:");
    s.line("    StrCpy $R2 \"cannot write $R0\"");
    s.line("    Call Fail");
    s.line("  version_done:");
}

}  // namespace

// The quotes around the result are part of it. A $ is doubled, so $TEMP in a name is shown as it
// stands and not as the variable's value; a quote inside becomes $\" and does not end the string.
std::string nsis_runtime_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '$':
                quoted += "$$";
                break;
            case '"':
                quoted += "$\\\"";
                break;
            case '\r':
                quoted += "$\\r";
                break;
            case '\n':
                quoted += "$\\n";
                break;
            case '\t':
                quoted += "$\\t";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

// An empty result means that no quoting works; even an empty text gives two quote characters.
// pack_problem uses this to refuse a source path before it reaches a File line.
std::string nsis_compile_string(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos) return "";
    char quote = 0;
    for (const char candidate : {'"', '\'', '`'}) {
        // Double quotes come first, then single quotes, then backticks: the text Bob's is put in
        // double quotes, and one that holds a double quote in single ones.
        if (text.find(candidate) == std::string::npos) {
            quote = candidate;
            break;
        }
    }
    if (quote == 0) return "";
    std::string quoted(1, quote);
    for (const char c : text) {
        if (c == '$') {
            quoted += "${U+24}";
        } else {
            quoted += c;
        }
    }
    return quoted + quote;
}

// Escapes everything outside printable ASCII, so the result reads the same in any code page that
// extends ASCII. It is empty only when the text is not UTF-8, since a valid text has at least its
// quotes; pack_problem tests the version this way.
std::string json_ascii_literal(const std::string& text) {
    std::vector<std::uint32_t> points;
    if (!decode_utf8(text, points)) return "";
    std::string literal = "\"";
    const auto escape = [&](std::uint32_t unit) {
        // One escape is six characters and the closing zero, well within the buffer. The mask
        // keeps the number at four digits.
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

std::string numeric_product_version(const std::string& version) {
    std::vector<unsigned long> numbers;
    std::size_t i = 0;
    while (numbers.size() < 4 && i < version.size() && version[i] >= '0' && version[i] <= '9') {
        unsigned long number = 0;
        while (i < version.size() && version[i] >= '0' && version[i] <= '9') {
            // Limits after each digit to what 16 bits hold, so even a very long number cannot
            // overflow the product.
            number = std::min(65535ul, number * 10 + static_cast<unsigned long>(version[i] - '0'));
            ++i;
        }
        numbers.push_back(number);
        if (i < version.size() && version[i] == '.') {
            ++i;
        } else {
            break;
        }
    }
    numbers.resize(4, 0);
    return std::to_string(numbers[0]) + "." + std::to_string(numbers[1]) + "." +
           std::to_string(numbers[2]) + "." + std::to_string(numbers[3]);
}

// Judges one step of a path, so separators count as forbidden characters. The answer is empty when
// the name will do, and otherwise a phrase that callers put behind their own words.
std::string windows_name_problem(const std::string& name) {
    const std::string quoted = json_string_literal(name);
    if (name.empty() || name == "." || name == "..") return quoted + " is not a file name";
    for (const char c : name) {
        // The cast matters: where char is signed, the bytes of a UTF-8 letter are negative and
        // would pass for control characters.
        if (static_cast<unsigned char>(c) < 0x20) return quoted + " holds a control character";
        if (std::string("<>:\"/\\|?*").find(c) != std::string::npos) {
            return quoted + " holds " + std::string(1, c) + ", which Windows refuses in a name";
        }
    }
    // demo. and demo would become the same file, and the name written would not be the one asked
    // for.
    if (name.back() == '.' || name.back() == ' ') {
        return quoted + " ends with " + (name.back() == '.' ? "a dot" : "a blank") +
               ", which Windows drops from a name";
    }
    // CON, NUL, COM1 ... name devices, also with an extension.
    const std::string stem = lower_ascii(name.substr(0, name.find('.')));
    static const char* const devices[] = {
        "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
        "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
    // Takes blanks off before the comparison, so that "con .txt" is found as con too. Only the
    // whole stem counts: console.txt is no device.
    std::string trimmed = stem;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    for (const char* device : devices) {
        if (trimmed == device) return quoted + " names a device on Windows";
    }
    return "";
}

// Returns the first problem as a message, or an empty string. The plain values are checked before
// layout_of is called, because it takes some of them for granted, such as a patch that does not
// climb.
std::string pack_problem(const PackValues& values) {
    const PackSettings& s = values.settings;
    const std::string& version = values.version;
    if (!is_publishable_version(version)) {
        return "the version " + json_string_literal(version) +
               " would be refused: it names one folder, so it may not be empty, . or .., nor "
               "hold \\ / : or control characters";
    }
    if (std::string problem = diagnose_version_spelling(version); !problem.empty()) return problem;
    // The version goes into the JSON of currentVersion, and an empty literal there would leave the
    // document broken.
    if (json_ascii_literal(version).empty()) return "the version is not UTF-8";
    if (std::string problem = windows_name_problem(version); !problem.empty()) {
        return "the version " + problem + " (it names the version's folder)";
    }
    if (std::string problem = windows_name_problem(values.updater_name); !problem.empty()) {
        return "the updater's file name " + problem;
    }
    for (const auto& [key, value] : {std::pair<const char*, const std::string*>{"app", &s.app},
                                     {"currentVersion", &s.currentVersion},
                                     {"patch", &s.patch}}) {
        if (file_of(*value).empty()) {
            return std::string("the settings' ") + key + " " + json_string_literal(*value) +
                   " names no file";
        }
    }
    // layout_of counts one step up for each folder in patch, which is right only while every
    // folder leads down.
    for (const std::string& step : split_steps(folder_of(s.patch))) {
        if (step == "..") {
            return "the settings' patch " + json_string_literal(s.patch) +
                   " climbs out of the updater's folder: the package could not tell from its "
                   "own folder where the updater's is";
        }
    }
    if (values.first) {
        if (std::string problem = diagnose_updater_dir(values.updater_dir); !problem.empty())
            return problem;
        for (const std::string& step : split_steps(values.updater_dir)) {
            // A separator at the end of the path gives an empty step, which is no fault here.
            if (step.empty()) continue;
            if (std::string problem = windows_name_problem(step); !problem.empty())
                return "--updater-dir: " + problem;
        }
        if (values.updater_source.empty()) return "the first installer needs the updater";
        if (values.config_source.empty()) return "the first installer needs the settings file";
    }
    if (std::string problem =
            diagnose_versions_dir(s.versionsDir, values.first ? values.updater_dir : "");
        !problem.empty()) {
        return problem;
    }
    bool has_exe = false;
    // Empty steps are not skipped here, so a relative path with a doubled or leading separator is
    // refused, and so is one with a .. step.
    for (const PackFile& file : values.files) {
        // The comparison is exact, as in layout_of, which gives the main executable its other
        // names only when the spelling matches.
        has_exe = has_exe || file.relative == values.exe;
        for (const std::string& step : split_steps(file.relative)) {
            if (std::string problem = windows_name_problem(step); !problem.empty()) {
                return "the file " + json_string_literal(file.relative) +
                       " of the folder: " + problem;
            }
        }
    }
    if (!has_exe) {
        return "the folder holds no file " + json_string_literal(values.exe) +
               " (the main executable, a file directly in the folder)";
    }
    const Layout layout = layout_of(values);
    // Holds the resolved steps of the files already passed, with pointers into layout.files, which
    // must not change while the loop runs.
    std::vector<std::pair<std::vector<std::string>, const Destination*>> seen;
    for (const Destination& file : layout.files) {
        // Asks the encoder itself, so this check and the File line written later cannot disagree.
        if (nsis_compile_string(file.source).empty()) {
            return "makensis cannot be given the path " + json_string_literal(file.source) +
                   " (it holds a line break or all three quote characters)";
        }
        std::vector<std::string> steps;
        if (!resolve_below_root(file.below_root, steps)) {
            return file.what +
                   " would be written outside the installation root (two folders "
                   "above the updater)";
        }
        // The resolved steps are compared, so App\Demo.dll and app\demo.DLL collide, as do two
        // spellings that meet through .. . Without this the later File step would replace the
        // earlier file.
        for (const auto& [other_steps, other] : seen) {
            if (other_steps == steps) {
                return file.what + " and " + other->what +
                       " would be written to the same file (Windows ignores letter case)";
            }
        }
        for (const Destination& made : layout.made) {
            std::vector<std::string> made_steps;
            // A reserved path that cannot be resolved below the root is passed over: no accepted
            // file can lie there.
            if (resolve_below_root(made.below_root, made_steps) && made_steps == steps) {
                return file.what + " would overwrite " + made.what;
            }
        }
        seen.emplace_back(steps, &file);
    }
    // For such a text nsis_compile_string returns nothing, which would leave a version key in the
    // header without its value.
    for (const std::string& text : {values.name, values.publisher, values.settings.appName}) {
        if (text.find_first_of("\r\n") != std::string::npos) {
            return json_string_literal(text) + " holds a line break";
        }
    }
    // Only the first installer makes a folder and a shortcut from the name; an update only shows
    // it, so a name such as A/B is no obstacle there.
    if (values.first &&
        !windows_name_problem(values.name.empty() ? s.appName : values.name).empty()) {
        return "the name " + windows_name_problem(values.name.empty() ? s.appName : values.name) +
               " (it names the installation folder and the shortcut)";
    }
    return "";
}

// Puts the script together in the order the installer needs: declarations, functions, .onInit for
// an update, then the one section with files, registration and currentVersion.
std::string pack_script(const PackValues& values) {
    const PackSettings& settings = values.settings;
    const std::string name = values.name.empty() ? settings.appName : values.name;
    const Layout layout = layout_of(values);
    Script s;
    write_header(s, values, name);
    write_functions(s);

    const std::string refusal = "This is an update of " + name +
                                ", run by its updater. To install " + name + ", run its installer.";
    if (!values.first) {
        s.line("; Only from an installation of these settings: the updater's folder holds");
        s.line("; its settings file and the updater. Anywhere else (a Downloads folder) it");
        s.line("; writes nothing and says so; under /S through its exit code only.");
        s.line("Function .onInit");
        s.line("  StrCpy $UpdaterDir " + quoted(layout.updater_folder));
        // The root is two folders above the updater, which is what updater_dir_of assumes when
        // pack_problem compares paths.
        s.line("  StrCpy $RootDir \"$UpdaterDir\\..\\..\"");
        s.line("  IfFileExists \"$UpdaterDir\\updater.cfg\" 0 refuse");
        s.line("  IfFileExists " + quoted("$UpdaterDir\\" + escaped(values.updater_name)) +
               " 0 refuse");
        // Leaves the function when both files are there; without it control would fall into
        // refuse.
        s.line("  Return");
        s.line("  refuse:");
        s.line("  MessageBox MB_ICONSTOP " + nsis_runtime_string(refusal) + " /SD IDOK");
        s.line("  SetErrorLevel " + std::to_string(installer_exit_not_installation));
        s.line("  Quit");
        s.line("FunctionEnd");
        s.line();
    }

    s.line("Section");
    if (values.first) {
        s.line("  ; The shortcut and the uninstall entry are the current user's.");
        s.line("  SetShellVarContext current");
        s.line("  StrCpy $UpdaterDir " + quoted(layout.updater_folder));
        // Here the root is the chosen folder itself, and $UpdaterDir lies below it at the given
        // updater folder.
        s.line("  StrCpy $RootDir \"$INSTDIR\"");
    }
    // Starts empty, which no folder equals, so the first file always gets its SetOutPath.
    std::string out_path;
    for (const Destination& file : layout.files) write_file(s, file, out_path);

    // Built once for the section and the uninstaller, so both use the same key. It comes from
    // appName and not from the name shown, which may differ.
    const std::string uninstall_key =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + settings.appName;
    if (values.first) {
        const std::string key = nsis_runtime_string(uninstall_key);
        const std::string updater = "$UpdaterDir\\" + escaped(values.updater_name);
        const std::string shortcut = quoted("$SMPROGRAMS\\" + escaped(name) + ".lnk");
        // NSIS takes the current output folder as the working folder of a shortcut, so this makes
        // the updater start in its own folder and not in that of the last file copied.
        s.line("  SetOutPath \"$UpdaterDir\"");
        s.line("  ClearErrors");
        s.line("  WriteUninstaller \"$INSTDIR\\uninstall.exe\"");
        s.line("  IfErrors 0 +3");
        s.line("    StrCpy $R2 \"cannot write $INSTDIR\\uninstall.exe\"");
        s.line("    Call Fail");
        s.line("  ; The user starts the application through the updater.");
        // The empty string stands for the shortcut's parameters and keeps the icon in its place.
        // Without an icon the shortcut shows the updater's own.
        s.line("  CreateShortcut " + shortcut + " " + quoted(updater) +
               (values.icon.empty() ? "" : " \"\" \"$INSTDIR\\app.ico\""));
        s.line("  WriteRegStr HKCU " + key + " \"DisplayName\" " + nsis_runtime_string(name));
        s.line("  WriteRegStr HKCU " + key + " \"DisplayVersion\" " +
               nsis_runtime_string(values.version));
        if (!values.publisher.empty()) {
            s.line("  WriteRegStr HKCU " + key + " \"Publisher\" " +
                   nsis_runtime_string(values.publisher));
        }
        s.line("  WriteRegStr HKCU " + key + " \"DisplayIcon\" " +
               quoted(values.icon.empty() ? updater : "$INSTDIR\\app.ico"));
        s.line("  WriteRegStr HKCU " + key + " \"InstallLocation\" \"$INSTDIR\"");
        // Single quotes outside keep the double ones in the stored value, so a path with blanks is
        // still read as one command.
        s.line("  WriteRegStr HKCU " + key + " \"UninstallString\" '\"$INSTDIR\\uninstall.exe\"'");
        s.line("  WriteRegStr HKCU " + key +
               " \"QuietUninstallString\" '\"$INSTDIR\\uninstall.exe\" /S'");
        s.line("  WriteRegDWORD HKCU " + key + " \"NoModify\" 1");
        s.line("  WriteRegDWORD HKCU " + key + " \"NoRepair\" 1");
    }
    // Each failure tested above ends in Fail, which quits, so this step is reached only when the
    // files and, for a first installer, the uninstaller have been written.
    write_current_version(s, values);
    s.line("SectionEnd");

    if (values.first) {
        s.line();
        s.line("Section \"Uninstall\"");
        s.line("  SetShellVarContext current");
        s.line("  Delete " + quoted("$SMPROGRAMS\\" + escaped(name) + ".lnk"));
        s.line("  ; Everything the updater and later installers write lies in these.");
        // Derived from the same layout as the File steps, so a destination added there is removed
        // here without another change.
        for (const auto& [entry, folder] : top_entries(layout)) {
            const std::string path = quoted("$INSTDIR\\" + escaped(entry));
            s.line((folder ? "  RMDir /r " : "  Delete ") + path);
        }
        s.line("  Delete \"$INSTDIR\\uninstall.exe\"");
        // Removes the folder only when nothing is left in it; files the user added directly there
        // keep it.
        s.line("  RMDir \"$INSTDIR\"");
        s.line("  DeleteRegKey HKCU " + nsis_runtime_string(uninstall_key));
        s.line("SectionEnd");
    }
    // The byte-order mark tells makensis that the script is UTF-8, which names outside ASCII need.
    return "\xEF\xBB\xBF" + s.text();
}
