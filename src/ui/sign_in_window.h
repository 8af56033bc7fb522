// The sign-in with a provider, as the settings dialog starts it: the provider's page opens in
// the system's browser, and a small window (Form_SignIn) says what is going on with a "Cancel"
// button while the program waits for the browser to come back (five minutes at most). Cancel,
// the window's close box or the time running out abandon the sign-in: the result carries no
// token and the caller stores nothing. The waits run on a thread of their own; the GUI thread
// goes on handling window events meanwhile.
#pragma once

#include <QUrl>
#include <functional>
#include <string>

#include "auth/oauth_provider.h"
#include "auth/sign_in.h"

class QWidget;

namespace tallyhawk {

// Opens an address in a browser; false when none could be opened.
using BrowserOpener = std::function<bool(const QUrl&)>;
// The desktop's browser (QDesktopServices).
BrowserOpener systemBrowser();

// Runs one sign-in; loginHint: the account's login, for the provider's page.
SignInResult SIGNIN(QWidget* parent, const OAuthClient& client, const std::string& loginHint,
                    const BrowserOpener& openBrowser = systemBrowser(),
                    int timeoutMs = kSignInTimeoutMs);

}  // namespace tallyhawk
