// The launcher's platform calls, seen through a table of recording fakes:
// what is passed, that nothing starts after a failure, and that everything
// acquired is released on every path.

#include <windows.h>
//
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "launch/launch.h"
#include "launch/launch_api.h"

namespace {

// The steps a fake can be told to fail.
enum class Step {
    none,
    open_process_token,
    create_restricted_token,
    convert_sid,
    set_token_information,
    attribute_list_size,
    heap_alloc,
    initialize_attribute_list,
    update_attribute,
    create_process,
    wait,
    exit_code,
};

// Everything the fakes saw. One launch at a time, so one global record.
struct Record {
    Step fail = Step::none;
    DWORD child_exit_code = 7;

    std::vector<std::string> calls;  // in order
    std::set<HANDLE> open_handles;
    std::set<PSID> open_sids;
    std::set<void*> heap_blocks;
    std::set<void*> initialized_lists;
    int bad_releases = 0;  // a release of something not held
    std::uintptr_t next_handle = 0x1000;

    HANDLE process_token = nullptr;
    HANDLE restricted_token = nullptr;
    DWORD token_access = 0;
    DWORD restrict_flags = 0;
    bool restrict_lists_empty = false;

    HANDLE labelled_token = nullptr;
    TOKEN_INFORMATION_CLASS info_class{};
    std::wstring label_sid;
    DWORD label_attributes = 0;
    DWORD label_size = 0;
    DWORD expected_label_size = 0;

    DWORD list_attribute_count = 0;
    HANDLE heap = nullptr;
    DWORD heap_flags = 1;
    void* updated_list = nullptr;
    DWORD update_flags = 1;
    DWORD_PTR attribute = 0;
    DWORD64 attribute_value = 0;
    SIZE_T attribute_size = 0;
    bool update_no_previous = false;

    DWORD major_version = 10;
    DWORD minor_version = 0;
    LONG version_status = 0;

    HANDLE create_token = nullptr;
    std::wstring application_name;
    std::wstring command_line;
    bool security_attributes_null = false;
    BOOL inherit_handles = TRUE;
    DWORD creation_flags = 0;
    bool environment_and_directory_null = false;
    DWORD startup_size = 0;
    void* startup_list = reinterpret_cast<void*>(1);
    HANDLE child_process = nullptr;

    HANDLE waited_for = nullptr;
    DWORD wait_ms = 0;

    bool created() const {
        for (const std::string& call : calls)
            if (call == "CreateProcessAsUserW") return true;
        return false;
    }
    bool called(const std::string& name) const {
        for (const std::string& call : calls)
            if (call == name) return true;
        return false;
    }
    bool all_released() const {
        return open_handles.empty() && open_sids.empty() && heap_blocks.empty() &&
               initialized_lists.empty() && bad_releases == 0;
    }
};

Record record;

HANDLE new_handle() {
    const HANDLE handle = reinterpret_cast<HANDLE>(record.next_handle += 4);
    record.open_handles.insert(handle);
    return handle;
}

BOOL WINAPI fake_open_process_token(HANDLE, DWORD access, PHANDLE token) {
    record.calls.push_back("OpenProcessToken");
    record.token_access = access;
    if (record.fail == Step::open_process_token) return FALSE;
    *token = record.process_token = new_handle();
    return TRUE;
}

BOOL WINAPI fake_create_restricted_token(HANDLE existing, DWORD flags, DWORD disable_count,
                                         PSID_AND_ATTRIBUTES disable, DWORD delete_count,
                                         PLUID_AND_ATTRIBUTES privileges, DWORD restrict_count,
                                         PSID_AND_ATTRIBUTES restricting, PHANDLE token) {
    record.calls.push_back("CreateRestrictedToken");
    record.restrict_flags = flags;
    record.restrict_lists_empty = existing == record.process_token && disable_count == 0 &&
                                  !disable && delete_count == 0 && !privileges &&
                                  restrict_count == 0 && !restricting;
    if (record.fail == Step::create_restricted_token) return FALSE;
    *token = record.restricted_token = new_handle();
    return TRUE;
}

// Converts for real, so that the label can be inspected and a string that is
// not a SID fails as it would on Windows.
BOOL WINAPI fake_convert_sid(LPCWSTR text, PSID* sid) {
    record.calls.push_back("ConvertStringSidToSidW");
    if (record.fail == Step::convert_sid) return FALSE;
    if (!ConvertStringSidToSidW(text, sid)) return FALSE;
    record.open_sids.insert(*sid);
    return TRUE;
}

HLOCAL WINAPI fake_local_free(HLOCAL memory) {
    record.calls.push_back("LocalFree");
    if (record.open_sids.erase(memory) == 0) ++record.bad_releases;
    return LocalFree(memory);
}

BOOL WINAPI fake_set_token_information(HANDLE token, TOKEN_INFORMATION_CLASS info_class,
                                       LPVOID info, DWORD size) {
    record.calls.push_back("SetTokenInformation");
    record.labelled_token = token;
    record.info_class = info_class;
    record.label_size = size;
    if (info_class == TokenIntegrityLevel) {
        const auto* label = static_cast<const TOKEN_MANDATORY_LABEL*>(info);
        record.label_attributes = label->Label.Attributes;
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(label->Label.Sid, &text)) {
            record.label_sid = text;
            LocalFree(text);
        }
        record.expected_label_size = sizeof(TOKEN_MANDATORY_LABEL) + GetLengthSid(label->Label.Sid);
    }
    return record.fail == Step::set_token_information ? FALSE : TRUE;
}

BOOL WINAPI fake_initialize_list(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD count, DWORD,
                                 PSIZE_T size) {
    record.calls.push_back(list ? "InitializeProcThreadAttributeList"
                                : "InitializeProcThreadAttributeList(size)");
    record.list_attribute_count = count;
    if (!list) {
        // Asked for the size: the real call fails and reports it.
        if (record.fail != Step::attribute_list_size) *size = 64;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    if (record.fail == Step::initialize_attribute_list) return FALSE;
    record.initialized_lists.insert(list);
    return TRUE;
}

BOOL WINAPI fake_update_attribute(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags,
                                  DWORD_PTR attribute, PVOID value, SIZE_T size, PVOID previous,
                                  PSIZE_T return_size) {
    record.calls.push_back("UpdateProcThreadAttribute");
    record.updated_list = list;
    record.update_flags = flags;
    record.attribute = attribute;
    record.attribute_size = size;
    if (size == sizeof(DWORD64)) record.attribute_value = *static_cast<const DWORD64*>(value);
    if (size == sizeof(DWORD)) record.attribute_value = *static_cast<const DWORD*>(value);
    record.update_no_previous = !previous && !return_size;
    return record.fail == Step::update_attribute ? FALSE : TRUE;
}

VOID WINAPI fake_delete_list(LPPROC_THREAD_ATTRIBUTE_LIST list) {
    record.calls.push_back("DeleteProcThreadAttributeList");
    // The list lives in its heap block, so it must go first.
    if (record.initialized_lists.erase(list) == 0 || record.heap_blocks.count(list) == 0)
        ++record.bad_releases;
}

LPVOID WINAPI fake_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size) {
    record.calls.push_back("HeapAlloc");
    record.heap = heap;
    record.heap_flags = flags;
    if (record.fail == Step::heap_alloc) return nullptr;
    void* block = HeapAlloc(heap, flags, size);
    record.heap_blocks.insert(block);
    return block;
}

BOOL WINAPI fake_heap_free(HANDLE heap, DWORD flags, LPVOID block) {
    record.calls.push_back("HeapFree");
    if (record.heap_blocks.erase(block) == 0) ++record.bad_releases;
    return HeapFree(heap, flags, block);
}

BOOL WINAPI fake_create_process(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                LPSECURITY_ATTRIBUTES process_attributes,
                                LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                                LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                LPPROCESS_INFORMATION created) {
    record.calls.push_back("CreateProcessAsUserW");
    record.create_token = token;
    record.application_name = application ? application : L"(null)";
    record.command_line = command_line ? command_line : L"(null)";
    record.security_attributes_null = !process_attributes && !thread_attributes;
    record.inherit_handles = inherit;
    record.creation_flags = flags;
    record.environment_and_directory_null = !environment && !directory;
    record.startup_size = startup->cb;
    if (startup->cb == sizeof(STARTUPINFOEXW))
        record.startup_list = reinterpret_cast<STARTUPINFOEXW*>(startup)->lpAttributeList;
    if (record.fail == Step::create_process) return FALSE;
    created->hProcess = record.child_process = new_handle();
    created->hThread = new_handle();
    return TRUE;
}

DWORD WINAPI fake_wait(HANDLE handle, DWORD ms) {
    record.calls.push_back("WaitForSingleObject");
    record.waited_for = handle;
    record.wait_ms = ms;
    return record.fail == Step::wait ? WAIT_FAILED : WAIT_OBJECT_0;
}

BOOL WINAPI fake_exit_code(HANDLE, LPDWORD code) {
    record.calls.push_back("GetExitCodeProcess");
    if (record.fail == Step::exit_code) return FALSE;
    *code = record.child_exit_code;
    return TRUE;
}

BOOL WINAPI fake_close_handle(HANDLE handle) {
    std::string name = "CloseHandle";
    if (handle == record.process_token) name += "(process token)";
    if (handle == record.restricted_token) name += "(restricted token)";
    if (handle == record.child_process) name += "(child)";
    record.calls.push_back(name);
    if (record.open_handles.erase(handle) == 0) ++record.bad_releases;
    return TRUE;
}

LONG WINAPI fake_rtl_get_version(OSVERSIONINFOW* version) {
    record.calls.push_back("RtlGetVersion");
    if (version->dwOSVersionInfoSize < sizeof(OSVERSIONINFOW)) return -1;
    version->dwMajorVersion = record.major_version;
    version->dwMinorVersion = record.minor_version;
    return record.version_status;
}

const LaunchApi fake_api{
    fake_open_process_token,
    fake_create_restricted_token,
    fake_convert_sid,
    fake_local_free,
    fake_set_token_information,
    fake_initialize_list,
    fake_update_attribute,
    fake_delete_list,
    fake_heap_alloc,
    fake_heap_free,
    fake_create_process,
    fake_wait,
    fake_exit_code,
    fake_close_handle,
    fake_rtl_get_version,
};

class LaunchSeam : public ::testing::Test {
protected:
    void SetUp() override { record = Record{}; }

    static int launch(bool no_wait, const wchar_t* integrity_sid,
                      const std::string& path = "C:\\Apps\\Tool\\tool.exe",
                      const std::string& arguments = "/S", const LaunchApi& api = fake_api) {
        return launch_process_using(api, path, arguments, no_wait, integrity_sid);
    }
};

TEST_F(LaunchSeam, LowIntegrityLabelsTheRestrictedTokenAndAttachesTheMitigationPolicy) {
    record.child_exit_code = 3;
    EXPECT_EQ(launch(false, low_integrity_sid), 3);

    EXPECT_EQ(record.token_access, static_cast<DWORD>(TOKEN_ALL_ACCESS));
    EXPECT_EQ(record.restrict_flags, static_cast<DWORD>(LUA_TOKEN));
    EXPECT_TRUE(record.restrict_lists_empty);

    EXPECT_EQ(record.labelled_token, record.restricted_token);
    EXPECT_EQ(record.info_class, TokenIntegrityLevel);
    EXPECT_EQ(record.label_sid, L"S-1-16-4096");
    EXPECT_EQ(record.label_attributes, static_cast<DWORD>(SE_GROUP_INTEGRITY));
    EXPECT_EQ(record.label_size, record.expected_label_size);

    EXPECT_EQ(record.list_attribute_count, 1u);
    EXPECT_EQ(record.heap, GetProcessHeap());
    EXPECT_EQ(record.heap_flags, 0u);
    EXPECT_EQ(record.update_flags, 0u);
    EXPECT_EQ(record.attribute, static_cast<DWORD_PTR>(0x00020007));
    EXPECT_EQ(record.attribute_value, 0x0000000101111103ULL);
    EXPECT_EQ(record.attribute_size, 8u);
    EXPECT_TRUE(record.update_no_previous);

    EXPECT_EQ(record.create_token, record.restricted_token);
    EXPECT_EQ(record.application_name, L"C:\\Apps\\Tool\\tool.exe");
    EXPECT_EQ(record.command_line, L"\"C:\\Apps\\Tool\\tool.exe\" /S");
    EXPECT_TRUE(record.security_attributes_null);
    EXPECT_EQ(record.inherit_handles, FALSE);
    EXPECT_EQ(record.creation_flags,
              static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT | CREATE_DEFAULT_ERROR_MODE));
    EXPECT_TRUE(record.environment_and_directory_null);
    EXPECT_EQ(record.startup_size, sizeof(STARTUPINFOEXW));
    EXPECT_EQ(record.startup_list, record.updated_list);
    EXPECT_NE(record.startup_list, nullptr);

    EXPECT_EQ(record.waited_for, record.child_process);
    EXPECT_EQ(record.wait_ms, INFINITE);
    EXPECT_TRUE(record.all_released());
}

TEST_F(LaunchSeam, StepsAndReleasesComeInOrder) {
    EXPECT_EQ(launch(false, low_integrity_sid), 7);
    const std::vector<std::string> expected{
        "OpenProcessToken",
        "CreateRestrictedToken",
        "ConvertStringSidToSidW",
        "SetTokenInformation",
        "LocalFree",  // the SID is not needed once the token is labelled
        "RtlGetVersion",
        "InitializeProcThreadAttributeList(size)",
        "HeapAlloc",
        "InitializeProcThreadAttributeList",
        "UpdateProcThreadAttribute",
        "CreateProcessAsUserW",
        "WaitForSingleObject",
        "GetExitCodeProcess",
        "CloseHandle(child)",
        "CloseHandle",  // the child's thread
        "DeleteProcThreadAttributeList",
        "HeapFree",
        "CloseHandle(restricted token)",
        "CloseHandle(process token)",
    };
    EXPECT_EQ(record.calls, expected);
    EXPECT_TRUE(record.all_released());
}

TEST_F(LaunchSeam, WithoutIntegritySidNoLabelAndNoAttributeList) {
    EXPECT_EQ(launch(false, nullptr), 7);
    EXPECT_FALSE(record.called("ConvertStringSidToSidW"));
    EXPECT_FALSE(record.called("SetTokenInformation"));
    EXPECT_FALSE(record.called("InitializeProcThreadAttributeList(size)"));
    EXPECT_FALSE(record.called("HeapAlloc"));
    EXPECT_FALSE(record.called("UpdateProcThreadAttribute"));
    EXPECT_EQ(record.create_token, record.restricted_token);
    EXPECT_EQ(record.creation_flags,
              static_cast<DWORD>(EXTENDED_STARTUPINFO_PRESENT | CREATE_DEFAULT_ERROR_MODE));
    EXPECT_EQ(record.startup_size, sizeof(STARTUPINFOEXW));
    EXPECT_EQ(record.startup_list, nullptr);
    EXPECT_TRUE(record.all_released());
}

TEST_F(LaunchSeam, NoWaitReturnsMinusOneWithoutWaiting) {
    EXPECT_EQ(launch(true, low_integrity_sid), -1);
    EXPECT_TRUE(record.created());
    EXPECT_FALSE(record.called("WaitForSingleObject"));
    EXPECT_FALSE(record.called("GetExitCodeProcess"));
    EXPECT_TRUE(record.all_released());
}

TEST_F(LaunchSeam, SidStringThatIsNotASidStartsNothing) {
    EXPECT_EQ(launch(false, L"not-a-sid"), -1);
    EXPECT_TRUE(record.called("ConvertStringSidToSidW"));
    EXPECT_FALSE(record.created());
    EXPECT_TRUE(record.all_released());
}

struct FailureCase {
    Step step;
    const char* name;
    bool with_sid;
    bool create_called;  // whether creating the child was tried
};

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class LaunchSeamFailure : public LaunchSeam, public ::testing::WithParamInterface<FailureCase> {};

// Each failing step gives -1, starts nothing after it (in particular no
// start with a less restricted token) and leaves nothing held.
TEST_P(LaunchSeamFailure, ReturnsMinusOneAndReleasesEverything) {
    const FailureCase& failure = GetParam();
    record.fail = failure.step;
    EXPECT_EQ(launch(false, failure.with_sid ? low_integrity_sid : nullptr), -1);
    EXPECT_EQ(record.created(), failure.create_called);
    int creations = 0;
    for (const std::string& call : record.calls) creations += call == "CreateProcessAsUserW";
    EXPECT_LE(creations, 1);
    EXPECT_TRUE(record.all_released())
        << "handles " << record.open_handles.size() << ", SIDs " << record.open_sids.size()
        << ", heap blocks " << record.heap_blocks.size() << ", lists "
        << record.initialized_lists.size() << ", bad releases " << record.bad_releases;
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, LaunchSeamFailure,
    ::testing::Values(
        FailureCase{Step::open_process_token, "OpenProcessToken", true, false},
        FailureCase{Step::create_restricted_token, "CreateRestrictedToken", true, false},
        FailureCase{Step::convert_sid, "ConvertStringSidToSidW", true, false},
        FailureCase{Step::set_token_information, "SetTokenInformation", true, false},
        FailureCase{Step::attribute_list_size, "AttributeListSize", true, false},
        FailureCase{Step::heap_alloc, "HeapAlloc", true, false},
        FailureCase{Step::initialize_attribute_list, "InitializeAttributeList", true, false},
        FailureCase{Step::update_attribute, "UpdateProcThreadAttribute", true, false},
        FailureCase{Step::create_process, "CreateProcessAsUserW", true, true},
        FailureCase{Step::wait, "WaitForSingleObject", true, true},
        FailureCase{Step::exit_code, "GetExitCodeProcess", true, true},
        FailureCase{Step::open_process_token, "OpenProcessTokenNoSid", false, false},
        FailureCase{Step::create_restricted_token, "CreateRestrictedTokenNoSid", false, false},
        FailureCase{Step::create_process, "CreateProcessAsUserWNoSid", false, true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// What each system version gets: Vista has no mitigation attribute, Windows 7
// takes only the DEP flags (as a 4-byte value from a 32-bit process), and
// Windows 8 on the whole set.
TEST(MitigationPolicyFor, EachSystemVersion) {
    const struct {
        DWORD major, minor;
        bool attached;
        DWORD64 value;
        SIZE_T size;
    } rows[] = {
        {5, 1, false, 0, 0},
        {6, 0, false, 0, 0},
        {6, 1, true, 0x3, 4},
        {6, 2, true, 0x0000000101111103ULL, 8},
        {6, 3, true, 0x0000000101111103ULL, 8},
        {10, 0, true, 0x0000000101111103ULL, 8},
        {11, 0, true, 0x0000000101111103ULL, 8},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
        const MitigationPolicy policy = mitigation_policy_for(row.major, row.minor);
        EXPECT_EQ(policy.attached, row.attached);
        if (row.attached) {
            EXPECT_EQ(policy.value, row.value);
            EXPECT_EQ(policy.size, row.size);
        }
    }
}

// The whole launch on each version: the restricted token at Low integrity
// always; the attribute list only where the system has the attribute.
TEST_F(LaunchSeam, LowIntegrityOnEverySystemVersionWithWhatItSupports) {
    const struct {
        const char* name;
        DWORD major, minor;
        LONG status;
        bool attached;
        DWORD64 value;
        SIZE_T size;
    } rows[] = {
        {"Vista", 6, 0, 0, false, 0, 0},
        {"Windows 7", 6, 1, 0, true, 0x3, 4},
        {"Windows 8", 6, 2, 0, true, 0x0000000101111103ULL, 8},
        {"Windows 10", 10, 0, 0, true, 0x0000000101111103ULL, 8},
        {"version unreadable", 10, 0, -1, false, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        record = Record{};
        record.major_version = row.major;
        record.minor_version = row.minor;
        record.version_status = row.status;
        EXPECT_EQ(launch(true, low_integrity_sid), -1);
        EXPECT_TRUE(record.created());
        EXPECT_EQ(record.create_token, record.restricted_token);
        EXPECT_EQ(record.restrict_flags, static_cast<DWORD>(LUA_TOKEN));
        EXPECT_EQ(record.labelled_token, record.restricted_token);
        EXPECT_EQ(record.label_sid, L"S-1-16-4096");
        EXPECT_EQ(record.called("UpdateProcThreadAttribute"), row.attached);
        EXPECT_EQ(record.called("HeapAlloc"), row.attached);
        if (row.attached) {
            EXPECT_EQ(record.attribute, static_cast<DWORD_PTR>(0x00020007));
            EXPECT_EQ(record.attribute_value, row.value);
            EXPECT_EQ(record.attribute_size, row.size);
            EXPECT_EQ(record.startup_list, record.updated_list);
            EXPECT_NE(record.startup_list, nullptr);
        } else {
            EXPECT_EQ(record.startup_list, nullptr);
        }
        EXPECT_TRUE(record.all_released());
    }
}

TEST_F(LaunchSeam, WithoutRtlGetVersionNoAttributeIsAttached) {
    LaunchApi api = fake_api;
    api.rtl_get_version = nullptr;
    EXPECT_EQ(launch(false, low_integrity_sid, "C:\\Apps\\Tool\\tool.exe", "/S", api), 7);
    EXPECT_EQ(record.label_sid, L"S-1-16-4096");
    EXPECT_FALSE(record.called("UpdateProcThreadAttribute"));
    EXPECT_EQ(record.startup_list, nullptr);
    EXPECT_TRUE(record.all_released());
}

TEST_F(LaunchSeam, WithoutIntegritySidTheVersionIsNotAskedFor) {
    EXPECT_EQ(launch(false, nullptr), 7);
    EXPECT_FALSE(record.called("RtlGetVersion"));
}

// UTF-8 paths and arguments reach the wide call as the same characters.
TEST_F(LaunchSeam, Utf8PathAndArgumentsReachTheWideCall) {
    const std::string path = "C:\\Users\\\xE7\x94\xA8\xE6\x88\xB7\\caf\xC3\xA9\\app.exe";
    EXPECT_EQ(launch(false, nullptr, path, " \xC3\xA9t\xC3\xA9 \xE4\xB8\xAD"), 7);
    EXPECT_EQ(record.application_name, L"C:\\Users\\\u7528\u6237\\caf\u00e9\\app.exe");
    EXPECT_EQ(record.command_line,
              L"\"C:\\Users\\\u7528\u6237\\caf\u00e9\\app.exe\"  \u00e9t\u00e9 \u4e2d");
}

}  // namespace
