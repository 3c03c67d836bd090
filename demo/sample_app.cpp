// The demonstration's sample application. Each start appends one line to
// sample-app.log in %USERPROFILE%\AppData\LocalLow\Sample App\, naming its
// version, its own path and its command line, so the demonstration can tell
// which version was started, from where and how. The updater starts it at
// Low integrity, and LocalLow is where Low may write: not its own folder.

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <string>

#ifndef SAMPLE_VERSION
#error "SAMPLE_VERSION must name the version this build is"
#endif

namespace {

std::string utf8(const std::wstring& wide) {
    if (wide.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                            size, nullptr, nullptr);
    return text;
}

// The log's folder, made when missing; empty when there is none.
std::wstring log_folder() {
    PWSTR low = nullptr;
    if (FAILED(SHGetKnownFolderPath(FOLDERID_LocalAppDataLow, KF_FLAG_CREATE, nullptr, &low)))
        return std::wstring();
    std::wstring folder = std::wstring(low) + L"\\Sample App";
    CoTaskMemFree(low);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

}  // namespace

int main() {
    const std::wstring folder = log_folder();
    if (folder.empty()) return 1;
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);

    const std::string line = std::string("Sample App ") + SAMPLE_VERSION + " started from " +
                             utf8(std::wstring(self, length)) + " as: " + utf8(GetCommandLineW()) +
                             "\r\n";
    HANDLE file = CreateFileW((folder + L"\\sample-app.log").c_str(), FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
    return 0;
}
