// Where the browser comes back to after the sign-in page: a listener on 127.0.0.1 on a port
// the system picks, which takes the one request that carries the sign-in's state and answers
// the browser with a short page. Requests without that state (another page of the browser, a
// stale tab, someone else on this machine guessing) are answered and changes nothing.
#pragma once

#include <functional>
#include <string>

#include "common/secret.h"

namespace tallyhawk {

class LoopbackRedirect {
  public:
    LoopbackRedirect() = default;
    ~LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    // Starts listening; false (why says why) when it cannot.
    bool listen(std::string* why = nullptr);
    int port() const { return port_; }
    // "http://127.0.0.1:PORT/"
    std::string redirectUri() const;

    struct Result {
        enum class Outcome {
            Code,       // the provider sent the code
            Denied,     // the provider sent an error (the user said no): error holds its code
            TimedOut,
            Cancelled,
            Failed,     // the listener broke
        };
        Outcome outcome = Outcome::Failed;
        SecretText code;
        std::string error;
    };
    // Waits for the browser's request that carries state, at most timeoutMs, asking cancelled
    // every fraction of a second. Blocks its thread.
    Result wait(const std::string& state, int timeoutMs, const std::function<bool()>& cancelled);
    void close();

  private:
    int fd_ = -1;
    int port_ = 0;
};

// The value of a parameter in a URL's query ("a=1&b=2"), percent-decoded, "+" as a blank;
// found false when it is not there.
std::string queryValue(const std::string& query, const std::string& name, bool* found = nullptr);

}  // namespace tallyhawk
