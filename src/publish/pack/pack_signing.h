#pragma once

// pack's signing steps around makensis: the programs of the version's folder
// and the updater signed as staged copies, the uninstaller's helper laid out
// for a first installer, and last the installer itself. makensis runs in the
// scratch folder, so the script names the copies and the helper by fixed
// relative names, never by a path of the publisher's or of TMPDIR.

#include <string>
#include <vector>

#include "publish/pack/pack_script.h"
#include "publish/pack/sign.h"

// A private scratch folder, removed with everything in it at the end.
class SigningScratch {
public:
    SigningScratch() = default;
    SigningScratch(const SigningScratch&) = delete;
    SigningScratch& operator=(const SigningScratch&) = delete;
    ~SigningScratch();
    [[nodiscard]] bool create(std::string& error);
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// Signs copies of the .exe and .dll files of values.files and of
// values.updater_source in scratch and points values at them; for a first
// installer lays out the uninstaller's helper and sets
// values.uninstaller_finalize. password_env, when not empty, names the
// environment variable that holds the password: it goes to a private file in
// scratch, which becomes options.password_file. False with error set (the
// signing tool's reason) when anything cannot be signed.
[[nodiscard]] bool prepare_signed_pack(PackValues& values, SigningOptions& options,
                                       const std::string& password_env,
                                       const SigningScratch& scratch,
                                       std::vector<std::string>& notes, std::string& error);

// Signs the installer makensis wrote; false with error set.
[[nodiscard]] bool sign_installer(const SigningOptions& options, const std::string& installer,
                                  std::vector<std::string>& notes, std::string& error);
