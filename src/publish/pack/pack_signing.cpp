/*
 * Turns the staging plan into the list that sign_files works through, reading each file under its
 * plan number but reporting it under its plan path; the installer takes the same route as a list
 * of one.
 */
#include "publish/pack/pack_signing.h"

#include <filesystem>

namespace fs = std::filesystem;

bool sign_staged_programs(const SigningOptions& options, const std::vector<PlanEntry>& plan,
                          const std::string& staged_folder, std::vector<std::string>& notes,
                          std::string& error) {
    std::vector<FileToSign> files;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlanEntry& entry = plan[i];
        if (entry.kind != PlanEntry::Kind::file || entry.source.empty() ||
            !is_signed_kind(entry.path))
            continue;
        // The number is the entry's index in the whole plan, skipped entries included, so it must
        // not be counted from this list.
        files.push_back({(fs::u8path(staged_folder) / plan_number(i)).u8string(), entry.path});
    }
    return sign_files(options, files, notes, error);
}

bool sign_installer(const SigningOptions& options, const std::string& installer,
                    std::vector<std::string>& notes, std::string& error) {
    return sign_files(options, {{installer, "the installer"}}, notes, error);
}
