#include "launch/launch.h"

#include "launch/launch_api.h"
#include "unique_handle.h"
#include "utf8.h"

namespace {

// Owners of what one launch acquires. Each releases through the same table
// that acquired it, so a test table sees every release.

struct api_close_handle {
    const LaunchApi* api = nullptr;
    void operator()(HANDLE handle) const { api->close_handle(handle); }
};
struct api_local_free {
    const LaunchApi* api = nullptr;
    void operator()(PSID sid) const { api->local_free(sid); }
};
struct api_heap_free {
    const LaunchApi* api = nullptr;
    HANDLE heap = nullptr;
    void operator()(void* block) const { api->heap_free(heap, 0, block); }
};
struct api_delete_attribute_list {
    const LaunchApi* api = nullptr;
    void operator()(LPPROC_THREAD_ATTRIBUTE_LIST list) const {
        api->delete_proc_thread_attribute_list(list);
    }
};

using api_handle = unique_any<HANDLE, api_close_handle>;
using api_sid = unique_any<PSID, api_local_free>;
using api_heap_block = unique_any<void*, api_heap_free>;
using api_attribute_list = unique_any<LPPROC_THREAD_ATTRIBUTE_LIST, api_delete_attribute_list>;

// The attribute list's heap block and, once initialized, the list in it.
// Members go in the reverse order: the list is deleted before its block is
// freed.
struct AttributeList {
    api_heap_block block;
    api_attribute_list list;
};

// Labels the token with the integrity level named by a SID string. The SID
// is freed on return: the token keeps its own copy.
bool set_integrity_level(const LaunchApi& api, HANDLE token, const wchar_t* integrity_sid) {
    api_sid sid(nullptr, api_local_free{&api});
    if (!api.convert_string_sid_to_sid(integrity_sid, sid.put())) return false;
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = sid.get();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    const DWORD size = sizeof label + GetLengthSid(sid.get());
    return api.set_token_information(token, TokenIntegrityLevel, &label, size) != FALSE;
}

// Fills list with one attribute: the mitigation policies, policy_size bytes
// at policy. Any failure here starts nothing, since the caller asked for a
// hardened child.
bool build_mitigation_list(const LaunchApi& api, AttributeList& attributes, const void* policy,
                           SIZE_T policy_size) {
    SIZE_T size = 0;
    api.initialize_proc_thread_attribute_list(nullptr, 1, 0, &size);
    if (size == 0) return false;
    const HANDLE heap = GetProcessHeap();
    attributes.block = api_heap_block(api.heap_alloc(heap, 0, size), api_heap_free{&api, heap});
    if (!attributes.block) return false;
    const auto list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.block.get());
    if (!api.initialize_proc_thread_attribute_list(list, 1, 0, &size)) return false;
    attributes.list = api_attribute_list(list, api_delete_attribute_list{&api});
    return api.update_proc_thread_attribute(list, 0, mitigation_policy_attribute,
                                            const_cast<void*>(policy), policy_size, nullptr,
                                            nullptr) != FALSE;
}

}  // namespace

MitigationPolicy mitigation_policy_for(DWORD major_version, DWORD minor_version) {
    if (major_version > 6 || (major_version == 6 && minor_version >= 2))
        return {true, mitigation_policy_value, sizeof(DWORD64)};
    if (major_version == 6 && minor_version == 1)
        return {true, windows7_mitigation_policy_value, sizeof(DWORD)};
    return {false, 0, 0};
}

void system_version(const LaunchApi& api, DWORD& major_version, DWORD& minor_version) {
    OSVERSIONINFOW version{};
    version.dwOSVersionInfoSize = sizeof version;
    // GetVersionEx would report what a compatibility shim makes of it.
    if (api.rtl_get_version && api.rtl_get_version(&version) == 0) {
        major_version = version.dwMajorVersion;
        minor_version = version.dwMinorVersion;
    } else {
        major_version = 6;
        minor_version = 0;
    }
}

std::string launch_command_line(const std::string& application_path, const std::string& arguments) {
    return "\"" + application_path + "\" " + arguments;
}

namespace {

decltype(LaunchApi::rtl_get_version) find_rtl_get_version() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const FARPROC found = ntdll ? GetProcAddress(ntdll, "RtlGetVersion") : nullptr;
    if (!found) return nullptr;
    return reinterpret_cast<decltype(LaunchApi::rtl_get_version)>(
        reinterpret_cast<void (*)()>(found));
}

}  // namespace

const LaunchApi& real_launch_api() {
    static const LaunchApi api{
        ::OpenProcessToken,
        ::CreateRestrictedToken,
        ::ConvertStringSidToSidW,
        ::LocalFree,
        ::SetTokenInformation,
        ::InitializeProcThreadAttributeList,
        ::UpdateProcThreadAttribute,
        ::DeleteProcThreadAttributeList,
        ::HeapAlloc,
        ::HeapFree,
        ::CreateProcessAsUserW,
        ::WaitForSingleObject,
        ::GetExitCodeProcess,
        ::CloseHandle,
        find_rtl_get_version(),
    };
    return api;
}

int launch_process(const std::string& application_path, const std::string& arguments, bool no_wait,
                   const wchar_t* integrity_sid) {
    return launch_process_using(real_launch_api(), application_path, arguments, no_wait,
                                integrity_sid);
}

int launch_process_using(const LaunchApi& api, const std::string& application_path,
                         const std::string& arguments, bool no_wait, const wchar_t* integrity_sid) {
    // The strings are UTF-8; the wide call takes every path the system can.
    const std::wstring application = to_wide(application_path);
    std::wstring command_line = to_wide(launch_command_line(application_path, arguments));

    // Declared in this order so that they are released in the reverse one:
    // attribute list, restricted token, process token. The list points at
    // the policy values, so they outlive it.
    DWORD64 policy64 = 0;
    DWORD policy32 = 0;
    api_handle process_token(nullptr, api_close_handle{&api});
    api_handle restricted_token(nullptr, api_close_handle{&api});
    AttributeList attributes;

    if (!api.open_process_token(GetCurrentProcess(), TOKEN_ALL_ACCESS, process_token.put()))
        return -1;
    if (!api.create_restricted_token(process_token.get(), LUA_TOKEN, 0, nullptr, 0, nullptr, 0,
                                     nullptr, restricted_token.put()))
        return -1;
    if (integrity_sid) {
        if (!set_integrity_level(api, restricted_token.get(), integrity_sid)) return -1;
        DWORD major = 0;
        DWORD minor = 0;
        system_version(api, major, minor);
        const MitigationPolicy policy = mitigation_policy_for(major, minor);
        if (policy.attached) {
            policy64 = policy.value;
            policy32 = static_cast<DWORD>(policy.value);
            const void* value = policy.size == sizeof policy32
                                    ? static_cast<const void*>(&policy32)
                                    : static_cast<const void*>(&policy64);
            if (!build_mitigation_list(api, attributes, value, policy.size)) return -1;
        }
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.lpAttributeList = attributes.list.get();
    PROCESS_INFORMATION created{};
    if (!api.create_process_as_user(restricted_token.get(), application.c_str(),
                                    command_line.data(), nullptr, nullptr, FALSE, creation_flags,
                                    nullptr, nullptr, &startup.StartupInfo, &created))
        return -1;
    // Released in the reverse order: the process handle, then the thread's.
    const api_handle thread(created.hThread, api_close_handle{&api});
    const api_handle process(created.hProcess, api_close_handle{&api});

    int result = -1;
    if (!no_wait && api.wait_for_single_object(process.get(), INFINITE) == WAIT_OBJECT_0) {
        DWORD exit_code = 0;
        if (api.get_exit_code_process(process.get(), &exit_code))
            result = static_cast<int>(exit_code);
    }
    return result;
}
