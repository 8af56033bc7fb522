#include "ui/desktop_keyring.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <QTimer>
#include <utility>

#include "ui/toolkit.h"

#ifdef TALLYHAWK_HAVE_KEYCHAIN
#include <qt6keychain/keychain.h>
#endif

namespace tallyhawk {

namespace {

// Never stored: read only to learn whether a keyring answers.
constexpr const char* kProbeKey = "keyring probe";

#ifdef TALLYHAWK_HAVE_KEYCHAIN
using Outcome = KeyringAnswer::Outcome;

KeyringAnswer answerOf(const QKeychain::Job& job) {
    KeyringAnswer a;
    a.why = fromQt(job.errorString());
    switch (job.error()) {
        case QKeychain::NoError:
            a.outcome = Outcome::Done;
            a.why.clear();
            break;
        case QKeychain::EntryNotFound:
            a.outcome = Outcome::NotFound;
            break;
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            a.outcome = Outcome::Locked;
            break;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            a.outcome = Outcome::NoKeyring;
            break;
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::OtherError:
            a.outcome = Outcome::Failed;
            break;
    }
    return a;
}
#endif

}  // namespace

DesktopKeyring::DesktopKeyring(QObject* parent) : QObject(parent) {}

DesktopKeyring::~DesktopKeyring() = default;

bool DesktopKeyring::built() {
#ifdef TALLYHAWK_HAVE_KEYCHAIN
    return true;
#else
    return false;
#endif
}

void DesktopKeyring::answerLater(Answered answered, KeyringAnswer answer) {
    QMetaObject::invokeMethod(
        this, [answered = std::move(answered), answer = std::move(answer)] { answered(answer); },
        Qt::QueuedConnection);
}

#ifdef TALLYHAWK_HAVE_KEYCHAIN

void DesktopKeyring::read(const std::string& key, Answered answered) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeyringService), this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(toQt(key));
    connect(job, &QKeychain::Job::finished, this,
            [this, answered = std::move(answered)](QKeychain::Job* j) {
                KeyringAnswer a = answerOf(*j);
                if (a.outcome == KeyringAnswer::Outcome::Done) {
                    a.password = fromQt(static_cast<QKeychain::ReadPasswordJob*>(j)->textData());
                    answered(a);
                } else if (a.outcome == KeyringAnswer::Outcome::NotFound) {
                    lockedOrMissing(answered);
                } else {
                    answered(a);
                }
            });
    job->start();
}

void DesktopKeyring::write(const std::string& key, const SecretText& password, Answered answered) {
    auto* job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeyringService), this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(toQt(key));
    // The bytes as the file would hold them; a text item, as other programs read it.
    job->setTextData(toQt(password.str()));
    connect(job, &QKeychain::Job::finished, this,
            [answered = std::move(answered)](QKeychain::Job* j) { answered(answerOf(*j)); });
    job->start();
}

void DesktopKeyring::remove(const std::string& key, Answered answered) {
    auto* job = new QKeychain::DeletePasswordJob(QString::fromLatin1(kKeyringService), this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(toQt(key));
    connect(job, &QKeychain::Job::finished, this,
            [answered = std::move(answered)](QKeychain::Job* j) { answered(answerOf(*j)); });
    job->start();
}

void DesktopKeyring::probe(Answered answered) {
    auto* job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeyringService), this);
    job->setAutoDelete(true);
    job->setInsecureFallback(false);
    job->setKey(QString::fromLatin1(kProbeKey));
    connect(job, &QKeychain::Job::finished, this,
            [answered = std::move(answered)](QKeychain::Job* j) {
                KeyringAnswer a = answerOf(*j);
                if (a.outcome == KeyringAnswer::Outcome::Done ||
                    a.outcome == KeyringAnswer::Outcome::NotFound ||
                    a.outcome == KeyringAnswer::Outcome::Locked) {
                    answered({KeyringAnswer::Outcome::Done, {}, {}});  // it answers
                    return;
                }
                a.outcome = KeyringAnswer::Outcome::NoKeyring;
                answered(a);
            });
    job->start();
}

// The Secret Service finds no item in a locked collection it could not unlock: whether the
// default collection is locked tells the two apart. Another keyring says not found.
void DesktopKeyring::lockedOrMissing(Answered answered) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.secrets"),
        QStringLiteral("/org/freedesktop/secrets/aliases/default"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [answered = std::move(answered)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusVariant> reply = *w;
                KeyringAnswer a;
                a.outcome = !reply.isError() && reply.value().variant().toBool()
                                ? KeyringAnswer::Outcome::Locked
                                : KeyringAnswer::Outcome::NotFound;
                answered(a);
            });
}

#else

namespace {
KeyringAnswer noKeyring() {
    KeyringAnswer a;
    a.outcome = KeyringAnswer::Outcome::NoKeyring;
    a.why = "this build has no keyring support";
    return a;
}
}  // namespace

void DesktopKeyring::read(const std::string&, Answered answered) {
    answerLater(std::move(answered), noKeyring());
}
void DesktopKeyring::write(const std::string&, const SecretText&, Answered answered) {
    answerLater(std::move(answered), noKeyring());
}
void DesktopKeyring::remove(const std::string&, Answered answered) {
    answerLater(std::move(answered), noKeyring());
}
void DesktopKeyring::probe(Answered answered) {
    answerLater(std::move(answered), noKeyring());
}
void DesktopKeyring::lockedOrMissing(Answered answered) {
    answerLater(std::move(answered), noKeyring());
}

#endif

}  // namespace tallyhawk
