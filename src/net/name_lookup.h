// Host name look-ups for the connects: each on a thread of its own, shared by the connects of
// a pass, bounded so that a resolver that never answers holds nothing up.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tallyhawk {

namespace socket_native {
struct Lookup;
}

// Look-ups that the connects given this share: a host name is looked up once for all of them,
// a connect to a name whose look-up is under way waits for that one, and the answer (or the
// look-up bound having passed without one) stands for every later connect to that name. The
// addresses of a name looked up for one port serve every port. A check pass holds one for its
// visits. Connects on several threads may share it.
class NameLookups {
  public:
    NameLookups();
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

  private:
    friend struct NameLookupsAccess;
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<socket_native::Lookup>> byHost_;
};

// Test-only: answers host name look-ups in place of the system's resolver: the addresses
// (numeric IPv4 or IPv6, each with its port) in the order given; none means no such host. It
// runs on the look-up thread and may take as long as it likes. An empty function restores the
// system's resolver. Numeric hosts never reach it.
using NameResolverForTesting =
    std::function<std::vector<std::pair<std::string, int>>(const std::string& host, int port)>;
void setNameResolverForTesting(NameResolverForTesting resolver);
// Look-ups whose thread has not finished yet, including those a connect has given up on.
int nameLookupsInFlight();

}  // namespace tallyhawk
