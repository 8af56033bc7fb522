// Logging in with an OAuth2 access token over SASL, the same for IMAP (AUTHENTICATE) and POP3
// (AUTH): the mechanisms OAUTHBEARER (RFC 7628) and XOAUTH2 (its older sibling that the large
// providers speak), their client responses, and the error a server sends as a challenge before
// it refuses. Where the tokens come from is the caller's business (BearerTokens).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/secret.h"

namespace tallyhawk {

enum class BearerMechanism { None, OAuthBearer, XOAuth2 };

// The mechanism's SASL name ("OAUTHBEARER", "XOAUTH2"; "" for None).
const char* mechanismName(BearerMechanism mechanism);
// OAUTHBEARER, the standard one, where the server offers both.
BearerMechanism chooseBearer(bool offersOAuthBearer, bool offersXOAuth2);

// The client's response, before base64: OAUTHBEARER's "n,a=USER,^Aauth=Bearer TOKEN^A^A" (the
// user as a SASL name, "," and "=" escaped), XOAUTH2's "user=USER^Aauth=Bearer TOKEN^A^A".
SecretText bearerResponse(BearerMechanism mechanism, const std::string& user,
                          const SecretText& token);
// False when the user or the token cannot go into a response unchanged (a ^A or a zero byte;
// a token only of the characters a bearer token may have).
bool bearerSendable(const std::string& user, const SecretText& token);

// What the client answers the server's error challenge with, before base64: OAUTHBEARER's
// lone ^A, XOAUTH2's empty response.
std::string bearerErrorAnswer(BearerMechanism mechanism);
// The "status" of the server's error challenge (base64 of a JSON object, as the server sent
// it): "invalid_token", "401"; "" when it says none that can be shown.
std::string bearerErrorStatus(std::string_view challengeBase64);

// The tokens of one account, asked for by a visit as it logs in.
class BearerTokens {
  public:
    virtual ~BearerTokens() = default;
    enum class Got {
        Ok,
        SignInNeeded,  // none can be had without the user signing in again
        Failed,        // none could be had now (why says why); another try later may do
        Cancelled,
    };
    // renew: a new one, not the one held (the server refused that one). May wait for the
    // provider: asks cancelled now and then, and gives up when it says so.
    virtual Got accessToken(bool renew, const std::function<bool()>& cancelled,
                            SecretText& token, std::string& why) = 0;
    // The refresh token they renew with, to keep; empty when there is none to keep.
    virtual SecretText refreshToken() const { return {}; }
};

}  // namespace tallyhawk
