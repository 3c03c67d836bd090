#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Whether the text begins with one complete JSON value, by the same parser
// and the same non-strict rule as stream extraction, without building it.
inline bool begins_with_json_value(const std::string& text) {
    struct Accept {
        using json = nlohmann::json;
        bool null() { return true; }
        bool boolean(bool) { return true; }
        bool number_integer(json::number_integer_t) { return true; }
        bool number_unsigned(json::number_unsigned_t) { return true; }
        bool number_float(json::number_float_t, const std::string&) { return true; }
        bool string(std::string&) { return true; }
        bool binary(json::binary_t&) { return true; }
        bool start_object(std::size_t) { return true; }
        bool key(std::string&) { return true; }
        bool end_object() { return true; }
        bool start_array(std::size_t) { return true; }
        bool end_array() { return true; }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
            return false;
        }
    } accept;
    return nlohmann::json::sax_parse(text, &accept, nlohmann::json::input_format_t::json,
                                     /*strict=*/false);
}
