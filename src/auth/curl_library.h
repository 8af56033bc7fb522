// libcurl, loaded at the first request to a token endpoint, so that a program that never signs
// in never maps it (nor the TLS, HTTP/2 and directory libraries behind it). Only
// token_endpoint.cpp includes this, after curl's own header: from here on each curl function it
// calls is the loaded one.
#pragma once

#include <string>

#include <curl/curl.h>

#define TALLYHAWK_CURL_FUNCTIONS(X)                                                           \
    X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_perform)           \
    X(curl_easy_setopt) X(curl_easy_strerror) X(curl_global_init) X(curl_slist_append)         \
    X(curl_slist_free_all)

namespace tallyhawk {

struct CurlFunctions {
#define TALLYHAWK_CURL_MEMBER(name) decltype(&::name) name = nullptr;
    TALLYHAWK_CURL_FUNCTIONS(TALLYHAWK_CURL_MEMBER)
#undef TALLYHAWK_CURL_MEMBER
};

// Loads the library (and initialises it) at the first call, from any thread; later calls wait
// for the first. nullptr when it cannot be, and why says why ("sign-in needs libcurl.so.4: ...").
const CurlFunctions* loadCurl(std::string* why);

// The loaded functions once a loadCurl has succeeded; only called after one has.
extern const CurlFunctions* gCurl;

}  // namespace tallyhawk

#ifndef TALLYHAWK_CURL_LOADER
#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_easy_cleanup (::tallyhawk::gCurl->curl_easy_cleanup)
#define curl_easy_getinfo (::tallyhawk::gCurl->curl_easy_getinfo)
#define curl_easy_init (::tallyhawk::gCurl->curl_easy_init)
#define curl_easy_perform (::tallyhawk::gCurl->curl_easy_perform)
#define curl_easy_setopt (::tallyhawk::gCurl->curl_easy_setopt)
#define curl_easy_strerror (::tallyhawk::gCurl->curl_easy_strerror)
#define curl_global_init (::tallyhawk::gCurl->curl_global_init)
#define curl_slist_append (::tallyhawk::gCurl->curl_slist_append)
#define curl_slist_free_all (::tallyhawk::gCurl->curl_slist_free_all)
#endif
