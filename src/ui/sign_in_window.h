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
#include "check/main_module.h"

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

// Gives the module its makeTokens: an account's tokens from its refresh token, with the client
// the configuration names for its provider (none while it names none).
void tokensFromConfiguration(MainModule& m);

// Runs one sign-in; loginHint: the account's login, for the provider's page.
SignInResult SIGNIN(QWidget* parent, const OAuthClient& client, const std::string& loginHint,
                    const BrowserOpener& openBrowser = systemBrowser(),
                    int timeoutMs = kSignInTimeoutMs);

// One sign-in at a time, from its first window to its last: while a turn is held, a sign-in
// asked for from elsewhere (the settings dialog, the tray menu, a popup) only brings the open
// window to the front.
class SignInTurn {
  public:
    SignInTurn();
    ~SignInTurn();
    SignInTurn(const SignInTurn&) = delete;
    SignInTurn& operator=(const SignInTurn&) = delete;
    // Whether one is held; if so, its window (if one is open) comes to the front.
    static bool takenElsewhere();
};
// The window the sign-in under way shows now.
void holdSignInWindow(QWidget* window);

// The custom provider's fields before a sign-in with it: always (the settings dialog, where the
// user may mean to change them), or only when the file lacks what a sign-in needs.
enum class AskFields { Always, WhenMissing };

// Runs the sign-in of account a with the client the configuration names for its provider; for
// the custom provider its fields first (OK writes them to the file at once). What it brings is
// kept: the tokens for the passes, the refresh token in the desktop's keyring (keepSignIn), and
// the module is told (MainModule::signedIn). say is told what the user is to see: "Signed in
// with Google.", or that it lasts for this run only and why (also later, when the keyring
// refuses it). Abandoned, also when another sign-in is under way: nothing changes.
struct AccountSignIn {
    SignInResult::Outcome outcome = SignInResult::Outcome::Failed;
    std::string reason;      // why it failed
    bool inKeyring = false;  // the keyring was asked to keep it, under signInItem(a)
};
AccountSignIn signInAccount(QWidget* parent, MainModule& m, const Account& a, AskFields ask,
                            const std::function<void(const std::string&)>& say);

}  // namespace tallyhawk
