#include "driver/dll_search.h"

#include <windows.h>

#include <delayimp.h>

#include <algorithm>
#include <cctype>

#include "driver/deferred_dlls.h"
#include "utf8.h"

namespace {

bool equals_ignoring_case(const std::string& a, const char* b) {
    const std::string other(b);
    return a.size() == other.size() &&
           std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool search_restricted = false;

std::string system_directory() {
    wchar_t buffer[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) return std::string();
    return to_utf8(std::wstring(buffer, length));
}

// One late DLL from where dll_source says; null when it cannot be loaded.
HMODULE load_from_source(const char* name) {
    const DllSource source = dll_source(name, search_restricted, system_directory());
    if (source.file.empty()) return nullptr;
    return LoadLibraryExW(to_wide(source.file).c_str(), nullptr, source.flags);
}

// Called by the C runtime's delay-load helper before it loads a DLL itself.
// Returning a module skips its own LoadLibraryA, which would search the
// program's folder where the search is not restricted.
FARPROC WINAPI load_late_dll(unsigned notification, PDelayLoadInfo info) {
    if (notification != dliNotePreLoadLibrary) return nullptr;
    const HMODULE module = load_from_source(info->szDll);
    if (!module) {
        // As the helper does when a DLL cannot be loaded, rather than let it
        // try the unsafe search.
        ULONG_PTR argument = reinterpret_cast<ULONG_PTR>(info);
        RaiseException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), 0, 1, &argument);
    }
    return reinterpret_cast<FARPROC>(module);
}

}  // namespace

// Declared extern "C" by delayimp.h; the runtime's own empty one is then not linked.
PfnDliHook __pfnDliNotifyHook2 = load_late_dll;

DllSource dll_source(const std::string& name, bool restricted,
                     const std::string& system_directory) {
    // Version 6 of the common controls lives in the side-by-side store, which
    // the manifest's activation context finds by name before any folder; a
    // System32 path would give version 5, which has no marquee.
    for (const char* by_name : side_by_side_dlls)
        if (equals_ignoring_case(name, by_name)) return {name, 0};
    if (restricted) return {name, load_library_search_system32};
    // The full path; the DLL's own imports are then searched in System32
    // instead of the program's folder.
    if (system_directory.empty()) return {std::string(), 0};
    return {system_directory + "\\" + name, load_with_altered_search_path};
}

void restrict_dll_search() {
    using set_default_dll_directories = BOOL(WINAPI*)(DWORD);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto set_directories =
        kernel32 ? reinterpret_cast<set_default_dll_directories>(reinterpret_cast<void*>(
                       GetProcAddress(kernel32, "SetDefaultDllDirectories")))
                 : nullptr;
    search_restricted = set_directories && set_directories(load_library_search_system32);
}

bool load_deferred_dlls(const char* const* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (!load_from_source(names[i])) return false;
    return true;
}
