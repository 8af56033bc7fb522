// One sign-in with the provider in the user's browser: the authorization code flow with PKCE
// (S256) and a loopback redirect. start() listens and makes the sign-in page's address, which
// the caller opens in the system's browser; finish() waits for the browser to come back, then
// trades the code for tokens. Abandoned, timed out or refused, it leaves nothing behind: the
// caller stores only what a SignedIn result carries.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "auth/loopback_redirect.h"
#include "auth/oauth_provider.h"
#include "auth/pkce.h"
#include "common/secret.h"

namespace tallyhawk {

inline constexpr int kSignInTimeoutMs = 5 * 60 * 1000;

struct SignInResult {
    enum class Outcome {
        SignedIn,
        Abandoned,  // abandon() was called
        TimedOut,   // the browser did not come back in time
        Denied,     // the provider (or the user on its page) said no
        Failed,     // the token endpoint refused the code or could not be reached, or more
    };
    Outcome outcome = Outcome::Failed;
    SecretText refreshToken;
    SecretText accessToken;
    std::int64_t expiresIn = 0;  // seconds, as the token endpoint said; 0 when it did not
    std::string reason;          // for people; never a token
};

class SignIn {
  public:
    // loginHint: the account's login, which the provider's page may fill in ("" for none).
    explicit SignIn(OAuthClient client, std::string loginHint = {});

    // Listens for the browser and makes the page's address; false with why when it cannot
    // (no randomness, no listener, the provider lacks its addresses or the client id).
    bool start(std::string* why = nullptr);
    const std::string& pageUrl() const { return pageUrl_; }
    std::string redirectUri() const { return redirect_.redirectUri(); }

    // Blocks until the sign-in is done one way or another. Call once, after start().
    SignInResult finish(int timeoutMs = kSignInTimeoutMs);
    // From any thread: finish() returns Abandoned soon after, trading nothing.
    void abandon() { abandoned_.store(true); }

  private:
    OAuthClient client_;
    std::string loginHint_;
    LoopbackRedirect redirect_;
    Pkce pkce_;
    std::string state_;
    std::string pageUrl_;
    std::atomic<bool> abandoned_{false};
};

}  // namespace tallyhawk
