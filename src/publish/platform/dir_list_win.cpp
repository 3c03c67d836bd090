/*
 * Lists a folder by searching for the pattern "*" inside it, converting each name to UTF-8 before
 * the sort.
 */
#include <windows.h>

#include <algorithm>

#include "publish/platform/dir_list.h"
#include "unique_handle.h"
#include "utf8.h"

bool list_directory(const std::string& path, std::vector<std::string>& names) {
    std::wstring pattern = to_wide(path);
    // "C:\data" becomes "C:\data\*"; a path that already ends in either slash gets no second one.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found{};
    const HANDLE first = FindFirstFileW(pattern.c_str(), &found);
    if (first == INVALID_HANDLE_VALUE) return false;
    const unique_any<HANDLE, find_close> search(first);
    names.clear();
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(to_utf8(name));
    } while (FindNextFileW(search.get(), &found));
    std::sort(names.begin(), names.end());
    return true;
}
