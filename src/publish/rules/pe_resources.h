#pragma once

// What a Windows program's resources say about it, read from its PE headers
// and resource directory without loading it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <string>

// What the application manifest inside a Windows executable asks for.
enum class ExecutionLevel {
    not_a_program,      // not a PE file
    no_manifest,        // no RT_MANIFEST resource
    not_requested,      // a manifest without requestedExecutionLevel
    as_invoker,         // level="asInvoker"
    highest_available,  // level="highestAvailable"
    administrator,      // level="requireAdministrator"
    unknown,            // another level value
};

// Gives the size bytes at offset, fewer at the end of the file.
using ReadAt = std::function<bool(std::uint64_t offset, std::size_t size, std::string& bytes)>;

// Where the first resource of a type (its first name, its first language)
// lies in a PE file, found through its headers and resource directory.
struct PeResource {
    enum State { not_a_program, not_found, found } state = not_a_program;
    std::uint64_t offset = 0;  // in the file
    std::uint32_t size = 0;
};
// size (at most 4) bytes from at as a little-endian number; bytes past the
// end count as zero.
[[nodiscard]] std::uint32_t little_endian(const std::string& bytes, std::size_t at,
                                          std::size_t size);

// A PE file's headers: the "MZ" header, the "PE\0\0" one and the optional
// header, which the section table follows.
struct PeHeaders {
    std::uint32_t sections = 0;   // NumberOfSections
    std::uint64_t optional = 0;   // the optional header's offset in the file
    std::string optional_header;  // its bytes (SizeOfOptionalHeader of them, at least 2)
    std::uint32_t magic = 0;      // 0x10b PE32, 0x20b PE32+
};
// False when the file is not a PE file.
[[nodiscard]] bool read_pe_headers(const ReadAt& read_at, PeHeaders& headers);

// A ReadAt over an open binary file.
[[nodiscard]] ReadAt reader_of(std::ifstream& file);

[[nodiscard]] PeResource find_pe_resource(const ReadAt& read_at, std::uint32_t type);

constexpr std::uint32_t resource_type_version = 16;   // RT_VERSION
constexpr std::uint32_t resource_type_manifest = 24;  // RT_MANIFEST

// Reads the application manifest through read_at.
ExecutionLevel execution_level(const ReadAt& read_at);
ExecutionLevel execution_level_of_file(const std::string& path);
