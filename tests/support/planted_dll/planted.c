// A DLL planted beside a program under a system DLL's name. It forwards every
// export to the system's copy (see planted_def.py) and, when loaded, leaves
// "<its own path>.loaded-by-<program file name>" as a marker.
#include <windows.h>

static const wchar_t* file_name_of(const wchar_t* path) {
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    return name;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t marker[2 * MAX_PATH + 32];
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(self, marker, MAX_PATH);
    const DWORD program_length = GetModuleFileNameW(NULL, program, MAX_PATH);
    if (length == 0 || length >= MAX_PATH || program_length == 0 || program_length >= MAX_PATH)
        return TRUE;
    lstrcatW(marker, L".loaded-by-");
    lstrcatW(marker, file_name_of(program));
    HANDLE file = CreateFileW(marker, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
