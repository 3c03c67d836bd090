#pragma once

// The Win32 functions the launcher calls, as one table, so that a test can
// put recorders in their place and see exactly what is passed. Windows only.

#include <windows.h>
//
#include <sddl.h>

#include <string>

struct LaunchApi {
    decltype(&::OpenProcessToken) open_process_token;
    decltype(&::CreateRestrictedToken) create_restricted_token;
    decltype(&::ConvertStringSidToSidW) convert_string_sid_to_sid;
    decltype(&::LocalFree) local_free;
    decltype(&::SetTokenInformation) set_token_information;
    decltype(&::InitializeProcThreadAttributeList) initialize_proc_thread_attribute_list;
    decltype(&::UpdateProcThreadAttribute) update_proc_thread_attribute;
    decltype(&::DeleteProcThreadAttributeList) delete_proc_thread_attribute_list;
    decltype(&::HeapAlloc) heap_alloc;
    decltype(&::HeapFree) heap_free;
    decltype(&::CreateProcessAsUserW) create_process_as_user;
    decltype(&::WaitForSingleObject) wait_for_single_object;
    decltype(&::GetExitCodeProcess) get_exit_code_process;
    decltype(&::CloseHandle) close_handle;
    // ntdll's RtlGetVersion: the true version, free of compatibility shims.
    // Null when the system has none; then nothing newer than 6.0 is assumed.
    LONG(WINAPI* rtl_get_version)(OSVERSIONINFOW* version);
};

// The table of the real functions.
const LaunchApi& real_launch_api();

// launch_process, calling the platform only through api.
int launch_process_using(const LaunchApi& api, const std::string& application_path,
                         const std::string& arguments, bool no_wait, const wchar_t* integrity_sid);

// The creation flags of every child (the application, an installer, a new
// version). CREATE_DEFAULT_ERROR_MODE: the child starts with the system's
// default error mode instead of the updater's own, which turns off the boxes
// for critical errors and faults that the child may want to show.
inline constexpr DWORD creation_flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_DEFAULT_ERROR_MODE;

// The attribute and value put into the attribute list with an integrity level
// (Win32 names; the SDK declares them only for later Windows versions).
inline constexpr DWORD_PTR mitigation_policy_attribute = 0x00020007;  // ..._MITIGATION_POLICY
// Windows 8 (6.2) and later.
inline constexpr DWORD64 mitigation_policy_value =
    0x1ULL             // DEP_ENABLE
    | 0x2ULL           // DEP_ATL_THUNK_ENABLE
    | 0x100ULL         // FORCE_RELOCATE_IMAGES_ALWAYS_ON
    | 0x1000ULL        // HEAP_TERMINATE_ALWAYS_ON
    | 0x10000ULL       // BOTTOM_UP_ASLR_ALWAYS_ON
    | 0x100000ULL      // HIGH_ENTROPY_ASLR_ALWAYS_ON
    | 0x1000000ULL     // STRICT_HANDLE_CHECKS_ALWAYS_ON
    | 0x100000000ULL;  // EXTENSION_POINT_DISABLE_ALWAYS_ON
static_assert(mitigation_policy_value == 0x0000000101111103ULL);
// Windows 7 (6.1) accepts only the DEP, ATL-thunk and SEHOP flags; of the
// value above that leaves the first two.
inline constexpr DWORD windows7_mitigation_policy_value = 0x1     // DEP_ENABLE
                                                          | 0x2;  // DEP_ATL_THUNK_ENABLE

// What goes into the attribute list on one system version.
struct MitigationPolicy {
    bool attached;  // Vista (6.0) has no such attribute: nothing is attached
    DWORD64 value;
    // The bytes passed: 4 on Windows 7, where a 32-bit process may not pass
    // a 64-bit value; 8 from Windows 8 on.
    SIZE_T size;
};
MitigationPolicy mitigation_policy_for(DWORD major_version, DWORD minor_version);

// The running system's version as RtlGetVersion reports it through api;
// 6.0 when it cannot be read.
void system_version(const LaunchApi& api, DWORD& major_version, DWORD& minor_version);
