#pragma once

// PE files made byte by byte for the readers of a package's resources: the
// headers, one section and its resources (a manifest, a version resource).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// value's size little-endian bytes at bytes[at], growing bytes as needed.
inline void put(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t size) {
    if (bytes.size() < at + size) bytes.resize(at + size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A 32-bit PE file with one section holding resources, one of each type
// given (name 1, language 0x409), in the order of their types.
inline std::string pe_with_resources(std::vector<std::pair<std::uint32_t, std::string>> resources) {
    std::sort(resources.begin(), resources.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    const std::size_t count = resources.size();
    // The type directory, then per type its name and language directories
    // and its data entry (64 bytes), then the data.
    const std::size_t directories = 16 + 8 * count + 64 * count;
    std::string rsrc(directories, '\0');
    put(rsrc, 0x0e, static_cast<std::uint32_t>(count), 2);
    for (std::size_t i = 0; i < count; ++i) {
        const auto& [type, data] = resources[i];
        const std::size_t entry = 16 + 8 * i;
        const auto name = static_cast<std::uint32_t>(16 + 8 * count + 64 * i);
        const std::uint32_t language = name + 24, data_entry = language + 24;
        put(rsrc, entry, type, 4);
        put(rsrc, entry + 4, 0x80000000u | name, 4);
        put(rsrc, name + 0x0e, 1, 2);
        put(rsrc, name + 16, 1, 4);
        put(rsrc, name + 20, 0x80000000u | language, 4);
        put(rsrc, language + 0x0e, 1, 2);
        put(rsrc, language + 16, 0x409, 4);
        put(rsrc, language + 20, data_entry, 4);
        while (rsrc.size() % 8 != 0) rsrc += '\0';
        put(rsrc, data_entry, static_cast<std::uint32_t>(0x1000 + rsrc.size()), 4);
        put(rsrc, data_entry + 4, static_cast<std::uint32_t>(data.size()), 4);
        rsrc += data;
    }

    std::string file(0x200, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put(file, 0x3c, 0x40, 4);
    file.replace(0x40, 4, std::string("PE\0\0", 4));
    put(file, 0x44, 0x14c, 2);  // i386
    put(file, 0x46, 1, 2);      // one section
    put(file, 0x54, 224, 2);    // optional header size
    const std::size_t optional = 0x58;
    const auto size = static_cast<std::uint32_t>(rsrc.size());
    put(file, optional, 0x10b, 2);             // PE32
    put(file, optional + 96 + 16, 0x1000, 4);  // the resource directory's RVA
    put(file, optional + 96 + 20, size, 4);
    const std::size_t section = optional + 224;
    file.replace(section, 5, ".rsrc");
    put(file, section + 8, size, 4);     // virtual size
    put(file, section + 12, 0x1000, 4);  // RVA
    put(file, section + 16, size, 4);    // raw size
    put(file, section + 20, 0x200, 4);   // raw offset
    return file + rsrc;
}

// A 32-bit PE file with one section holding one resource of a type.
inline std::string pe_with_resource(std::uint32_t type, const std::string& data) {
    return pe_with_resources({{type, data}});
}

// An application manifest that asks for asInvoker, as Windows starts a
// package from the updater.
inline const char* const invoker_manifest =
    "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
    "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>"
    "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
    "</requestedPrivileges></security></trustInfo></assembly>";

// A program whose application manifest asks for asInvoker, as Windows
// starts it from the updater, padded with zeros to size bytes.
inline std::string as_invoker_program(std::size_t size) {
    std::string file = pe_with_resource(24, invoker_manifest);  // RT_MANIFEST
    if (file.size() < size) file.resize(size, '\0');
    return file;
}

// The pieces of a version resource (VS_VERSIONINFO), for pe_with_resource
// type 16.
inline void pad(std::string& bytes) {
    while (bytes.size() % 4 != 0) bytes += '\0';
}

inline std::string utf16(const std::u16string& text) {
    std::string bytes;
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

// One block of a version resource: length, value length, type, key, value,
// children. A text value's length counts UTF-16 units unless in_bytes.
inline std::string block(const std::u16string& key, const std::string& value, bool text,
                  const std::vector<std::string>& children = {}, bool in_bytes = false) {
    std::string bytes(6, '\0');
    bytes += utf16(key) + std::string(2, '\0');
    pad(bytes);
    bytes += value;
    for (const std::string& child : children) {
        pad(bytes);
        bytes += child;
    }
    put(bytes, 0, static_cast<std::uint32_t>(bytes.size()), 2);
    put(bytes, 2, static_cast<std::uint32_t>(text && !in_bytes ? value.size() / 2 : value.size()),
        2);
    put(bytes, 4, text ? 1 : 0, 2);
    return bytes;
}

inline std::string string_value(const std::u16string& key, const std::u16string& value,
                         bool in_bytes = false) {
    return block(key, utf16(value) + std::string(2, '\0'), true, {}, in_bytes);
}

inline std::string version_info(const std::vector<std::string>& children) {
    std::string fixed(52, '\0');
    put(fixed, 0, 0xFEEF04BD, 4);  // VS_FIXEDFILEINFO's signature
    return block(u"VS_VERSION_INFO", fixed, false, children);
}

inline std::string string_file_info(const std::vector<std::string>& tables) {
    return block(u"StringFileInfo", "", true, tables);
}

inline std::string var_file_info() {
    return block(u"VarFileInfo", "", true, {block(u"Translation", "\x09\x04\xb0\x04", false)});
}

// A program with an asInvoker manifest and a version resource of these
// strings (in one table, 040904b0), as an NSIS installer with
// VIAddVersionKey has them.
inline std::string program_with_version_strings(
    const std::vector<std::pair<std::u16string, std::u16string>>& strings) {
    std::vector<std::string> values;
    for (const auto& [key, value] : strings) values.push_back(string_value(key, value));
    return pe_with_resources(
        {{24, invoker_manifest},
         {16, version_info({string_file_info({block(u"040904b0", "", true, values)}),
                            var_file_info()})}});
}

}  // namespace test_support
