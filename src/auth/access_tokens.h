// One signed-in account's tokens while the program runs: the refresh token (kept in the
// keyring by the caller) and the access token, which stays in memory only and is renewed with
// the refresh token shortly before it runs out. Safe to use from several threads: a visit's
// thread asks for a token as it logs in, and only one of them renews it at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "auth/oauth_provider.h"
#include "auth/token_endpoint.h"
#include "common/secret.h"
#include "mail/sasl_bearer.h"

namespace tallyhawk {

// An access token is renewed once less than this is left of it.
inline constexpr std::int64_t kRenewBeforeMs = 5 * 60 * 1000;
// A visit waits this long at most for a renewal.
inline constexpr int kVisitRenewalMs = 15'000;

class AccessTokens : public BearerTokens {
  public:
    // onNewRefreshToken: called (on the renewing thread, outside the lock) when the token
    // endpoint hands out a new refresh token in place of the old one, to store it; and once
    // with an empty one when the endpoint has refused the refresh token (sign-in needed), to
    // remove it.
    AccessTokens(OAuthClient client, SecretText refreshToken,
                 std::function<void(const SecretText&)> onNewRefreshToken = {});

    struct Grant {
        enum class Outcome {
            Ok,
            SignInNeeded,  // the refresh token is no good any more (revoked, expired)
            Failed,        // the token endpoint could not be asked; try again later
            Cancelled,
        };
        Outcome outcome = Outcome::Failed;
        SecretText token;
        std::string reason;  // never a token
    };

    // An access token good for a while yet: the one held, or a new one. renew: a new one in
    // any case (the server refused the one held). After SignInNeeded, every call answers the
    // same without asking the endpoint, until signedIn().
    Grant grant(bool renew = false, const TokenWait& wait = {});
    // The same for a visit as it logs in, bounded by kVisitRenewalMs.
    Got accessToken(bool renew, const std::function<bool()>& cancelled, SecretText& token,
                    std::string& why) override;

    // What a fresh sign-in brought.
    void signedIn(SecretText refreshToken, SecretText accessToken, std::int64_t expiresIn);
    // The access token is dropped: the next accessToken() renews.
    void forget();
    bool signInNeeded() const;
    // Empty once the endpoint has refused it.
    SecretText refreshToken() const override;

    // For tests: the clock (milliseconds, steady) the expiry is measured on.
    void setClockForTesting(std::function<std::int64_t()> clock);
    int renewalsForTesting() const;

  private:
    std::int64_t now() const;

    const OAuthClient client_;
    const std::function<void(const SecretText&)> onNewRefreshToken_;
    std::mutex renewing_;       // one renewal at a time
    mutable std::mutex mutex_;  // the fields below
    SecretText refresh_;
    SecretText access_;
    std::int64_t expiresAtMs_ = 0;
    bool signInNeeded_ = false;
    int renewals_ = 0;
    std::function<std::int64_t()> clock_;
};

}  // namespace tallyhawk
