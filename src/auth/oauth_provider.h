// The mail providers one signs in to with OAuth2, and what a sign-in needs of each: where its
// sign-in page and token endpoint are, which scopes it grants, which servers go with it. The
// client id (and a client secret where the provider wants one) is the user's own, from the
// configuration: none is built in.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/secret.h"

namespace tallyhawk {

struct OAuthProvider {
    std::string key;  // "microsoft", "google", "custom": the configuration's "oauth2-" + key
    std::string name;                 // for people
    std::string authorizeUrl;
    std::string tokenUrl;
    std::vector<std::string> scopes;  // asked for, in this order
    // Further parameters of the sign-in page's address, in this order.
    std::vector<std::pair<std::string, std::string>> authorizeExtras;
    std::string imapServer;  // the servers that go with the provider ("" for a custom one)
    std::string pop3Server;
};

// Microsoft (the common tenant: work, school and personal accounts) and Google; "custom" has
// every field empty but its key and name, for the user to fill in.
const std::vector<OAuthProvider>& oauthProviders();
// The preset of that key; nullptr when there is none.
const OAuthProvider* oauthProvider(std::string_view key);

// The provider and the client the user registered with it.
struct OAuthClient {
    OAuthProvider provider;
    std::string clientId;
    SecretText clientSecret;  // "" for a public client (Microsoft's desktop clients)
};

// The scopes as one text, separated by blanks.
std::string scopeText(const OAuthProvider& provider);

}  // namespace tallyhawk
