#include "publish/rules/version_resource.h"

#include <algorithm>
#include <fstream>

#include "publish/text/text.h"
#include "utf8_decode.h"
#include "utf8_files.h"

namespace {

// UTF-16LE from at, up to a NUL or end; an unpaired surrogate becomes U+FFFD.
// next gets the offset after the NUL (or end).
std::string utf16_text(const std::string& bytes, std::size_t at, std::size_t end,
                       std::size_t& next) {
    std::string text;
    end = std::min(end, bytes.size());
    while (at + 2 <= end) {
        std::uint32_t unit = little_endian(bytes, at, 2);
        at += 2;
        if (unit == 0) break;
        if (unit >= 0xD800 && unit <= 0xDBFF && at + 2 <= end) {
            const std::uint32_t low = little_endian(bytes, at, 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                at += 2;
                utf8::append(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
        utf8::append(text, unit);
    }
    next = at;
    return text;
}

// Resource keys are compared without regard to ASCII letter case.
bool same_ascii_key(const std::string& a, const char* b) {
    return lower_ascii(a) == lower_ascii(b);
}

std::size_t aligned(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// One block of a version resource: wLength, wValueLength, wType, the key,
// the value, the children, each on a 32-bit boundary of the resource.
struct Block {
    std::size_t end = 0;  // past the block
    std::string key;
    std::size_t value = 0, value_end = 0;  // the value's bytes
    std::size_t children = 0;              // the first child
};

bool read_block(const std::string& bytes, std::size_t at, std::size_t limit, Block& block) {
    if (at + 6 > limit) return false;
    const std::size_t length = little_endian(bytes, at, 2);
    const std::size_t value_length = little_endian(bytes, at + 2, 2);
    const std::uint32_t type = little_endian(bytes, at + 4, 2);
    if (length < 6 || at + length > limit) return false;
    block.end = at + length;
    std::size_t after_key = 0;
    block.key = utf16_text(bytes, at + 6, block.end, after_key);
    block.value = std::min(aligned(after_key), block.end);
    // A text value's length counts UTF-16 units; a binary one's, bytes.
    block.value_end =
        std::min(block.value + (type == 1 ? 2 * value_length : value_length), block.end);
    block.children = std::min(aligned(block.value_end), block.end);
    return true;
}

// The string of this key in the first string table that has one.
bool find_string(const std::string& bytes, const char* key, std::string& text) {
    Block root;
    if (!read_block(bytes, 0, bytes.size(), root) || !same_ascii_key(root.key, "VS_VERSION_INFO"))
        return false;
    for (std::size_t at = root.children; at < root.end;) {
        Block file_info;
        if (!read_block(bytes, at, root.end, file_info)) break;
        at = aligned(file_info.end);
        if (!same_ascii_key(file_info.key, "StringFileInfo")) continue;
        for (std::size_t table_at = file_info.children; table_at < file_info.end;) {
            Block table;
            if (!read_block(bytes, table_at, file_info.end, table)) break;
            table_at = aligned(table.end);
            for (std::size_t string_at = table.children; string_at < table.end;) {
                Block string;
                if (!read_block(bytes, string_at, table.end, string)) break;
                string_at = aligned(string.end);
                if (!same_ascii_key(string.key, key)) continue;
                // Some writers count the value in bytes: read it to the NUL
                // or the block's end.
                std::size_t next = 0;
                text = utf16_text(bytes, string.value, string.end, next);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

ProductVersion version_string_in_block(const std::string& block, const char* key) {
    ProductVersion version;
    version.state = find_string(block, key, version.text) ? ProductVersion::found
                                                          : ProductVersion::no_product_version;
    return version;
}

ProductVersion product_version_in_block(const std::string& block) {
    return version_string_in_block(block, "ProductVersion");
}

ProductVersion version_string(const ReadAt& read_at, const char* key) {
    ProductVersion version;
    const PeResource resource = find_pe_resource(read_at, resource_type_version);
    if (resource.state == PeResource::not_a_program) return version;
    version.state = ProductVersion::no_version_resource;
    std::string bytes;
    if (resource.state != PeResource::found || !read_at(resource.offset, resource.size, bytes) ||
        bytes.size() != resource.size) {
        return version;
    }
    return version_string_in_block(bytes, key);
}

ProductVersion product_version(const ReadAt& read_at) {
    return version_string(read_at, "ProductVersion");
}

ProductVersion version_string_of_file(const std::string& path, const char* key) {
    std::ifstream file = files::input(path, std::ios::binary);
    if (!file) return {};
    return version_string(reader_of(file), key);
}

ProductVersion product_version_of_file(const std::string& path) {
    return version_string_of_file(path, "ProductVersion");
}

VersionPairing compare_product_version(std::string_view product_version,
                                       std::string_view manifest_version) {
    if (product_version == manifest_version) return VersionPairing::equal;
    const auto without_zeros = [](std::string_view version) {
        while (version.size() >= 2 && version.substr(version.size() - 2) == ".0")
            version.remove_suffix(2);
        return version;
    };
    return without_zeros(product_version) == without_zeros(manifest_version)
               ? VersionPairing::equal_but_zeros
               : VersionPairing::mismatch;
}
