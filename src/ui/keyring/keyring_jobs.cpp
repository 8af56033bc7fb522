// The keyring module: QtKeychain's jobs behind the program's KeyringJobs.
#include <QObject>
#include <qt6keychain/keychain.h>

#include "ui/keyring_module.h"

namespace tallyhawk {
namespace {

using Outcome = KeyringAnswer::Outcome;

KeyringReply replyOf(const QKeychain::Job& job) {
    KeyringReply r;
    r.why = job.errorString();
    switch (job.error()) {
        case QKeychain::NoError:
            r.outcome = Outcome::Done;
            r.why.clear();
            break;
        case QKeychain::EntryNotFound:
            r.outcome = Outcome::NotFound;
            break;
        case QKeychain::AccessDenied:
        case QKeychain::AccessDeniedByUser:
            r.outcome = Outcome::Locked;
            break;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            r.outcome = Outcome::NoKeyring;
            break;
        case QKeychain::CouldNotDeleteEntry:
        case QKeychain::OtherError:
            r.outcome = Outcome::Failed;
            break;
    }
    return r;
}

// The jobs are its children: deleting it ends them, and their answers with them.
class QtKeychainJobs final : public QObject, public KeyringJobs {
  public:
    explicit QtKeychainJobs(const QString& service) : service_(service) {}

    void read(const QString& key, Replied replied) override {
        auto* job = new QKeychain::ReadPasswordJob(service_, this);
        job->setKey(key);
        start(job, [replied = std::move(replied)](QKeychain::Job* j) {
            KeyringReply r = replyOf(*j);
            if (r.outcome == Outcome::Done) {
                r.password = static_cast<QKeychain::ReadPasswordJob*>(j)->textData();
            }
            replied(r);
        });
    }
    void write(const QString& key, const QString& password, Replied replied) override {
        auto* job = new QKeychain::WritePasswordJob(service_, this);
        job->setKey(key);
        job->setTextData(password);  // a text item, as other programs read it
        start(job, [replied = std::move(replied)](QKeychain::Job* j) { replied(replyOf(*j)); });
    }
    void remove(const QString& key, Replied replied) override {
        auto* job = new QKeychain::DeletePasswordJob(service_, this);
        job->setKey(key);
        start(job, [replied = std::move(replied)](QKeychain::Job* j) { replied(replyOf(*j)); });
    }

  private:
    template <typename Finished>
    void start(QKeychain::Job* job, Finished finished) {
        job->setAutoDelete(true);
        job->setInsecureFallback(false);
        connect(job, &QKeychain::Job::finished, this, std::move(finished));
        job->start();
    }

    QString service_;
};

}  // namespace
}  // namespace tallyhawk

extern "C" Q_DECL_EXPORT tallyhawk::KeyringJobs* tallyhawkKeyringJobs(const QString& service) {
    return new tallyhawk::QtKeychainJobs(service);
}
