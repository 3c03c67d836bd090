#pragma once

// Owners of what the HTTP library hands out, for every place that calls it.

#include <curl/curl.h>

#include <memory>

struct easy_cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using unique_easy = std::unique_ptr<CURL, easy_cleanup>;

struct url_cleanup {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using unique_curl_url = std::unique_ptr<CURLU, url_cleanup>;

// Text the library allocated for the caller (curl_url_get, curl_easy_escape).
struct curl_text_free {
    void operator()(char* text) const { curl_free(text); }
};
using unique_curl_text = std::unique_ptr<char, curl_text_free>;

// Pairs the library's global set-up with its clean-up for one scope.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};
