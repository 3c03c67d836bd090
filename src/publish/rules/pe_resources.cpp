/*
 * Finds a resource inside a Windows executable by walking its raw header bytes, and reads from the
 * manifest resource which execution level the program requests. Control runs from the DOS and PE
 * headers to the section holding the resource directory, down three directory levels to the data,
 * and then to a text search in the manifest. File access goes through a ReadAt callback, so the
 * walk itself does not care where the bytes come from. A short read or a field out of range ends
 * the walk early, and the returned state tells how far it got.
 */
#include "publish/rules/pe_resources.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "utf8_files.h"

// The cast through unsigned char keeps a byte such as 0xf0 from being sign-extended over the
// higher bits. Bytes 0b 02 give 0x0b | 0x02 << 8 = 0x20b.
std::uint32_t little_endian(const std::string& bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size && at + i < bytes.size(); ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return value;
}

// Fills headers step by step, so after a false return some of its fields may already be set.
bool read_pe_headers(const ReadAt& read_at, PeHeaders& headers) {
    std::string bytes;
    // A read that yields fewer bytes than asked counts as a failure. Each call overwrites bytes,
    // so fields must be taken out before the next read.
    const auto read = [&](std::uint64_t offset, std::size_t size) {
        return read_at(offset, size, bytes) && bytes.size() == size;
    };
    if (!read(0, 64) || bytes.compare(0, 2, "MZ") != 0) return false;
    const std::uint32_t pe = little_endian(bytes, 0x3c, 4);
    // The explicit length 4 is needed because the literal holds zero bytes; without it the string
    // would end after "PE".
    if (!read(pe, 24) || bytes.compare(0, 4, std::string("PE\0\0", 4)) != 0) return false;
    headers.sections = little_endian(bytes, 6, 2);
    const std::uint32_t optional_size = little_endian(bytes, 20, 2);
    // The optional header follows the 4-byte signature and the 20-byte file header. The sum is
    // made in 64 bits so that a large pe cannot wrap round.
    headers.optional = std::uint64_t{pe} + 24;
    if (optional_size < 2 || !read(headers.optional, optional_size)) return false;
    headers.optional_header = std::move(bytes);
    headers.magic = little_endian(headers.optional_header, 0, 2);
    return true;
}

PeResource find_pe_resource(const ReadAt& read_at, std::uint32_t type) {
    PeResource resource;
    std::string bytes;
    const auto read = [&](std::uint64_t offset, std::size_t size) {
        return read_at(offset, size, bytes) && bytes.size() == size;
    };
    PeHeaders headers;
    if (!read_pe_headers(read_at, headers)) return resource;
    resource.state = PeResource::not_found;
    const std::uint32_t sections = headers.sections;
    const std::uint64_t optional = headers.optional;
    const std::size_t optional_size = headers.optional_header.size();
    // The data directories start at offset 112 of a PE32+ optional header and at 96 of a PE32 one.
    // The resource table is the third 8-byte entry, so PE32+ needs at least 112 + 24 = 136 bytes.
    const std::size_t directories = headers.magic == 0x20b ? 112 : 96;
    if (optional_size < directories + 3 * 8) return resource;
    const std::uint32_t resource_rva =
        little_endian(headers.optional_header, directories + 2 * 8, 4);
    if (resource_rva == 0) return resource;

    // The section that holds the resource directory: RVAs map to file
    // offsets through it.
    std::uint32_t section_rva = 0, section_raw = 0, section_size = 0;
    bool found = false;
    // The section count comes from the file, so the loop is capped at 96 headers of 40 bytes each.
    for (std::uint32_t i = 0; i < sections && i < 96 && !found; ++i) {
        if (!read(optional + optional_size + 40ull * i, 40)) return resource;
        const std::uint32_t virtual_size = little_endian(bytes, 8, 4);
        const std::uint32_t rva = little_endian(bytes, 12, 4);
        const std::uint32_t raw_size = little_endian(bytes, 16, 4);
        // Comparing before subtracting keeps the unsigned difference from wrapping. The larger of
        // the two sizes is used because a section's size in memory and in the file can differ.
        if (resource_rva >= rva && resource_rva - rva < std::max(virtual_size, raw_size)) {
            section_rva = rva;
            section_raw = little_endian(bytes, 20, 4);
            section_size = raw_size;
            found = true;
        }
    }
    if (!found) return resource;
    const std::uint64_t base = std::uint64_t{section_raw} + (resource_rva - section_rva);

    // The type, then its first name, then that name's first language.
    const auto entry = [&](std::uint64_t directory, bool match_type, std::uint32_t& target) {
        if (!read(directory, 16)) return false;
        const std::uint32_t count = little_endian(bytes, 12, 2) + little_endian(bytes, 14, 2);
        for (std::uint32_t i = 0; i < count && i < 4096; ++i) {
            if (!read(directory + 16 + 8ull * i, 8)) return false;
            const std::uint32_t name = little_endian(bytes, 0, 4);
            if (match_type && name != type) continue;
            target = little_endian(bytes, 4, 4);
            return true;
        }
        return false;
    };
    std::uint32_t target = 0;
    // The high bit of a target marks a subdirectory, and the other 31 bits are an offset from
    // base. The first two levels must have the bit set; the third must have it clear, since it
    // leads to the data entry.
    if (!entry(base, true, target) || (target & 0x80000000u) == 0) return resource;
    if (!entry(base + (target & 0x7fffffffu), false, target) || (target & 0x80000000u) == 0)
        return resource;
    if (!entry(base + (target & 0x7fffffffu), false, target) || (target & 0x80000000u) != 0)
        return resource;
    if (!read(base + target, 16)) return resource;
    // Unlike the directory offsets, the data entry holds an RVA, so it is mapped through the
    // section. Data above 1 MiB is treated as not found, which bounds what a caller reads.
    const std::uint32_t data_rva = little_endian(bytes, 0, 4);
    const std::uint32_t data_size = little_endian(bytes, 4, 4);
    if (data_size == 0 || data_size > 1024 * 1024 || data_rva < section_rva ||
        data_rva - section_rva > section_size) {
        return resource;
    }
    resource.state = PeResource::found;
    // With a section at RVA 0x5000 and file offset 0x3000, data at RVA 0x5120 lies at 0x3120 in
    // the file.
    resource.offset = std::uint64_t{section_raw} + (data_rva - section_rva);
    resource.size = data_size;
    return resource;
}

ExecutionLevel execution_level(const ReadAt& read_at) {
    const PeResource manifest = find_pe_resource(read_at, resource_type_manifest);
    if (manifest.state == PeResource::not_a_program) return ExecutionLevel::not_a_program;
    std::string bytes;
    if (manifest.state != PeResource::found || !read_at(manifest.offset, manifest.size, bytes) ||
        bytes.size() != manifest.size) {
        return ExecutionLevel::no_manifest;
    }

    const std::string& text = bytes;
    const std::size_t element = text.find("requestedExecutionLevel");
    if (element == std::string::npos) return ExecutionLevel::not_requested;
    // The manifest is searched as text, not parsed as XML. Without a closing bracket the tag is
    // cut at 512 bytes.
    const std::size_t close = text.find('>', element);
    const std::string tag =
        text.substr(element, close == std::string::npos ? 512 : close - element);
    // The search is case-sensitive, so the "Level" inside the element's own name does not match.
    const std::size_t level = tag.find("level");
    if (level == std::string::npos) return ExecutionLevel::not_requested;
    const std::size_t quote = tag.find_first_of("\"'", level);
    if (quote == std::string::npos) return ExecutionLevel::unknown;
    // The value must end with the same kind of quote that opened it. Without one the value becomes
    // empty and the result is unknown.
    const std::size_t end = tag.find(tag[quote], quote + 1);
    const std::string value = tag.substr(quote + 1, end == std::string::npos ? 0 : end - quote - 1);
    if (value == "asInvoker") return ExecutionLevel::as_invoker;
    if (value == "highestAvailable") return ExecutionLevel::highest_available;
    if (value == "requireAdministrator") return ExecutionLevel::administrator;
    return ExecutionLevel::unknown;
}

ExecutionLevel execution_level_of_file(const std::string& path) {
    std::ifstream file = files::input(path, std::ios::binary);
    if (!file) return ExecutionLevel::not_a_program;
    return execution_level(reader_of(file));
}

// The returned function keeps a reference, so the stream must outlive it. It returns true even at
// the end of the file; callers notice a short read by the size of bytes.
ReadAt reader_of(std::ifstream& file) {
    return [&file](std::uint64_t offset, std::size_t size, std::string& bytes) {
        // A short read leaves the stream in a failed state, and without clearing it the next seek
        // would fail too.
        file.clear();
        file.seekg(static_cast<std::streamoff>(offset));
        bytes.assign(size, '\0');
        file.read(bytes.data(), static_cast<std::streamsize>(size));
        bytes.resize(static_cast<std::size_t>(file.gcount()));
        return true;
    };
}
