// Connecting a socket to a host: its addresses tried side by side, every attempt bounded.
#pragma once

#include <cstdint>
#include <string>

#include "net/name_lookup.h"
#include "net/socket_api.h"

namespace tallyhawk {

// How a connect ended.
enum class ConnectOutcome {
    Connected,
    NoSuchHost,      // the name has no address
    LookupFailed,    // the resolver failed, or did not answer within the look-up bound
    TooManyLookups,  // so many look-ups are still waiting for the resolver that none may start
    Refused,         // every address refused the connection (at least one did, none timed out)
    Unreachable,     // no route to any address
    TimedOut,        // an address did not answer within its bound, or the deadline passed
    Cancelled,       // the CancelToken was cancelled
    Failed,          // not started, an unusable host or port, no socket could be made
};

// Connects to host (a name, or an IPv4/IPv6 literal without brackets) on port. A name is looked
// up on a thread of its own for at most the look-up bound. The addresses are tried side by side
// (happy eyeballs): the families alternate, starting with the resolver's first; the next address
// starts when the attempt before it has run for the attempt delay unanswered, or at once when
// it failed; the first to connect wins and the others are closed. Each attempt runs for at most
// the per-address bound and all of it ends by deadlineMs (monotonicMs() time; 0 = no overall
// deadline). When no attempt connected, a socket that never tried to connect is handed back in
// handle once any socket was made, so that a later SOCKETCLOSE releases it and nothing can go
// out over it; handle is kNoSocket when no socket was made or the host did not resolve. A name
// is looked up through lookups when given.
ConnectOutcome connectSocket(SocketHandle& handle, const std::string& host, int port,
                             std::int64_t deadlineMs = 0, const CancelToken* cancel = nullptr,
                             NameLookups* lookups = nullptr);
// connectSocket, true when it connected.
bool SOCKETCONNECT(SocketHandle& handle, const std::string& host, int port,
                   std::int64_t deadlineMs = 0, const CancelToken* cancel = nullptr);
}  // namespace tallyhawk
