/*
 * Turns the JSON text of a version manifest into a VersionManifest and, on refusal, records which
 * rule failed and what was found. The memory and file entry points only build a stream, and both
 * end in the read_manifest that takes a reason; the overloads without one discard it. That
 * function checks the document's shape first, then the required strings, then the optional keys,
 * and stops at the first refusal. Fields are written as they are accepted, so after a -1 the
 * record may mix new and old values. describe turns the reason into text for people.
 */
#include "update/manifest.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <utility>

#include "net/printable.h"
#include "update/config.h"
#include "update/read_json.h"
#include "utf8_files.h"

// Shared by the update check: the server's manifest is parsed into update_manifest, and its
// version is compared with the one in installed_manifest to decide whether a download is needed.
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
            // Going through uint32_t drops the high bits, so an oversized number wraps instead of
            // being refused: 4294967295 is stored as -1 and 4294967297 as 1.
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
            return true;
        case nlohmann::json::value_t::number_unsigned:
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
            return true;
        case nlohmann::json::value_t::number_float: {
            // Truncate toward zero, then keep the low 32 bits like an integer;
            // fmod is exact for every finite double, however large.
            double low = std::fmod(std::trunc(value.get<double>()), 4294967296.0);
            // fmod keeps the sign of its dividend, and converting a negative double to an unsigned
            // type is undefined. So -1.5 becomes -1, then 4294967295, and is stored as -1.
            if (low < 0) low += 4294967296.0;
            out = static_cast<std::int32_t>(static_cast<std::uint32_t>(low));
            return true;
        }
        // Null, strings, arrays and objects are refused, and out keeps its value.
        default:
            return false;
    }
}

void wrong_type(ManifestReason& reason, const char* key, const nlohmann::json& found,
                const char* expected) {
    reason.rule = ManifestRule::wrong_type;
    reason.key = key;
    reason.found_type = found.type_name();
    reason.expected = expected;
    // A short value says more than its type ("silent" is 0); a string, an
    // array or an object is named by its type.
    if (found.is_number() || found.is_boolean() || found.is_null()) reason.value = found.dump();
}

// A required string: false with the reason when it is absent or not a string.
bool read_string(const nlohmann::json& document, const char* key, std::string& field,
                 ManifestReason& reason) {
    // A key that is present but null is found here, so it is reported as a wrong type and not as
    // missing. The field is assigned only once the type is right.
    const auto found = document.find(key);
    if (found == document.end()) {
        reason.rule = ManifestRule::key_missing;
        reason.key = key;
        return false;
    }
    if (!found->is_string()) {
        wrong_type(reason, key, *found, "a string");
        return false;
    }
    field = found->get<std::string>();
    return true;
}

// The text as a JSON string literal, quotes included, with what could act on
// a terminal escaped.
std::string quoted(const std::string& text) {
    std::string literal = "\"";
    // Only quotes and backslashes are escaped in the loop, so a\b becomes "a\\b"; control
    // characters are left to net::printable, which runs over the finished literal.
    for (const char c : text) {
        if (c == '"' || c == '\\') literal += '\\';
        literal += c;
    }
    return net::printable(literal + "\"");
}

}  // namespace

bool is_plain_version_name(const std::string& version) {
    if (version == "." || version == "..") return false;
    for (const char c : version) {
        // char may be signed, and then the bytes of a non-ASCII UTF-8 name would be negative and
        // fall below 0x20. As unsigned values they are 0x80 or more and pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == '\\' || c == '/' || c == ':') return false;
    }
    return true;
}

int read_manifest(VersionManifest& manifest, std::istream& stream, ManifestReason& reason) {
    // Clears whatever an earlier read left, so a reused reason cannot show an old key or value.
    reason = ManifestReason{};
    JsonFailure failure = JsonFailure::none;
    const nlohmann::json document = read_json(stream, failure, reason.parser_message);
    // Checked before the document's type, because after a failed parse read_json returns an
    // emptied value: a cut-short object would otherwise look like a real {}.
    if (failure != JsonFailure::none) {
        reason.rule = failure == JsonFailure::number_out_of_range
                          ? ManifestRule::number_out_of_range
                          : ManifestRule::not_json;
        return -1;
    }
    if (!document.is_object()) {
        reason.rule = ManifestRule::not_an_object;
        reason.found_type = document.type_name();
        return -1;
    }
    // Tested separately so that {} gets its own reason instead of being reported as a missing
    // version.
    if (document.empty()) {
        reason.rule = ManifestRule::empty_object;
        return -1;
    }

    // The version becomes a directory name and part of a path that is
    // started, so one that could leave versionsDir is refused unstored.
    std::string version;
    if (!read_string(document, "version", version, reason)) return -1;
    if (!is_plain_version_name(version)) {
        reason.rule = ManifestRule::version_not_plain;
        reason.key = "version";
        reason.value = version;
        return -1;
    }
    // From here on the caller's record changes. If the URL or signature is then refused, it holds
    // the new version beside the old package fields, so after -1 it must not be used as a whole.
    manifest.version = version;
    if (!read_string(document, "fullPackageUrl", manifest.fullPackageUrl, reason)) return -1;
    if (!read_string(document, "fullPackageSignature", manifest.fullPackageSignature, reason))
        return -1;

    // Both keys are optional and share one conversion; an absent key leaves its field as it was,
    // while a present one of the wrong type refuses the manifest.
    for (const auto& [key, field] :
         {std::pair<const char*, std::int32_t*>{"rollStartTimestamp", &manifest.rollStartTimestamp},
          {"rollLength", &manifest.rollLength}}) {
        if (const auto found = document.find(key); found != document.end()) {
            if (!to_int32(*found, *field)) {
                wrong_type(reason, key, *found, "a number");
                return -1;
            }
        }
    }
    if (const auto found = document.find("silent"); found != document.end()) {
        // Stricter than the two numbers above, which also take true and false: here 0 or 1 is
        // refused.
        if (!found->is_boolean()) {
            wrong_type(reason, "silent", *found, "true or false");
            return -1;
        }
        manifest.silent = found->get<bool>();
    }
    return 0;
}

int read_manifest(VersionManifest& manifest, std::istream& stream) {
    ManifestReason reason;
    return read_manifest(manifest, stream, reason);
}

int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size,
                   ManifestReason& reason) {
    // The size is passed explicitly, so the text needs no terminator and embedded zero bytes are
    // kept. A null text counts as empty whatever the size, and is refused as not_json.
    std::istringstream stream(std::string(text == nullptr ? "" : text, text == nullptr ? 0 : size));
    return read_manifest(manifest, stream, reason);
}

int parse_manifest(VersionManifest& manifest, const char* text, std::size_t size) {
    ManifestReason reason;
    return parse_manifest(manifest, text, size, reason);
}

int load_manifest(VersionManifest& manifest, const std::string& path, ManifestReason& reason) {
    // Since there is no separate check for opening, a file that is absent or unreadable is
    // reported as not_json, just like an empty one.
    std::ifstream file = files::input(path);  // text mode; a missing file reads as empty
    return read_manifest(manifest, file, reason);
}

int load_manifest(VersionManifest& manifest, const std::string& path) {
    ManifestReason reason;
    return load_manifest(manifest, path, reason);
}

std::string describe(const ManifestReason& reason) {
    // Built for every rule but used only by key_missing and wrong_type; for the others the key may
    // be empty.
    const std::string key = "\"" + reason.key + "\"";
    switch (reason.rule) {
        case ManifestRule::none:
            return "the manifest reads";
        case ManifestRule::not_json:
            return "the manifest is not valid JSON (" + net::printable(reason.parser_message) + ")";
        case ManifestRule::number_out_of_range:
            return "the manifest holds a number too large to read (" +
                   net::printable(reason.parser_message) + ")";
        case ManifestRule::not_an_object:
            return "the manifest's top level is " + reason.found_type + ", not an object";
        case ManifestRule::empty_object:
            return "the manifest is an empty object";
        case ManifestRule::key_missing:
            return "the manifest has no " + key;
        case ManifestRule::wrong_type:
            // The value is preferred to its type when wrong_type stored one: "silent" set to 0
            // reads `is 0, not true or false`, while a string there reads `is string, not true or
            // false`.
            return "the manifest's " + key + " is " +
                   (reason.value.empty() ? reason.found_type : net::printable(reason.value)) +
                   ", not " + reason.expected;
        case ManifestRule::version_not_plain:
            return "the manifest's version " + quoted(reason.value) +
                   " is refused: a version names one directory inside versionsDir, so it may not "
                   "hold \\ / : or control characters, nor be . or ..";
    }
    // Each listed rule returns above, so this is reached only by a value outside the enumerators.
    // With no default case, a compiler can warn when a new rule has no wording.
    return "the updater's manifest reader refuses the manifest";
}
