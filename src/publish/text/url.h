#pragma once

// The one way the tool splits a URL ("https://host:8443/demo/a%20b.exe?x=1#f"):
// the origin ("https://host:8443"), the target a client sends in its request
// line ("/demo/a%20b.exe?x=1", never the fragment), the path
// ("/demo/a%20b.exe") and its last part, the file name ("a%20b.exe", or
// "a b.exe" decoded). Each also takes a target alone ("/demo/a.exe?x"), as an
// access log or a request line holds it.

#include <string>

namespace url {

// "scheme://authority", or "" when text has no scheme before its first '/'.
[[nodiscard]] std::string origin(const std::string& text);

// The request target: the path and the query, "/" when the path is empty;
// the fragment dropped (it never reaches the server).
[[nodiscard]] std::string target(const std::string& text);

// The target without its query: the path, still %XX escaped.
[[nodiscard]] std::string path(const std::string& text);

// The path's last part, still escaped; "" for a path that ends with '/'.
[[nodiscard]] std::string file_name(const std::string& text);

// The file name with its %XX escapes decoded, as a server names the file it
// serves (and as `manifest --out` and the build wrote a release's files).
[[nodiscard]] std::string file_name_decoded(const std::string& text);

}  // namespace url
