#pragma once

// The C++ side of http_server.py: the server runs for the whole test run as
// the CTest fixture updater_http; tests script it over HTTP by name, so the
// Windows tests under Wine use it the same way.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace test_support::http {

// A build-tree path as this program's file functions want it.
inline std::string build_path(const std::string& unix_path) {
#ifdef _WIN32
    std::string path = "Z:" + unix_path;
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
#else
    return unix_path;
#endif
}

inline std::string keys_file(const std::string& name) {
    return build_path(std::string(UPDATER_TEST_KEYS_DIR) + "/" + name);
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Ports {
    int http = 0;
    int https = 0;
};

inline Ports ports() {
    static const Ports cached = [] {
        Ports p;
        std::istringstream line(
            read_text(build_path(std::string(UPDATER_TEST_HTTP_DIR) + "/port")));
        line >> p.http >> p.https;
        return p;
    }();
    return cached;
}

// Fails the current test when the fixture server is not running.
inline bool available() {
    if (ports().http != 0) return true;
    ADD_FAILURE() << "the test HTTP server is not running; run these tests through ctest "
                     "(fixture updater_http)";
    return false;
}

inline std::string url(const std::string& name, bool https = false) {
    const Ports p = ports();
    return (https ? "https://127.0.0.1:" + std::to_string(p.https)
                  : "http://127.0.0.1:" + std::to_string(p.http)) +
           "/" + name;
}

// A route name no other test of this run uses.
inline std::string unique_name(const std::string& what) {
    static std::atomic<unsigned> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
    return name + "-" + std::to_string(counter++) + "-" + what;
}

namespace detail {
inline std::size_t append(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}
struct easy_cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
// One control request to the server; the status, or -1.
inline long control(const char* method, const std::string& path, const std::string& body,
                    std::string& answer) {
    static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    (void)initialised;
    const std::unique_ptr<CURL, easy_cleanup> easy(curl_easy_init());
    if (!easy) return -1;
    const std::string target = url(path);
    curl_easy_setopt(easy.get(), CURLOPT_URL, target.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_CUSTOMREQUEST, method);
    if (std::string(method) == "PUT") {
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 120L);
    if (curl_easy_perform(easy.get()) != CURLE_OK) return -1;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
}
}  // namespace detail

// Makes GET /name answer with body. options is a query string such as
// "status=404", "length=0", "size=1048576", "drop_after=100", "stall_after=0",
// "location=http://...".
[[nodiscard]] inline bool script(const std::string& name, const std::string& body,
                                 const std::string& options = "") {
    std::string answer;
    return detail::control("PUT", "_script/" + name + "?" + options, body, answer) == 204;
}

// The requests the server received for name, one "GET /path" each.
inline std::vector<std::string> requests(const std::string& name) {
    std::string answer;
    std::vector<std::string> lines;
    if (detail::control("GET", "_log/" + name, "", answer) != 200) return {"<log unavailable>"};
    std::istringstream in(answer);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The base64 signature of name's body made with openssl: key is a file stem
// in the keys directory (rsa2048, rsa3072, ec), options e.g. "digest=sha1" or
// "padding=pss".
inline std::string sign(const std::string& name, const std::string& key = "rsa2048",
                        const std::string& options = "") {
    std::string answer;
    if (detail::control("GET", "_sign/" + name + "?key=" + key + "&" + options, "", answer) != 200)
        return "<signing failed>";
    return answer;
}

// The body that "size=N" generates: byte i is i % 251.
inline std::string generated_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

}  // namespace test_support::http
