#include "ui/sign_in_window.h"

#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <memory>
#include <thread>
#include <utility>

#include "auth/access_tokens.h"
#include "check/keyring_tokens.h"
#include "common/text.h"
#include "config/values.h"
#include "ui/provider_window.h"
#include "ui/toolkit.h"

namespace tallyhawk {

namespace {

BrowserOpener& testBrowser() {
    static BrowserOpener browser;
    return browser;
}

bool gTurnHeld = false;
QPointer<QWidget> gSignInWindow;

}  // namespace

SignInTurn::SignInTurn() {
    gTurnHeld = true;
}

SignInTurn::~SignInTurn() {
    gTurnHeld = false;
    gSignInWindow = nullptr;
}

bool SignInTurn::takenElsewhere() {
    if (!gTurnHeld) {
        return false;
    }
    if (gSignInWindow) {
        gSignInWindow->raise();
        gSignInWindow->activateWindow();
    }
    return true;
}

void holdSignInWindow(QWidget* window) {
    gSignInWindow = window;
}

BrowserOpener systemBrowser() {
    if (testBrowser()) {
        return testBrowser();
    }
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void setBrowserForTesting(BrowserOpener browser) {
    testBrowser() = std::move(browser);
}

std::optional<OAuthClient> configuredClient(const std::string& providerKey,
                                            const std::string& iniFile) {
    const OAuthProvider* preset = oauthProvider(providerKey);
    if (!preset) {
        return std::nullopt;
    }
    OAuthClient c;
    c.provider = *preset;
    auto get = [&](const std::string& key) {
        return std::string(trimSpacesTabs(GETINI(kOAuthSection, preset->name + key, "", iniFile)));
    };
    c.clientId = get("ClientId");
    c.clientSecret = get("ClientSecret");
    if (providerKey == "custom") {
        c.provider.authorizeUrl = get("AuthorizeUrl");
        c.provider.tokenUrl = get("TokenUrl");
        const std::string scope = get("Scope");
        std::size_t start = 0;
        while (start < scope.size()) {
            const std::size_t end = std::min(scope.find(' ', start), scope.size());
            if (end > start) {
                c.provider.scopes.push_back(scope.substr(start, end - start));
            }
            start = end + 1;
        }
    }
    return c;
}

void tokensFromConfiguration(MainModule& m) {
    m.makeTokens = [&m](const Account& a, const SecretText& refreshToken,
                        std::function<void(const SecretText&)> changed)
        -> std::shared_ptr<BearerTokens> {
        const std::optional<OAuthClient> client = configuredClient(oauthProviderKey(a), m.CINIFILE);
        if (!client) {
            return nullptr;
        }
        return std::make_shared<AccessTokens>(*client, refreshToken, std::move(changed));
    };
}

AccountSignIn signInAccount(QWidget* parent, MainModule& m, const Account& a, AskFields ask,
                            const std::function<void(const std::string&)>& say) {
    AccountSignIn done;
    if (SignInTurn::takenElsewhere()) {
        done.outcome = SignInResult::Outcome::Abandoned;
        done.reason = "a sign-in is under way";
        return done;
    }
    SignInTurn turn;
    const std::string key = oauthProviderKey(a);
    if (key == "custom") {
        CustomProviderFields fields = readCustomProvider(m.CINIFILE);
        if (ask == AskFields::Always || !customProviderProblem(fields).empty()) {
            if (!PROVIDERFIELDS(parent, fields)) {
                done.outcome = SignInResult::Outcome::Abandoned;
                done.reason = "sign-in abandoned";
                return done;
            }
            // At once, as the tokens are kept at once: they belong to this provider and client.
            if (!writeCustomProvider(fields, m.CINIFILE)) {
                done.reason = "the provider's settings could not be written to " + m.CINIFILE;
                return done;
            }
        }
    }
    const std::optional<OAuthClient> client = configuredClient(key, m.CINIFILE);
    if (!client) {
        done.reason = "no such provider: " + key;
        return done;
    }
    SignInResult r = SIGNIN(parent, *client, std::string(trimSpacesTabsCrLf(a.login)));
    done.outcome = r.outcome;
    if (r.outcome != SignInResult::Outcome::SignedIn) {
        done.reason = r.reason;
        return done;
    }
    const std::string signedIn = "Signed in with " + client->provider.name;
    say(signedIn + ".");
    done.inKeyring = keepSignIn(
        m, a, r.refreshToken,
        [&](std::function<void(const SecretText&)> changed) {
            auto tokens = std::make_shared<AccessTokens>(*client, SecretText(), std::move(changed));
            tokens->signedIn(r.refreshToken, std::move(r.accessToken), r.expiresIn);
            return tokens;
        },
        [say, signedIn](const KeyringAnswer& k) {
            if (k.outcome != KeyringAnswer::Outcome::Done) {
                say(signedIn + " for this run only: " + keyringTrouble(k) + ".");
            }
        });
    if (!done.inKeyring) {
        say(signedIn + (m.keyring ? " for this run only (keyring off)."
                                  : " for this run only (no keyring)."));
    }
    m.signedIn(std::string(trimSpacesTabsCrLf(a.server)), std::string(trimSpacesTabsCrLf(a.login)));
    return done;
}

SignInResult SIGNIN(QWidget* parent, const OAuthClient& client, const std::string& loginHint,
                    const BrowserOpener& openBrowser, int timeoutMs) {
    SignInResult result;
    SignIn signIn(client, loginHint);
    std::string why;
    if (!signIn.start(&why)) {
        result.reason = why;
        return result;
    }
    const QString provider = QString::fromStdString(client.provider.name);
    QDialog window(parent);
    window.setObjectName(QStringLiteral("Form_SignIn"));
    window.setWindowTitle(QStringLiteral("Sign in to ") + provider);
    auto* layout = new QVBoxLayout(&window);
    auto* text = new QLabel(
        QStringLiteral("Sign in to %1 in your browser. This window closes by itself once you "
                       "are done there.")
            .arg(provider),
        &window);
    text->setObjectName(QStringLiteral("Label_1"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    layout->addWidget(text);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), &window);
    cancel->setObjectName(QStringLiteral("Button_1"));
    layout->addWidget(cancel, 0, Qt::AlignRight);
    QObject::connect(cancel, &QPushButton::clicked, &window, &QDialog::reject);
    window.resize(360, window.sizeHint().height());
    holdSignInWindow(&window);

    if (!openBrowser(QUrl(QString::fromStdString(signIn.pageUrl()), QUrl::StrictMode))) {
        result.reason = "no browser could be opened";
        return result;
    }
    // Called by name, so that nothing of ours crosses to the GUI thread; the window outlives
    // the thread, and a call still queued when it goes is dropped with it.
    std::thread waiting([&] {
        result = signIn.finish(timeoutMs);
        QMetaObject::invokeMethod(&window, "accept", Qt::QueuedConnection);
    });
    const bool cancelled = window.exec() != QDialog::Accepted;
    if (cancelled) {
        signIn.abandon();  // Cancel or the close box: the thread ends within a moment
    }
    waiting.join();
    if (cancelled && result.outcome == SignInResult::Outcome::SignedIn) {
        // Done in the very moment the user said no: the no counts.
        result = SignInResult();
        result.outcome = SignInResult::Outcome::Abandoned;
        result.reason = "sign-in abandoned";
    }
    return result;
}

}  // namespace tallyhawk
