#include "ui/sign_in_window.h"

#include <QDesktopServices>
#include <QDialog>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

namespace tallyhawk {

BrowserOpener systemBrowser() {
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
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

    if (!openBrowser(QUrl(QString::fromStdString(signIn.pageUrl()), QUrl::StrictMode))) {
        result.reason = "no browser could be opened";
        return result;
    }
    QPointer<QDialog> done(&window);
    std::thread waiting([&] {
        result = signIn.finish(timeoutMs);
        QMetaObject::invokeMethod(
            &window, [done] { if (done) done->accept(); }, Qt::QueuedConnection);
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
