// Host names to addresses, each look-up on a thread of its own so that giving up on it never
// waits for it.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "pop3/socket_native.h"

namespace tallyhawk {

using namespace socket_native;

namespace {

void appendEndpoints(const addrinfo* list, std::vector<Endpoint>& out) {
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage)) {
            continue;
        }
        Endpoint e;
        e.family = ai->ai_family;
        e.length = static_cast<socklen_t>(ai->ai_addrlen);
        std::copy_n(reinterpret_cast<const unsigned char*>(ai->ai_addr), ai->ai_addrlen,
                    reinterpret_cast<unsigned char*>(&e.address));
        out.push_back(e);
    }
}

// getaddrinfo for stream sockets on port; numericHost asks for an IP literal only.
int resolve(const std::string& host, int port, bool numericHost, std::vector<Endpoint>& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numericHost ? AI_NUMERICHOST : 0);
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc == 0) {
        appendEndpoints(list, out);
        freeaddrinfo(list);
    }
    return rc;
}

bool noSuchName(int rc) {
#ifdef EAI_NODATA
    if (rc == EAI_NODATA) {
        return true;
    }
#endif
    return rc == EAI_NONAME;
}

std::mutex gResolverMutex;
NameResolverForTesting gResolver;
std::atomic<int> gLookupsInFlight{0};

// One look-up, shared by the thread that runs it and the connect that waits for it; whichever
// lets go last frees it.
struct Lookup {
    Lookup() { ++gLookupsInFlight; }
    ~Lookup() {
        if (wakeRead != kNoSocket) {
            closeWakeEnd(wakeRead);
            closeWakeEnd(wakeWrite);
        }
        --gLookupsInFlight;
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    SocketHandle wakeRead = kNoSocket;  // readable once done
    SocketHandle wakeWrite = kNoSocket;
    std::mutex mutex;
    bool done = false;
    ConnectOutcome failure = ConnectOutcome::LookupFailed;  // when no endpoints came
    std::vector<Endpoint> endpoints;
};

// Runs on the look-up thread.
void runLookup(Lookup& lookup, const NameResolverForTesting& fake, const std::string& host,
               int port) {
    std::vector<Endpoint> found;
    ConnectOutcome failure = ConnectOutcome::NoSuchHost;
    if (fake) {
        try {
            for (const auto& [address, addressPort] : fake(host, port)) {
                resolve(address, addressPort, true, found);
            }
        } catch (...) {
            failure = ConnectOutcome::LookupFailed;
        }
    } else {
        const int rc = resolve(host, port, false, found);
        if (rc != 0 && !noSuchName(rc)) {
            failure = ConnectOutcome::LookupFailed;
        }
    }
    {
        std::lock_guard lock(lookup.mutex);
        lookup.endpoints = std::move(found);
        lookup.failure = failure;
        lookup.done = true;
    }
    wakeUp(lookup.wakeWrite);
}

}  // namespace

bool socket_native::lookUp(const std::string& host, int port, std::int64_t deadlineMs,
                           const CancelToken* cancel, std::vector<Endpoint>& out,
                           ConnectOutcome& why) {
    if (resolve(host, port, true, out) == 0) {
        why = out.empty() ? ConnectOutcome::NoSuchHost : ConnectOutcome::Connected;
        return !out.empty();
    }
    out.clear();
    const SocketBounds bounds = socketBounds();
    int wait;
    if (!nextWait(bounds.lookupMs, deadlineMs, wait)) {
        why = ConnectOutcome::TimedOut;
        return false;
    }
    why = ConnectOutcome::LookupFailed;
    auto lookup = std::make_shared<Lookup>();
    if (nameLookupsInFlight() > bounds.lookupThreads ||
        !makeWakePair(lookup->wakeRead, lookup->wakeWrite)) {
        return false;
    }
    NameResolverForTesting fake;
    {
        std::lock_guard lock(gResolverMutex);
        fake = gResolver;
    }
    try {
        // Detached: a resolver that does not answer in time is left to finish on its own.
        std::thread([lookup, fake, host, port] { runLookup(*lookup, fake, host, port); }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    const Waited waited = waitReady(lookup->wakeRead, POLLIN, wait, cancel);
    if (waited == Waited::Cancelled) {
        why = ConnectOutcome::Cancelled;
        return false;
    }
    std::lock_guard lock(lookup->mutex);
    if (!lookup->done) {
        why = deadlineMs != 0 && monotonicMs() >= deadlineMs ? ConnectOutcome::TimedOut
                                                             : ConnectOutcome::LookupFailed;
        return false;
    }
    out = std::move(lookup->endpoints);
    why = out.empty() ? lookup->failure : ConnectOutcome::Connected;
    return !out.empty();
}

void setNameResolverForTesting(NameResolverForTesting resolver) {
    std::lock_guard lock(gResolverMutex);
    gResolver = std::move(resolver);
}

int nameLookupsInFlight() {
    return gLookupsInFlight.load();
}

}  // namespace tallyhawk
