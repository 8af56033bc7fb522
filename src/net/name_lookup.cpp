// Host names to addresses, each look-up on a thread of its own so that giving up on it never
// waits for it.
#include "net/name_lookup.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "net/socket_native.h"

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

}  // namespace

// One look-up, shared by the thread that runs it, the connects that wait for it and the
// NameLookups that keeps its answer; whichever lets go last frees it.
struct socket_native::Lookup {
    Lookup() = default;
    ~Lookup() {
        if (wakeRead != kNoSocket) {
            closeWakeEnd(wakeRead);
            closeWakeEnd(wakeWrite);
        }
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;

    SocketHandle wakeRead = kNoSocket;  // readable once done
    SocketHandle wakeWrite = kNoSocket;
    std::int64_t endMs = 0;  // its bound: no connect waits for it past this
    int port = 0;            // the port its addresses carry
    std::mutex mutex;
    bool done = false;
    ConnectOutcome failure = ConnectOutcome::LookupFailed;  // when no endpoints came
    std::vector<Endpoint> endpoints;
};

struct NameLookupsAccess {
    static std::mutex& mutex(NameLookups& lookups) { return lookups.mutex_; }
    static auto& byHost(NameLookups& lookups) { return lookups.byHost_; }
};

NameLookups::NameLookups() = default;
NameLookups::~NameLookups() = default;

namespace {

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

// A new look-up of host on a thread of its own; none (with why) when no thread may start.
std::shared_ptr<Lookup> startLookup(const std::string& host, int port, const SocketBounds& bounds,
                                    ConnectOutcome& why) {
    why = ConnectOutcome::LookupFailed;
    if (++gLookupsInFlight > bounds.lookupThreads) {
        --gLookupsInFlight;
        why = ConnectOutcome::TooManyLookups;
        return {};
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->port = port;
    lookup->endMs = monotonicMs() + bounds.lookupMs;
    if (!makeWakePair(lookup->wakeRead, lookup->wakeWrite)) {
        --gLookupsInFlight;
        return {};
    }
    NameResolverForTesting fake;
    {
        std::lock_guard lock(gResolverMutex);
        fake = gResolver;
    }
    try {
        // Detached: a resolver that does not answer in time is left to finish on its own.
        std::thread([lookup, fake, host, port]() mutable {
            runLookup(*lookup, fake, host, port);
            lookup.reset();
            --gLookupsInFlight;
        }).detach();
    } catch (const std::system_error&) {
        --gLookupsInFlight;
        return {};
    }
    return lookup;
}

int portOf(const Endpoint& e) {
    return e.family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in&>(e.address).sin_port)
                               : ntohs(reinterpret_cast<const sockaddr_in6&>(e.address).sin6_port);
}

void setPort(Endpoint& e, int port) {
    if (e.family == AF_INET) {
        reinterpret_cast<sockaddr_in&>(e.address).sin_port = htons(static_cast<uint16_t>(port));
    } else {
        reinterpret_cast<sockaddr_in6&>(e.address).sin6_port = htons(static_cast<uint16_t>(port));
    }
}

// Names differ in letter case alone as one name.
std::string hostKey(const std::string& host) {
    return asciiLowered(host);
}

}  // namespace

bool socket_native::lookUp(const std::string& host, int port, std::int64_t deadlineMs,
                           const CancelToken* cancel, NameLookups* shared,
                           std::vector<Endpoint>& out, ConnectOutcome& why) {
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
    std::shared_ptr<Lookup> lookup;
    if (shared) {
        std::lock_guard lock(NameLookupsAccess::mutex(*shared));
        auto& byHost = NameLookupsAccess::byHost(*shared);
        const std::string key = hostKey(host);
        const auto known = byHost.find(key);
        if (known != byHost.end()) {
            lookup = known->second;
        } else if ((lookup = startLookup(host, port, bounds, why))) {
            byHost.emplace(key, lookup);
        }  // else a later connect tries again: look-ups may have ended meanwhile
    } else {
        lookup = startLookup(host, port, bounds, why);
    }
    if (!lookup) {
        return false;
    }
    const std::int64_t left = std::max<std::int64_t>(lookup->endMs - monotonicMs(), 0);
    const Waited waited = waitReady(lookup->wakeRead, POLLIN,
                                    static_cast<int>(std::min<std::int64_t>(wait, left)), cancel);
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
    out = lookup->endpoints;
    for (Endpoint& e : out) {
        if (portOf(e) == lookup->port) {
            setPort(e, port);  // addresses of the name, asked for another port of it
        }
    }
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
