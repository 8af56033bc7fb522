// The loader of libcurl for the token endpoint (curl_library.h).
#define TALLYHAWK_CURL_LOADER
#include "auth/curl_library.h"

#include <dlfcn.h>

namespace tallyhawk {

const CurlFunctions* gCurl = nullptr;

namespace {

struct Loaded {
    CurlFunctions functions;
    std::string why;  // empty: loaded
};

Loaded load() {
    Loaded l;
    // Never unloaded: it keeps its own state (and OpenSSL's) until the process ends.
    void* curl = ::dlopen(TALLYHAWK_LIBCURL, RTLD_NOW | RTLD_LOCAL);
    if (!curl) {
        const char* error = ::dlerror();
        l.why = std::string("sign-in needs ") + (error ? error : TALLYHAWK_LIBCURL);
        return l;
    }
#define TALLYHAWK_CURL_RESOLVE(name)                                                      \
    if (l.why.empty()) {                                                                  \
        void* sym = ::dlsym(curl, #name);                                                 \
        if (sym) {                                                                        \
            l.functions.name = reinterpret_cast<decltype(l.functions.name)>(sym);         \
        } else {                                                                          \
            l.why = "sign-in needs a newer " TALLYHAWK_LIBCURL ": it lacks " #name;       \
        }                                                                                 \
    }
    TALLYHAWK_CURL_FUNCTIONS(TALLYHAWK_CURL_RESOLVE)
#undef TALLYHAWK_CURL_RESOLVE
    if (l.why.empty() && l.functions.curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        l.why = "sign-in: " TALLYHAWK_LIBCURL " could not be initialised";
    }
    return l;
}

}  // namespace

const CurlFunctions* loadCurl(std::string* why) {
    static const Loaded loaded = load();
    static const CurlFunctions* const functions = [] {
        if (!loaded.why.empty()) {
            return static_cast<const CurlFunctions*>(nullptr);
        }
        gCurl = &loaded.functions;  // once, before any thread gets past this
        return gCurl;
    }();
    if (!functions && why) {
        *why = loaded.why;
    }
    return functions;
}

}  // namespace tallyhawk
