#pragma once

// PE files made byte by byte for the readers of a package's resources: the
// headers, one section and one resource of a type (a manifest, a version
// resource).

#include <cstddef>
#include <cstdint>
#include <string>

namespace test_support {

// value's size little-endian bytes at bytes[at], growing bytes as needed.
inline void put(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t size) {
    if (bytes.size() < at + size) bytes.resize(at + size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// A 32-bit PE file with one section holding one resource of a type.
inline std::string pe_with_resource(std::uint32_t type, const std::string& data) {
    std::string file(0x200, '\0');
    file[0] = 'M';
    file[1] = 'Z';
    put(file, 0x3c, 0x40, 4);
    file.replace(0x40, 4, std::string("PE\0\0", 4));
    put(file, 0x44, 0x14c, 2);  // i386
    put(file, 0x46, 1, 2);      // one section
    put(file, 0x54, 224, 2);    // optional header size
    const std::size_t optional = 0x58;
    put(file, optional, 0x10b, 2);             // PE32
    put(file, optional + 96 + 16, 0x1000, 4);  // the resource directory's RVA
    put(file, optional + 96 + 20, static_cast<std::uint32_t>(0x58 + data.size()), 4);
    const std::size_t section = optional + 224;
    file.replace(section, 5, ".rsrc");
    const auto size = static_cast<std::uint32_t>(0x58 + data.size());
    put(file, section + 8, size, 4);     // virtual size
    put(file, section + 12, 0x1000, 4);  // RVA
    put(file, section + 16, size, 4);    // raw size
    put(file, section + 20, 0x200, 4);   // raw offset

    std::string rsrc(0x58, '\0');
    put(rsrc, 0x0e, 1, 2);  // one entry by id: the type
    put(rsrc, 0x10, type, 4);
    put(rsrc, 0x14, 0x80000000u | 0x18, 4);
    put(rsrc, 0x18 + 0x0e, 1, 2);  // its name 1
    put(rsrc, 0x28, 1, 4);
    put(rsrc, 0x2c, 0x80000000u | 0x30, 4);
    put(rsrc, 0x30 + 0x0e, 1, 2);  // its language 0x409
    put(rsrc, 0x40, 0x409, 4);
    put(rsrc, 0x44, 0x48, 4);
    put(rsrc, 0x48, 0x1000 + 0x58, 4);  // the data's RVA and size
    put(rsrc, 0x4c, static_cast<std::uint32_t>(data.size()), 4);
    return file + rsrc + data;
}

// A program whose application manifest asks for asInvoker, as Windows
// starts it from the updater, padded with zeros to size bytes.
inline std::string as_invoker_program(std::size_t size) {
    std::string file = pe_with_resource(
        24,  // RT_MANIFEST
        "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">"
        "<trustInfo xmlns=\"urn:schemas-microsoft-com:asm.v3\"><security><requestedPrivileges>"
        "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"
        "</requestedPrivileges></security></trustInfo></assembly>");
    if (file.size() < size) file.resize(size, '\0');
    return file;
}

}  // namespace test_support
