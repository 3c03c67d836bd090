#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// Where the system DLLs that the program loads on first use come from: never
// from the updater's own folder (or Downloads, for a first installation
// started from there), where anyone could have put a DLL of the same name.

// How one DLL is loaded: the file name or path for LoadLibraryExW and its
// flags.
struct DllSource {
    std::string file;  // UTF-8
    std::uint32_t flags = 0;
};

// The flags LoadLibraryExW takes here (the SDK headers for Windows 6.0 may
// lack the first).
constexpr std::uint32_t load_library_search_system32 = 0x800;
constexpr std::uint32_t load_with_altered_search_path = 0x8;

// name: the DLL's file name as imported ("USER32.dll"). search_restricted:
// whether SetDefaultDllDirectories limited the search to System32 (it does
// not exist on Windows 7 without KB2533623, nor the LOAD_LIBRARY_SEARCH_*
// flags). system_directory: GetSystemDirectoryW's answer.
DllSource dll_source(const std::string& name, bool search_restricted,
                     const std::string& system_directory);

// The first thing the program does: limits the DLL search of this process
// to System32 where the system can, and arms the loader hook that loads
// every late DLL through dll_source.
void restrict_dll_search();

// Loads each named DLL as the loader hook loads it on a first call (the same
// source, the same flags), so that a part of the run can load what it needs
// at its start and fail there when a DLL cannot be loaded; the hook would
// raise an exception in the middle of the part instead. Stops at the first
// that cannot be loaded. The DLLs stay loaded: the hook's later loads of them
// find them.
[[nodiscard]] bool load_deferred_dlls(const char* const* names, std::size_t count);
template <std::size_t N>
[[nodiscard]] bool load_deferred_dlls(const std::array<const char*, N>& names) {
    return load_deferred_dlls(names.data(), N);
}
