/*
 * Shows popups through the desktop's notification service on D-Bus, and hands the text to a
 * fallback when the service gives no answer. News has a single slot: the newest unsent text waits
 * while a call is under way, and the popup on screen is replaced by its id. Sign-in popups are
 * kept per account in a map, each entry with its own id and sending state. Both kinds pass through
 * the connection check, the capability query and callService. Answers arrive later from the event
 * loop, so handlers look at the shared state again, because a withdrawal or a newer request may
 * have come in between.
 */
#include "ui/notifier.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QImage>
#include <QPixmap>
#include <QVariantMap>
#include <vector>

#include "ui/artwork.h"

namespace tallyhawk {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The limit in milliseconds for an asynchronous call; when it passes, the reply is an error and
// callService runs its failure branch.
constexpr int kCallTimeoutMs = 5000;
constexpr int kImageSize = 64;

// The "image-data" hint: raw RGBA rows, (iiibiiay).
struct RawImage {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    // Alpha, sample size and channel count describe QImage::Format_RGBA8888, so they must change
    // together with the conversion in newMailImage.
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;
};

// The order of the fields is the wire format: three ints, a bool, two ints and the bytes.
// Reordering them changes the signature the service sees.
QDBusArgument& operator<<(QDBusArgument& arg, const RawImage& img) {
    arg.beginStructure();
    arg << img.width << img.height << img.rowStride << img.hasAlpha << img.bitsPerSample
        << img.channels << img.data;
    arg.endStructure();
    return arg;
}

// Must read the fields in the order they are written above. Registering the type with QtDBus takes
// both operators, although this code just sends images.
const QDBusArgument& operator>>(const QDBusArgument& arg, RawImage& img) {
    arg.beginStructure();
    arg >> img.width >> img.height >> img.rowStride >> img.hasAlpha >> img.bitsPerSample >>
        img.channels >> img.data;
    arg.endStructure();
    return arg;
}

}  // namespace
}  // namespace tallyhawk

// The macro has to stand at global scope and before the first use of RawImage in a QVariant, which
// is why the namespaces close here and open again below.
Q_DECLARE_METATYPE(tallyhawk::RawImage)

namespace tallyhawk {
namespace {

// The tray's new-mail image, drawn once.
const RawImage& newMailImage() {
    // The result of the first call is kept for the rest of the run, an empty image after a failed
    // load included.
    static const RawImage image = [] {
        RawImage raw;
        const QImage img = loadPicture(QStringLiteral("ICON_2"), QSize(kImageSize, kImageSize))
                               .toImage()
                               .convertToFormat(QImage::Format_RGBA8888);
        // The empty data tells sendNotify to leave the image hint out.
        if (img.isNull()) {
            return raw;
        }
        raw.width = img.width();
        raw.height = img.height();
        // The stride is in bytes: a picture 64 pixels wide has rows of 64 * 4 = 256 bytes, and 64
        // such rows make 16384 bytes of data.
        raw.rowStride = static_cast<int>(img.bytesPerLine());
        // This constructor copies the pixels, so they outlive the local image.
        raw.data = QByteArray(reinterpret_cast<const char*>(img.constBits()),
                              static_cast<qsizetype>(img.sizeInBytes()));
        return raw;
    }();
    return image;
}

}  // namespace

DesktopNotifier::DesktopNotifier(Fallback fallback, std::function<QDBusConnection()> bus,
                                 QObject* parent)
    : QObject(parent), fallback_(std::move(fallback)), busFactory_(std::move(bus)) {
    if (!busFactory_) {
        busFactory_ = [] { return QDBusConnection::sessionBus(); };
    }
    // Without this registration QtDBus could not marshal the RawImage inside the hints map.
    qDBusRegisterMetaType<RawImage>();
}

QString DesktopNotifier::title() {
    return QStringLiteral("New mail");
}

void DesktopNotifier::setMailFinder(MailFinder finder) {
    findMail_ = std::move(finder);
}

// A newer text overwrites one still waiting. If A is on its way when B and then C arrive, B is
// dropped and C is sent after A's answer. A new report also cancels a withdrawal that was pending
// for the popup under way.
void DesktopNotifier::show(const QString& text) {
    withdrawn_ = false;
    waiting_ = text;
    if (!busy_) {
        sendNext();
    }
}

bool DesktopNotifier::connected() {
    if (!bus_) {
        // The factory runs once, and the signals are connected in the same branch, so later popups
        // do not subscribe again and a click is delivered once.
        bus_ = busFactory_();
        if (bus_->isConnected()) {
            // Clicks and closings of every popup on the bus; ours are told by their id.
            bus_->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                          SLOT(actionInvoked(uint, QString)));
            bus_->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                          SLOT(notificationClosed(uint, uint)));
        }
    }
    return bus_->isConnected();
}

// Needs bus_ set, so connected() comes first. With the capabilities cached, the callback runs
// before this returns; otherwise it runs from the event loop. Callers therefore set their busy or
// sending flag beforehand.
void DesktopNotifier::withCapabilities(const std::function<void()>& then,
                                       const std::function<void()>& failure) {
    if (capabilities_) {
        then();
        return;
    }
    // Whether "&" and "<" in an account name must be written as markup, and whether a popup
    // may carry buttons.
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                            QStringLiteral("GetCapabilities"));
    callService(
        ask,
        [this, then](const QVariant& capabilities) {
            capabilities_ = capabilities.toStringList();
            then();
        },
        failure);
}

bool DesktopNotifier::markup() const {
    return capabilities_ && capabilities_->contains(QStringLiteral("body-markup"));
}

void DesktopNotifier::sendNext() {
    if (!waiting_) {
        return;
    }
    const QString text = *waiting_;
    // Emptied before anything can fail: failed() skips the fallback while a text is waiting, and
    // it calls sendNext again, which ends at once because nothing waits.
    waiting_.reset();
    if (!connected()) {
        failed(text);
        return;
    }
    // Stays set through the capability query, the mail finder and the Notify call, until the
    // answer or failed() clears it. Reports that come meanwhile just wait.
    busy_ = true;
    withCapabilities(
        [this, text] {
            if (!findMail_) {
                sendNotify(text, false);
                return;
            }
            // The finder may answer later, but it has to call back, or busy_ stays set and the
            // following reports are held.
            findMail_([this, text](bool mail) { sendNotify(text, mail); });
        },
        [this, text] { failed(text); });
}

void DesktopNotifier::sendNotify(const QString& text, bool mail) {
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tallyhawk"));
    hints.insert(QStringLiteral("category"), QStringLiteral("email.arrived"));
    if (!newMailImage().data.isEmpty()) {
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(newMailImage()));
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // A non-zero id_ makes the service replace that popup, and 0 opens a new one. The text is
    // escaped just for a service that reads markup, since another would show the escapes
    // literally. The closing -1 leaves the time on screen to the service.
    call << QStringLiteral("Tallyhawk") << id_ << QString() << title()
         << (markup() ? text.toHtmlEscaped() : text)
         << QStringList{QStringLiteral("default"),
                        mail ? QStringLiteral("Open mail program") : QStringLiteral("Mark as seen")}
         << hints << -1;
    // Kept so that withdrawNow can wait for this very call and learn the popup's id.
    notifying_ = callService(
        call,
        [this, mail](const QVariant& id) {
            notifying_.reset();
            id_ = id.toUInt();
            // Set with the answer and not at sending, so a click on the older popup in the
            // meantime still reports that popup's own action.
            mail_ = mail;
            // Cleared before withdraw(), which would otherwise merely mark the popup again instead
            // of closing it.
            busy_ = false;
            if (withdrawn_ && !waiting_) {
                withdraw();  // seen while it was on its way
            }
            sendNext();
        },
        [this, text] { failed(text); });
}

QString DesktopNotifier::signInTitle() {
    return QStringLiteral("Sign-in needed");
}

// Creates the account's entry or reuses it. While a call for it is under way, only the entry is
// updated, which also cancels a pending withdrawal.
void DesktopNotifier::showSignInNeeded(int n, const QString& account) {
    SignInPopup& popup = signIns_[n];
    popup.text = account + QStringLiteral(": sign-in needed");
    popup.withdrawn = false;
    if (!popup.sending) {
        sendSignIn(n);
    }
}

void DesktopNotifier::sendSignIn(int n) {
    if (!connected()) {
        signInFailed(n);
        return;
    }
    signIns_[n].sending = true;
    withCapabilities(
        [this, n] {
            // Looked up by number again, since the entry may have been erased during the wait; a
            // reference captured earlier could dangle.
            const auto it = signIns_.find(n);
            if (it == signIns_.end()) {
                return;
            }
            SignInPopup& popup = it->second;
            if (popup.withdrawn) {
                signIns_.erase(it);  // gone before it was shown
                return;
            }
            QStringList actions;
            if (capabilities_->contains(QStringLiteral("actions"))) {
                // A click on the popup, and a button where the service shows one.
                const QString caption = QStringLiteral("Sign in\u2026");
                // Keys and captions alternate, so this offers two actions under one caption;
                // actionInvoked treats both alike for a sign-in popup.
                actions = {QStringLiteral("default"), caption, QStringLiteral("sign-in"), caption};
            }
            QVariantMap hints;
            hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("tallyhawk"));
            hints.insert(QStringLiteral("category"), QStringLiteral("email"));
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                               QStringLiteral("Notify"));
            call << QStringLiteral("Tallyhawk") << popup.id << QString() << signInTitle()
                 << (markup() ? popup.text.toHtmlEscaped() : popup.text) << actions << hints << -1;
            callService(
                call,
                [this, n](const QVariant& id) {
                    const auto shown = signIns_.find(n);
                    // The entry went away while the popup was being sent, so nothing else here
                    // knows its id; it is closed by the id just received.
                    if (shown == signIns_.end()) {
                        close(id.toUInt());
                        return;
                    }
                    // Has to be false before withdrawSignInNeeded runs, which would otherwise only
                    // set the withdrawn mark again.
                    shown->second.sending = false;
                    shown->second.id = id.toUInt();
                    if (shown->second.withdrawn) {
                        withdrawSignInNeeded(n);  // withdrawn while it was on its way
                    }
                },
                [this, n] { signInFailed(n); });
        },
        [this, n] { signInFailed(n); });
}

void DesktopNotifier::signInFailed(int n) {
    capabilities_.reset();  // asked afresh next time
    const auto it = signIns_.find(n);
    if (it == signIns_.end()) {
        return;
    }
    // A copy, because the text is still needed for the fallback after the entry is erased.
    const SignInPopup popup = it->second;
    signIns_.erase(it);
    if (!popup.withdrawn && fallback_) {
        fallback_(signInTitle(), popup.text);
    }
}

void DesktopNotifier::withdrawSignInNeeded(int n) {
    const auto it = signIns_.find(n);
    if (it == signIns_.end()) {
        return;
    }
    // The entry stays in the map until the answer brings the id; the answer's handler then calls
    // this method again.
    if (it->second.sending) {
        it->second.withdrawn = true;  // its id is not known yet
        return;
    }
    const uint id = it->second.id;
    signIns_.erase(it);
    if (id != 0) {
        close(id);
    }
}

void DesktopNotifier::withdrawAllSignInNeeded() {
    // The numbers are collected first because withdrawSignInNeeded can erase entries, which would
    // invalidate an iterator running over the map.
    std::vector<int> all;
    for (const auto& [n, popup] : signIns_) {
        all.push_back(n);
    }
    for (const int n : all) {
        withdrawSignInNeeded(n);
    }
}

// Sends the request and ignores the answer. Without a connection it does nothing and does not open
// one.
void DesktopNotifier::close(uint id) {
    if (!bus_ || !bus_->isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    bus_->asyncCall(call, kCallTimeoutMs);
}

void DesktopNotifier::withdraw() {
    waiting_.reset();
    if (busy_) {
        withdrawn_ = true;  // its id is not known yet
        return;
    }
    withdrawn_ = false;
    if (id_ != 0) {
        // Zeroing id_ makes the next report open a new popup instead of naming the closed one.
        close(std::exchange(id_, 0));
    }
}

void DesktopNotifier::withdrawNow() {
    waiting_.reset();
    if (notifying_) {
        // A popup on its way: its id comes with the answer (the call's own time limit bounds
        // the wait).
        notifying_->waitForFinished();
        // The id is read from the reply directly, because the watcher's handler runs from the
        // event loop, which is not turning here.
        const QDBusMessage reply = notifying_->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            id_ = reply.arguments().constFirst().toUInt();
        }
        notifying_.reset();
    }
    if (!bus_ || !bus_->isConnected()) {
        return;
    }
    std::vector<uint> ids;
    if (id_ != 0) {
        ids.push_back(std::exchange(id_, 0));
    }
    for (const auto& [n, popup] : signIns_) {
        if (popup.id != 0) {
            ids.push_back(popup.id);
        }
    }
    signIns_.clear();
    for (const uint id : ids) {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                           QStringLiteral("CloseNotification"));
        call << id;
        // Blocks so that the service has the request before the program ends. The limit of 1000 ms
        // applies to each popup's call in turn.
        bus_->call(call, QDBus::Block, 1000);
    }
}

// Needs bus_ set. One of the two callbacks runs, later, from the event loop. The watcher is a
// child of this object and the connection is bound to it, so destroying the notifier drops the
// pending callbacks.
QDBusPendingCall DesktopNotifier::callService(const QDBusMessage& call,
                                              const std::function<void(const QVariant&)>& answered,
                                              const std::function<void()>& failure) {
    const QDBusPendingCall pending = bus_->asyncCall(call, kCallTimeoutMs);
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, answered, failure] {
        // Deleted later, since the watcher is still emitting the signal that runs this.
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // No answer in time, an error or no service: the popup goes to the fallback.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            failure();
            return;
        }
        answered(reply.arguments().constFirst());
    });
    return pending;
}

void DesktopNotifier::failed(const QString& text) {
    // The service may come or go between reports: it is asked afresh next time.
    capabilities_.reset();
    notifying_.reset();
    // The next popup opens as a new one and does not refer to an id from before the failure.
    id_ = 0;
    busy_ = false;
    if (!waiting_ && fallback_) {  // a newer report goes to the service first
        fallback_(title(), text);
    }
    // If A fails while B waits, A is dropped and B is sent now; should B fail too with nothing
    // behind it, B goes to the fallback.
    sendNext();
}

void DesktopNotifier::actionInvoked(uint id, const QString& action) {
    // Zero stands for no popup in id_ and in the sign-in entries, so it must not be compared with
    // them.
    if (id == 0) {
        return;
    }
    if (id == id_ && action == QLatin1String("default")) {
        emit newsSeen(mail_);
        return;
    }
    if (action != QLatin1String("default") && action != QLatin1String("sign-in")) {
        return;
    }
    for (const auto& [n, popup] : signIns_) {
        if (popup.id == id) {
            // Copied because a receiver may withdraw the popup and erase this entry; for the same
            // reason the loop is left right after the signal.
            const int account = n;
            emit signInAsked(account);
            return;
        }
    }
}

void DesktopNotifier::notificationClosed(uint id, uint) {
    if (id == 0) {
        return;
    }
    if (id == id_) {
        id_ = 0;  // gone from the screen: the next report opens a new popup
        return;
    }
    // The reason for the closing is not looked at: expired, dismissed or closed by request, the
    // account's entry goes, and a later showSignInNeeded starts a new one.
    std::erase_if(signIns_, [id](const auto& entry) { return entry.second.id == id; });
}

}  // namespace tallyhawk
