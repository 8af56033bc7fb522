// The provider's token endpoint: a code from the sign-in page traded for tokens, and a refresh
// token traded for a fresh access token. HTTPS only, the server's certificate verified against
// the trust store mail servers' are (setTrustAnchorsForTesting too) and against its name; no
// redirect is followed. Each call blocks its thread until the answer came, the wait's bound
// passed or it was cancelled: call it off the GUI thread. Nothing here logs or shows a token.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "auth/oauth_provider.h"
#include "common/secret.h"

namespace tallyhawk {

struct TokenReply {
    enum class Outcome {
        Ok,
        Refused,    // the endpoint said the grant is no good (invalid_grant): sign in again
        Failed,     // no answer, a broken one, or a refusal signing in again cannot mend
        Cancelled,
    };
    Outcome outcome = Outcome::Failed;
    SecretText accessToken;
    SecretText refreshToken;     // "" when the endpoint sent none: the one used stays good
    std::int64_t expiresIn = 0;  // seconds the access token lasts; 0 when not told
    std::string error;           // the endpoint's error code ("invalid_grant"), if it gave one
    std::string reason;          // a few words for people; never a token
};

struct TokenWait {
    int timeoutMs = 30'000;             // the whole exchange
    std::function<bool()> cancelled;    // asked now and then while waiting; may be empty
};

TokenReply redeemCode(const OAuthClient& client, const SecretText& code,
                      const SecretText& verifier, const std::string& redirectUri,
                      const TokenWait& wait = {});
TokenReply refreshAccess(const OAuthClient& client, const SecretText& refreshToken,
                         const TokenWait& wait = {});

// Form encoding of one value (application/x-www-form-urlencoded): every byte but the
// unreserved ones as %XX.
std::string formEncode(const std::string& value);

}  // namespace tallyhawk
