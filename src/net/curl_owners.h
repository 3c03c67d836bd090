#pragma once

// Owners of what the HTTP library hands out, for every place that calls it.

#include <curl/curl.h>

#include <memory>

struct easy_cleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using unique_easy = std::unique_ptr<CURL, easy_cleanup>;

// Pairs the library's global set-up with its clean-up for one scope.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal&) = delete;
    CurlGlobal& operator=(const CurlGlobal&) = delete;
};
