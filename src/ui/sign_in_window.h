// The sign-in with a provider, as the settings dialog starts it: the provider's page opens in
// the system's browser, and a small window (Form_SignIn) says what is going on with a "Cancel"
// button while the program waits for the browser to come back (five minutes at most). Cancel,
// the window's close box or the time running out abandon the sign-in: the result carries no
// token and the caller stores nothing. The waits run on a thread of their own; the GUI thread
// goes on handling window events meanwhile.
#pragma once

#include <QUrl>
#include <functional>
#include <optional>
#include <string>

#include "auth/oauth_provider.h"
#include "auth/sign_in.h"

class QWidget;

namespace tallyhawk {

// Opens an address in a browser; false when none could be opened.
using BrowserOpener = std::function<bool(const QUrl&)>;
// The desktop's browser (QDesktopServices), or the one a test set.
BrowserOpener systemBrowser();
// Test-only: the browser systemBrowser() gives from now on; an empty one the desktop's again.
void setBrowserForTesting(BrowserOpener browser);

// The client the user registered with the provider, from the configuration's section "OAuth2":
// "<Name>ClientId" and "<Name>ClientSecret" ("MicrosoftClientId", "GoogleClientSecret"), and
// for the custom provider "CustomAuthorizeUrl", "CustomTokenUrl" and "CustomScope" (scopes
// separated by blanks). Nothing when the provider's key is not one of the presets.
inline constexpr const char* kOAuthSection = "OAuth2";
std::optional<OAuthClient> configuredClient(const std::string& providerKey,
                                            const std::string& iniFile);

// Runs one sign-in; loginHint: the account's login, for the provider's page.
SignInResult SIGNIN(QWidget* parent, const OAuthClient& client, const std::string& loginHint,
                    const BrowserOpener& openBrowser = systemBrowser(),
                    int timeoutMs = kSignInTimeoutMs);

}  // namespace tallyhawk
