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
        const fs::path candidate = base / ("updater-pack-" + std::to_string(random()));
        if (!fs::create_directory(candidate, code)) continue;
        // The password file and the signed copies: this user's only.
        fs::permissions(candidate, fs::perms::owner_all, code);
        folder_ = candidate.u8string();
        return true;
    }
    error = "cannot make a scratch folder in " + base.u8string() + ": " + code.message();
    return false;
}

namespace {

// A copy of source in the scratch folder under a fixed name, for signing.
bool stage_copy(const std::string& scratch, const std::string& name, const std::string& source,
                std::string& error) {
    std::error_code code;
    fs::copy_file(fs::u8path(source), fs::u8path(scratch) / fs::u8path(name), code);
    if (code) error = "cannot copy " + source + " for signing: " + code.message();
    return !code;
}

}  // namespace

bool prepare_signed_pack(PackValues& values, SigningOptions& options,
                         const std::string& password_env, const SigningScratch& scratch,
                         std::vector<std::string>& notes, std::string& error) {
    const std::string& folder = scratch.folder();
    if (!password_env.empty() &&
        !password_file_from_environment(password_env, (fs::u8path(folder) / "password").u8string(),
                                        options, error))
        return false;
    std::error_code code;
    fs::create_directory(fs::u8path(folder) / "signed", code);
    if (code) {
        error = "cannot make a folder in " + folder + ": " + code.message();
        return false;
    }
    // makensis runs in the scratch folder: the script names each copy by
    // its number there.
    std::vector<FileToSign> files;
    std::size_t number = 0;
    for (PackFile& file : values.files) {
        if (!is_signed_kind(file.relative)) continue;
        const std::string name = "signed/" + std::to_string(number++);
        if (!stage_copy(folder, name, file.source, error)) return false;
        files.push_back({(fs::u8path(folder) / name).u8string(), file.relative});
        file.source = name;
    }
    if (!values.updater_source.empty()) {
        const std::string name = "signed/updater";
        if (!stage_copy(folder, name, values.updater_source, error)) return false;
        files.push_back({(fs::u8path(folder) / name).u8string(), "--updater " +
                                                                     values.updater_source});
        values.updater_source = name;
    }
    if (!sign_files(options, files, notes, error)) return false;
    if (values.first) {
        if (!write_uninstaller_helper(folder, options, error)) return false;
        values.uninstaller_finalize = uninstfinalize_line();
    }
    return true;
}

bool sign_installer(const SigningOptions& options, const std::string& installer,
                    std::vector<std::string>& notes, std::string& error) {
    return sign_files(options, {{installer, "the installer"}}, notes, error);
}
