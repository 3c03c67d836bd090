#include "publish/pack/pack_signing.h"

#include <filesystem>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

SigningScratch::~SigningScratch() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(fs::u8path(folder_), ignored);
}

bool SigningScratch::create(std::string& error) {
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) {
        error = "no temporary folder: " + code.message();
        return false;
    }
    std::random_device random;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path candidate = base / ("updater-pack-sign-" + std::to_string(random()));
        if (!fs::create_directory(candidate, code)) continue;
        // The password file: this user's only.
        fs::permissions(candidate, fs::perms::owner_all, code);
        folder_ = candidate.u8string();
        return true;
    }
    error = "cannot make a scratch folder in " + base.u8string() + ": " + code.message();
    return false;
}

bool sign_staged_programs(const SigningOptions& options, const std::vector<PlanEntry>& plan,
                          const std::string& staged_folder, std::vector<std::string>& notes,
                          std::string& error) {
    std::vector<FileToSign> files;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const PlanEntry& entry = plan[i];
        if (entry.kind != PlanEntry::Kind::file || entry.source.empty() ||
            !is_signed_kind(entry.path))
            continue;
        files.push_back({(fs::u8path(staged_folder) / plan_number(i)).u8string(), entry.path});
    }
    return sign_files(options, files, notes, error);
}

bool sign_installer(const SigningOptions& options, const std::string& installer,
                    std::vector<std::string>& notes, std::string& error) {
    return sign_files(options, {{installer, "the installer"}}, notes, error);
}
