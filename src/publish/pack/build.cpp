/*
 * Builds the NSIS installer in a scratch folder and puts it at the requested place. stage fills
 * the folder with the numbered payload, the plan and undo texts, the settings files and the
 * script; run_makensis then compiles that script there, checks the outcome and signs it if asked.
 * Only then does place move the result to its final path, and the folder is copied out if the
 * caller wants to keep it. Each step needs the files of the one before, and the first failure ends
 * the build with its text in the result's error.
 */
#include "publish/pack/build.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "instance_name.h"
#include "publish/pack/nsis_script.h"
#include "publish/pack/pack_signing.h"
#include "publish/platform/file_io.h"
#include "publish/platform/process.h"
#include "publish/rules/pe_resources.h"
#include "publish/rules/settings_digest.h"
#include "publish/text/text.h"

namespace {

namespace fs = std::filesystem;

// A staged copy of a file: a hard link where the file system allows one
// (makensis only reads it), else a copy.
bool stage_file(const std::string& source, const fs::path& target, std::string& error) {
    // A link cannot cross file systems, so its failure is no error yet: the copy overwrites code,
    // and only the copy's failure is reported. A linked target shares its bytes with the source,
    // so writing into it in place would change the source too.
    std::error_code code;
    fs::create_hard_link(fs::u8path(source), target, code);
    if (!code) return true;
    fs::copy_file(fs::u8path(source), target, code);
    if (!code) return true;
    error = "cannot stage " + source + ": " + code.message();
    return false;
}

bool write_file(const fs::path& path, const std::string& bytes, std::string& error) {
    return replace_file(path.u8string(), bytes, error);
}

// bytes covers the payload folder, including the plan and undo texts; files counts only the plan's
// file entries.
struct Staged {
    unsigned long long bytes = 0;
    std::size_t files = 0;
};

// Writes everything makensis will read, with the script last because it states the final byte
// count and the settings' digest. A false return leaves a half-filled folder, which must not be
// built from.
bool stage(const PackValues& values, const BuildOptions& options, const fs::path& scratch,
           Staged& staged, std::vector<std::string>& notes, std::string& error) {
    const std::vector<PlanEntry> plan = pack_plan(values);
    const fs::path payload = scratch / "payload";
    std::error_code code;
    fs::create_directories(payload / "new", code);
    if (code) {
        error = "cannot make " + (payload / "new").u8string() + ": " + code.message();
        return false;
    }
    // Only sizes the progress bar. A source that cannot be measured gives -1 and counts as 0, so
    // it does not shrink the total.
    std::int64_t total = 0;
    for (const PlanEntry& entry : plan) {
        if (entry.kind == PlanEntry::Kind::file)
            total += entry.source.empty() ? static_cast<std::int64_t>(entry.content.size())
                                          : std::max<std::int64_t>(0, file_size(entry.source));
    }
    // New settings are staged from one reading, the one whose digest the
    // installer records: what it installs is what check compares.
    const bool next_settings = !values.first && !values.config_source.empty();
    std::string settings;
    if (next_settings && !read_whole_file(values.config_source, settings)) {
        error = "cannot read " + values.config_source;
        return false;
    }
    Progress progress = progress_start("staging", total);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlanEntry& entry = plan[i];
        if (entry.kind != PlanEntry::Kind::file) continue;
        // The name is the entry's index in the whole plan, and entries that are not files use up
        // numbers too: with a non-file at 0 and files at 1 and 2, only 1 and 2 appear here. The
        // recount after signing relies on the same numbering.
        const fs::path target = payload / "new" / plan_number(i);
        // An entry without a source carries its own content, the new settings come from the text
        // read above, and other files are linked or copied from their source.
        const bool ok =
            entry.source.empty() ? write_file(target, entry.content, error)
            : next_settings && entry.source == values.config_source
                ? write_file(target, settings, error)
                : stage_file(entry.source, target, error);
        if (!ok) {
            progress_finish(progress);
            return false;
        }
        // Measured at the target, so the sum reflects what was really staged even if a source
        // changed after the total was taken.
        const std::int64_t size = file_size(target.u8string());
        staged.bytes += static_cast<unsigned long long>(std::max<std::int64_t>(0, size));
        staged.files += 1;
        progress_set(progress, static_cast<std::int64_t>(staged.bytes));
    }
    progress_finish(progress);
    if (options.signing) {
        // Signed before the space check counts them: a signature adds bytes.
        if (!sign_staged_programs(*options.signing, plan, (payload / "new").u8string(), notes,
                                  error))
            return false;
        // Only the bytes are counted afresh; signing does not change the number of files.
        staged.bytes = 0;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (plan[i].kind != PlanEntry::Kind::file) continue;
            const std::int64_t size = file_size((payload / "new" / plan_number(i)).u8string());
            staged.bytes += static_cast<unsigned long long>(std::max<std::int64_t>(0, size));
        }
    }
    const std::string forward = plan_text(plan, false);
    const std::string reverse = plan_text(plan, true);
    if (!write_file(payload / "plan.txt", forward, error) ||
        !write_file(payload / "undo.txt", reverse, error)) {
        return false;
    }
    // Added after the recount, which starts from zero and would otherwise lose these two texts.
    staged.bytes += forward.size() + reverse.size();
    // An installer that is not a first one also gets the settings it expects to find and the
    // instance mutex name in UTF-16LE. These files lie outside payload and are not part of the
    // byte count.
    if (!values.first) {
        std::string bytes;
        if (!read_whole_file(options.expected_settings, bytes)) {
            error = "cannot read " + options.expected_settings;
            return false;
        }
        if (!write_file(scratch / "expected.cfg", bytes, error)) return false;
        if (!write_file(scratch / "instance.txt",
                        utf16le(instance_mutex_name(values.settings.appName)), error))
            return false;
        if (next_settings && !write_file(scratch / "next.cfg", settings, error)) return false;
    }
    if (!values.icon.empty() && !stage_file(values.icon, scratch / "icon.ico", error)) return false;
    // Filled in only now, when signing and the plan texts can no longer change the count. The
    // digest is taken from the same string that was staged, not from a second reading of the file.
    ScriptFacts facts;
    facts.staged_bytes = staged.bytes;
    facts.next_settings = next_settings;
    if (next_settings) facts.settings_sha256 = sha256_hex(settings);
    // Signing the uninstaller takes an extra helper and a line in the script, and applies to first
    // installers only.
    if (options.signing && values.first) {
        if (!write_uninstaller_helper(scratch.u8string(), *options.signing, error)) return false;
        facts.uninstaller_finalize = uninstfinalize_line();
    }
    return write_file(scratch / "installer.nsi", nsis_script(values, facts), error);
}

// ok is set at the very end, so every earlier return reports a failure along with its error text.
BuildResult run_makensis(const BuildOptions& options, const fs::path& scratch,
                         const Staged& staged) {
    BuildResult result;
    ProcessRun run;
    // The script's name is relative and resolves through the working directory set below, which
    // the script's own relative paths depend on as well.
    run.argv = {options.makensis, "-V2", "-INPUTCHARSET", "UTF8", "installer.nsi"};
    run.working_directory = scratch.u8string();
    ProcessResult made;
    if (!stderr_is_terminal()) {
        made = run_process(run);
    } else {
        // On a terminal: what is compressed, and how much of the installer
        // makensis has written so far.
        std::mutex lock;
        std::condition_variable changed;
        bool finished = false;
        // The process runs without the lock held, so the loop below can keep drawing. The lock is
        // taken just to hand over made and finished together.
        std::thread runner([&] {
            ProcessResult result = run_process(run);
            const std::lock_guard<std::mutex> guard(lock);
            made = std::move(result);
            finished = true;
            changed.notify_one();
        });
        const double staged_mb = static_cast<double>(staged.bytes) / (1024.0 * 1024.0);
        const std::string out = (scratch / "out.exe").u8string();
        std::unique_lock<std::mutex> guard(lock);
        // Waiting releases the lock, and the predicate also covers a process that ended before the
        // wait began. Each 250 ms without an end redraws the line; an output file that does not
        // exist yet counts as 0.
        while (!changed.wait_for(guard, std::chrono::milliseconds(250), [&] { return finished; })) {
            const std::int64_t written = std::max<std::int64_t>(0, file_size(out));
            std::fprintf(stderr, "\rcompressing %zu files (%.1f MB) with makensis: %.1f MB written",
                         staged.files, staged_mb, static_cast<double>(written) / (1024.0 * 1024.0));
        }
        guard.unlock();
        // The thread refers to locals of this block, so it must have ended before they go out of
        // scope; destroying a thread that was not joined would also end the program.
        runner.join();
        // The closing line is shorter than the ones before it, and the 24 blanks cover their rest:
        // after ": 12.3 MB written" and the longer verb, 18 characters remain to be wiped.
        std::fprintf(stderr, "\rcompressed %zu files (%.1f MB) with makensis%24s\n", staged.files,
                     staged_mb, "");
    }
    // Comes before the exit code, which means nothing for a process that never started.
    if (!made.started) {
        result.error = made.error +
                       " (NSIS's makensis builds the installer: install NSIS, for example "
                       "Debian's nsis package, or name it with --makensis)";
        return result;
    }
    if (made.exit_code != 0) {
        result.error = "makensis failed (exit code " + std::to_string(made.exit_code) + "):\n" +
                       last_lines(made.output + made.error, 12);
        return result;
    }
    const std::string built = (scratch / "out.exe").u8string();
    // Read back from the finished program rather than assumed from the script. Without asInvoker,
    // Windows could ask for elevation when the installer starts.
    if (execution_level_of_file(built) != ExecutionLevel::as_invoker) {
        result.error = "the installer makensis wrote does not ask for asInvoker";
        return result;
    }
    // Last, the installer itself, before it takes the place of --out.
    if (options.signing && !sign_installer(*options.signing, built, result.notes, result.error))
        return result;
    result.ok = true;
    return result;
}

// A copy of the staging folder that makensis reads as it read the original:
// the installer records each file's time, which a plain copy would not keep.
void keep_copy(const fs::path& from, const fs::path& to, std::error_code& code) {
    // The iterator reaches a folder before its contents, so each target's parent exists by the
    // time a file is copied. The path below from is kept: payload/new/3 lands at to/payload/new/3.
    // The first error stops the walk and stays in code for the caller.
    fs::create_directories(to, code);
    for (fs::recursive_directory_iterator entry(from, code), end; !code && entry != end;
         entry.increment(code)) {
        const fs::path target = to / entry->path().lexically_relative(from);
        if (entry->is_directory(code)) {
            fs::create_directories(target, code);
        } else if (!code && fs::copy_file(entry->path(), target, code)) {
            const fs::file_time_type time = fs::last_write_time(entry->path(), code);
            if (!code) fs::last_write_time(target, time, code);
        }
    }
}

// The installer at its place, replacing an earlier one only once complete.
bool place(const fs::path& built, const std::string& out_path, std::string& error) {
    const fs::path out = fs::u8path(out_path);
    // Copied beside the target first, because the scratch folder may be on another file system,
    // where a rename would fail.
    const fs::path building = fs::u8path(out_path + ".building");
    std::error_code code;
    fs::copy_file(built, building, fs::copy_options::overwrite_existing, code);
    if (!code) fs::rename(building, out, code);
    if (code) {
        fs::remove(building, code);
        error = "cannot write " + out_path + ": " + code.message();
        return false;
    }
    return true;
}

}  // namespace

BuildResult build_installer(const PackValues& values, const BuildOptions& options) {
    BuildResult result;
    TemporaryFolder folder;
    if (!folder.create("updater-pack-", result.error)) return result;
    const fs::path scratch = fs::u8path(folder.path());
    Staged staged;
    // Kept apart from result, which run_makensis's return value replaces as a whole; they are then
    // put in front, so the notes stay in the order of the steps.
    std::vector<std::string> notes;
    if (stage(values, options, scratch, staged, notes, result.error)) {
        result = run_makensis(options, scratch, staged);
        result.notes.insert(result.notes.begin(), notes.begin(), notes.end());
        if (result.ok) result.ok = place(scratch / "out.exe", options.out_path, result.error);
    }
    // Runs once the installer is in place, so a failure here gives a result that is not ok
    // although the new installer already stands at out_path. Whatever keep_folder held before is
    // deleted first, and out.exe is left out, so that the copy holds only what makensis reads.
    if (result.ok && !options.keep_folder.empty()) {
        std::error_code code;
        fs::remove(scratch / "out.exe", code);
        fs::remove_all(fs::u8path(options.keep_folder), code);
        keep_copy(scratch, fs::u8path(options.keep_folder), code);
        if (code) {
            result.ok = false;
            result.error = "cannot keep the staging folder as " + options.keep_folder + ": " +
                           code.message();
        }
    }
    return result;
}
