/*
 * Wraps the JSON library's throwing stream parser so that a refusal comes back as a failure code
 * and a message beside an emptied value. The shorter overload discards both.
 */
#include "update/read_json.h"

nlohmann::json read_json(std::istream& stream, JsonFailure& failure, std::string& message) {
    nlohmann::json value;
    failure = JsonFailure::none;
    message.clear();
    try {
        stream >> value;
    } catch (const nlohmann::json::exception& e) {
        // out_of_range derives from the caught exception type, so the cast separates it from the
        // rest.
        failure = dynamic_cast<const nlohmann::json::out_of_range*>(&e) != nullptr
                      ? JsonFailure::number_out_of_range
                      : JsonFailure::not_json;
        message = e.what();
        // Keep the kind of value the parser had begun, without its contents.
        value = nlohmann::json(value.type());
    }
    return value;
}

nlohmann::json read_json(std::istream& stream) {
    JsonFailure failure = JsonFailure::none;
    std::string message;
    return read_json(stream, failure, message);
}
