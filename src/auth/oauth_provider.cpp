#include "auth/oauth_provider.h"

namespace tallyhawk {

const std::vector<OAuthProvider>& oauthProviders() {
    static const std::vector<OAuthProvider> providers = {
        {"microsoft",
         "Microsoft",
         "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
         "https://login.microsoftonline.com/common/oauth2/v2.0/token",
         {"https://outlook.office.com/IMAP.AccessAsUser.All",
          "https://outlook.office.com/POP.AccessAsUser.All", "offline_access"},
         {},
         "imaps://outlook.office365.com:993",
         "pop3s://outlook.office365.com:995"},
        {"google",
         "Google",
         "https://accounts.google.com/o/oauth2/v2/auth",
         "https://oauth2.googleapis.com/token",
         {"https://mail.google.com/"},
         // Without it Google gives no refresh token, and every check would need the browser.
         {{"access_type", "offline"}},
         "imaps://imap.gmail.com:993",
         "pop3s://pop.gmail.com:995"},
        {"custom", "Custom", "", "", {}, {}, "", ""},
    };
    return providers;
}

const OAuthProvider* oauthProvider(std::string_view key) {
    for (const OAuthProvider& p : oauthProviders()) {
        if (p.key == key) {
            return &p;
        }
    }
    return nullptr;
}

std::string scopeText(const OAuthProvider& provider) {
    std::string out;
    for (const std::string& s : provider.scopes) {
        if (!out.empty()) {
            out += ' ';
        }
        out += s;
    }
    return out;
}

}  // namespace tallyhawk
