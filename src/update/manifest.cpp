#include "update/manifest.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "update/config.h"
#include "utf8_files.h"

VersionManifest installed_manifest;
VersionManifest update_manifest;

namespace {

// A JSON number or boolean as a signed 32-bit value: integers keep their low
// 32 bits, floating-point numbers are truncated toward zero.
bool to_int32(const nlohmann::json& value, std::int32_t& out) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean:
            out = value.get<bool>() ? 1 : 0;
            return true;
        case nlohmann::json::value_t::number_integer:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
            return true;
        case nlohmann::json::value_t::number_unsigned:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
            return true;
        case nlohmann::json::value_t::number_float: {
            // Truncate toward zero, then keep the low 32 bits like an integer;
            // fmod is exact for every finite double, however large.
            double low = std::fmod(std::trunc(value.get<double>()), 4294967296.0);
            if (low < 0) low += 4294967296.0;
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
            return true;
        }
        default:
            return false;
    }
}

bool read_string(const nlohmann::json& document, const char* key, std::string& field) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return false;
    field = found->get<std::string>();
    return true;
}

}  // namespace

bool is_plain_version_name(const std::string& version) {
    if (version == "." || version == "..") return false;
    for (const char c : version) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    }
    return true;
}

int read_manifest(VersionManifest& manifest, std::istream& stream) {
    const nlohmann::json document = read_json(stream);
    if (document.empty() || !document.is_object()) return -1;

    // The version becomes a directory name and part of a path that is
    // started, so one that could leave versionsDir is refused unstored.
    std::string version;
    if (!read_string(document, "version", version) || !is_plain_version_name(version)) return -1;
    manifest.version = version;
    if (!read_string(document, "fullPackageUrl", manifest.fullPackageUrl)) return -1;
    if (!read_string(document, "fullPackageSignature", manifest.fullPackageSignature)) return -1;

    if (const auto found = document.find("rollStartTimestamp"); found != document.end()) {
        if (!to_int32(*found, manifest.rollStartTimestamp)) return -1;
    }
    if (const auto found = document.find("rollLength"); found != document.end()) {
        if (!to_int32(*found, manifest.rollLength)) return -1;
    }
    if (const auto found = document.find("silent"); found != document.end()) {
        if (!found->is_boolean()) return -1;
        manifest.silent = found->get<bool>();
    }
    return 0;
}

int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size) {
    std::istringstream stream(std::string(text == nullptr ? "" : text, text == nullptr ? 0 : size));
    return read_manifest(manifest, stream);
}

int load_manifest(VersionManifest& manifest, const std::string& path) {
    std::ifstream file = files::input(path);  // text mode; a missing file reads as empty
    return read_manifest(manifest, file);
}
