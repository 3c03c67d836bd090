// The Windows part of the publisher's files: a new file with an owner-only
// access list, and whether standard error is a console.
#include <windows.h>

#include <sddl.h>

#include <vector>

#include "publish/platform/file_io.h"
#include "unique_handle.h"
#include "utf8.h"

namespace {

struct local_free {
    void operator()(PSECURITY_DESCRIPTOR block) const { ::LocalFree(block); }
};
struct local_free_string {
    void operator()(LPSTR block) const { ::LocalFree(block); }
};

std::string last_error_text() { return "Windows error " + std::to_string(::GetLastError()); }

// "D:P(A;;FA;;;<current user>)": full access for this user alone, nothing
// inherited from the folder, so the key is never readable by others.
bool owner_only_descriptor(unique_any<PSECURITY_DESCRIPTOR, local_free>& descriptor) {
    unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, user.data(), size, &size)) {
        return false;
    }
    unique_any<LPSTR, local_free_string> sid_text;
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid,
                                  sid_text.put())) {
        return false;
    }
    const std::string sddl = std::string("D:P(A;;FA;;;") + sid_text.get() + ")";
    return ::ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                                  descriptor.put(), nullptr) != 0;
}

}  // namespace

bool write_new_file(const std::string& path, const std::string& bytes, bool private_file,
                    std::string& error) {
    unique_any<PSECURITY_DESCRIPTOR, local_free> descriptor;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), nullptr, FALSE};
    if (private_file) {
        if (!owner_only_descriptor(descriptor)) {
            error = "cannot make an owner-only access list (" + last_error_text() + ")";
            return false;
        }
        attributes.lpSecurityDescriptor = descriptor.get();
    }
    HANDLE raw = ::CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
        error = ::GetLastError() == ERROR_FILE_EXISTS
                    ? path + " already exists; not overwriting it"
                    : "cannot create " + path + " (" + last_error_text() + ")";
        return false;
    }
    unique_handle file(raw);
    DWORD written = 0;
    if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     nullptr) ||
        written != bytes.size()) {
        error = "cannot write " + path + " (" + last_error_text() + ")";
        return false;
    }
    return true;
}

bool stderr_is_terminal() {
    // A console answers GetConsoleMode; NUL and other character devices do
    // not (the C library's _isatty takes them all for a terminal).
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

std::string last_file_error() { return last_error_text(); }
