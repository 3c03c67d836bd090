#include "publish/text/url.h"

#include <algorithm>

#include "publish/text/text.h"

namespace url {

std::string origin(const std::string& text) {
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos || text.find('/') < scheme) return "";
    return text.substr(0, text.find_first_of("/?#", scheme + 3));
}

std::string target(const std::string& text) {
    std::string rest = text.substr(origin(text).size());
    rest.erase(std::min(rest.find('#'), rest.size()));
    if (rest.empty() || rest[0] != '/') rest.insert(0, "/");
    return rest;
}

std::string path(const std::string& text) {
    const std::string whole = target(text);
    return whole.substr(0, whole.find('?'));
}

std::string file_name(const std::string& text) {
    const std::string whole = path(text);
    return whole.substr(whole.rfind('/') + 1);
}

std::string file_name_decoded(const std::string& text) { return percent_decoded(file_name(text)); }

}  // namespace url
