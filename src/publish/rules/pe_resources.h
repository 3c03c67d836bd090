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
// A ReadAt over an open binary file.
[[nodiscard]] ReadAt reader_of(std::ifstream& file);

[[nodiscard]] PeResource find_pe_resource(const ReadAt& read_at, std::uint32_t type);

constexpr std::uint32_t resource_type_version = 16;   // RT_VERSION
constexpr std::uint32_t resource_type_manifest = 24;  // RT_MANIFEST

// Reads the application manifest through read_at.
ExecutionLevel execution_level(const ReadAt& read_at);
ExecutionLevel execution_level_of_file(const std::string& path);
