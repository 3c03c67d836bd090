#pragma once

// The one JSON reader of the settings file and the version manifests.

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

// How a JSON read ended: read, or the parser's refusal.
enum class JsonFailure {
    none,
    not_json,             // a syntax error, an empty text, a document cut short
    number_out_of_range,  // a number too large for a double (1e400)
};

// Reads one JSON document from the stream. Never fails: on a parse error the
// partly built value is returned emptied (an object becomes {}, a number 0).
// Text after the first complete value is not read.
nlohmann::json read_json(std::istream& stream);
// The same, saying why the parser stopped; message gets the parser's own
// text (which quotes the document's bytes) or is cleared.
nlohmann::json read_json(std::istream& stream, JsonFailure& failure, std::string& message);
