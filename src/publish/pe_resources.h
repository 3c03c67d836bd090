#pragma once

// What a Windows program's resources say about it, read from its PE headers
// and resource directory without loading it.

#include <cstddef>
#include <cstdint>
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

// Reads the PE headers and the resource directory through read_at(offset,
// size, bytes), which gives fewer bytes at the end of the file.
ExecutionLevel execution_level(
    const std::function<bool(std::uint64_t, std::size_t, std::string&)>& read_at);
ExecutionLevel execution_level_of_file(const std::string& path);
