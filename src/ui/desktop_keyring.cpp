#include "ui/desktop_keyring.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <cstdio>
#include <utility>

#include "ui/module.h"
#include "ui/toolkit.h"

namespace tallyhawk {

namespace {

// Never stored: read only to learn whether a keyring answers.
constexpr const char* kProbeKey = "keyring probe";

KeyringAnswer answerOf(const KeyringReply& reply) {
    KeyringAnswer a;
    a.outcome = reply.outcome;
    a.why = fromQt(reply.why);
    return a;
}

KeyringAnswer noKeyring(std::string why) {
    KeyringAnswer a;
    a.outcome = KeyringAnswer::Outcome::NoKeyring;
    a.why = std::move(why);
    return a;
}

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

KeyringJobsMaker DesktopKeyring::keyringModule(QByteArray* why) {
    struct Loaded {
        KeyringJobsMaker maker = nullptr;
        QByteArray why;
    };
    static const Loaded loaded = [] {
        Loaded l;
#ifdef TALLYHAWK_HAVE_KEYCHAIN
        l.maker = reinterpret_cast<KeyringJobsMaker>(
            moduleSymbol(kKeyringModule, kKeyringJobsMaker, &l.why));
        if (!l.maker) {
            l.why = "the keyring module is not loaded: " + l.why;
            std::fprintf(stderr, "Tallyhawk: no keyring (%s)\n", l.why.constData());
        }
#else
        l.why = "this build has no keyring support";
#endif
        return l;
    }();
    if (!loaded.maker && why) {
        *why = loaded.why;
    }
    return loaded.maker;
}

KeyringJobs* DesktopKeyring::jobs() {
    if (!jobs_) {
        if (const KeyringJobsMaker make = keyringModule(&noJobs_)) {
            jobs_.reset(make(QString::fromLatin1(kKeyringService)));
        }
    }
    return jobs_.get();
}

void DesktopKeyring::read(const std::string& key, Answered answered) {
    KeyringJobs* j = jobs();
    if (!j) {
        answerLater(std::move(answered), noKeyring(noJobs_.toStdString()));
        return;
    }
    j->read(toQt(key), [this, answered = std::move(answered)](const KeyringReply& r) {
        KeyringAnswer a = answerOf(r);
        if (a.outcome == KeyringAnswer::Outcome::Done) {
            a.password = fromQt(r.password);
            answered(a);
        } else if (a.outcome == KeyringAnswer::Outcome::NotFound) {
            lockedOrMissing(answered);
        } else {
            answered(a);
        }
    });
}

void DesktopKeyring::write(const std::string& key, const SecretText& password, Answered answered) {
    KeyringJobs* j = jobs();
    if (!j) {
        answerLater(std::move(answered), noKeyring(noJobs_.toStdString()));
        return;
    }
    // The bytes as the file would hold them.
    j->write(toQt(key), toQt(password.str()),
             [answered = std::move(answered)](const KeyringReply& r) { answered(answerOf(r)); });
}

void DesktopKeyring::remove(const std::string& key, Answered answered) {
    KeyringJobs* j = jobs();
    if (!j) {
        answerLater(std::move(answered), noKeyring(noJobs_.toStdString()));
        return;
    }
    j->remove(toQt(key),
              [answered = std::move(answered)](const KeyringReply& r) { answered(answerOf(r)); });
}

void DesktopKeyring::probe(Answered answered) {
    KeyringJobs* j = jobs();
    if (!j) {
        answerLater(std::move(answered), noKeyring(noJobs_.toStdString()));
        return;
    }
    j->read(QString::fromLatin1(kProbeKey), [answered = std::move(answered)](const KeyringReply& r) {
        KeyringAnswer a = answerOf(r);
        if (a.outcome == KeyringAnswer::Outcome::Done ||
            a.outcome == KeyringAnswer::Outcome::NotFound ||
            a.outcome == KeyringAnswer::Outcome::Locked) {
            answered({KeyringAnswer::Outcome::Done, {}, {}});  // it answers
            return;
        }
        a.outcome = KeyringAnswer::Outcome::NoKeyring;
        answered(a);
    });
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

}  // namespace tallyhawk
