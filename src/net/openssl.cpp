// The loader of OpenSSL for the TLS layer (openssl.h).
#if TALLYHAWK_TLS
#define TALLYHAWK_OPENSSL_LOADER
#include "net/openssl.h"

#include <dlfcn.h>

namespace tallyhawk {

const OpenSslFunctions* gOpenSsl = nullptr;

namespace {

struct Loaded {
    OpenSslFunctions functions;
    std::string why;  // empty: loaded
};

Loaded load() {
    Loaded l;
    // Never unloaded: OpenSSL keeps per-thread state and its own clean-up at exit.
    void* ssl = ::dlopen(TALLYHAWK_LIBSSL, RTLD_NOW | RTLD_LOCAL);
    if (!ssl) {
        const char* error = ::dlerror();
        l.why = std::string("TLS library not loaded: ") + (error ? error : TALLYHAWK_LIBSSL);
        return l;
    }
    // libssl's handle also finds libcrypto's functions, which it needs itself.
#define TALLYHAWK_OPENSSL_RESOLVE(name)                                                   \
    if (l.why.empty()) {                                                                  \
        void* sym = ::dlsym(ssl, #name);                                                  \
        if (sym) {                                                                        \
            l.functions.name = reinterpret_cast<decltype(l.functions.name)>(sym);         \
        } else {                                                                          \
            l.why = "TLS library " TALLYHAWK_LIBSSL " lacks " #name;                      \
        }                                                                                 \
    }
    TALLYHAWK_OPENSSL_FUNCTIONS(TALLYHAWK_OPENSSL_RESOLVE)
#undef TALLYHAWK_OPENSSL_RESOLVE
    return l;
}

}  // namespace

const OpenSslFunctions* loadOpenSsl(std::string* why) {
    static const Loaded loaded = load();
    static const OpenSslFunctions* const functions = [] {
        if (!loaded.why.empty()) {
            return static_cast<const OpenSslFunctions*>(nullptr);
        }
        gOpenSsl = &loaded.functions;  // once, before any thread gets past this
        return gOpenSsl;
    }();
    if (!functions && why) {
        *why = loaded.why;
    }
    return functions;
}

}  // namespace tallyhawk
#endif
