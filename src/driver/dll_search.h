#pragma once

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
