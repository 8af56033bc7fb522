#include "ui/notifier.h"

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QImage>
#include <QPixmap>
#include <QVariantMap>

#include "ui/artwork.h"

namespace tallyhawk {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;
constexpr int kImageSize = 64;

// The "image-data" hint: raw RGBA rows, (iiibiiay).
struct RawImage {
    int width = 0;
    int height = 0;
    int rowStride = 0;
    bool hasAlpha = true;
    int bitsPerSample = 8;
    int channels = 4;
    QByteArray data;
};

QDBusArgument& operator<<(QDBusArgument& arg, const RawImage& img) {
    arg.beginStructure();
    arg << img.width << img.height << img.rowStride << img.hasAlpha << img.bitsPerSample
        << img.channels << img.data;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, RawImage& img) {
    arg.beginStructure();
    arg >> img.width >> img.height >> img.rowStride >> img.hasAlpha >> img.bitsPerSample >>
        img.channels >> img.data;
    arg.endStructure();
    return arg;
}

}  // namespace
}  // namespace tallyhawk

Q_DECLARE_METATYPE(tallyhawk::RawImage)

namespace tallyhawk {
namespace {

// The tray's new-mail image, drawn once.
const RawImage& newMailImage() {
    static const RawImage image = [] {
        RawImage raw;
        const QImage img = loadPicture(QStringLiteral("ICON_2"), QSize(kImageSize, kImageSize))
                               .toImage()
                               .convertToFormat(QImage::Format_RGBA8888);
        if (img.isNull()) {
            return raw;
        }
        raw.width = img.width();
        raw.height = img.height();
        raw.rowStride = static_cast<int>(img.bytesPerLine());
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
    qDBusRegisterMetaType<RawImage>();
}

QString DesktopNotifier::title() {
    return QStringLiteral("New mail");
}

void DesktopNotifier::setMailFinder(MailFinder finder) {
    findMail_ = std::move(finder);
}

void DesktopNotifier::show(const QString& text) {
    withdrawn_ = false;
    waiting_ = text;
    if (!busy_) {
        sendNext();
    }
}

void DesktopNotifier::sendNext() {
    if (!waiting_) {
        return;
    }
    if (!bus_) {
        bus_ = busFactory_();
        if (bus_->isConnected()) {
            // Clicks and closings of every popup on the bus; ours are told by their id.
            bus_->connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                          SLOT(actionInvoked(uint, QString)));
            bus_->connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                          SLOT(notificationClosed(uint, uint)));
        }
    }
    const QString text = *waiting_;
    waiting_.reset();
    if (!bus_->isConnected()) {
        failed(text);
        return;
    }
    busy_ = true;
    const auto withMail = [this, text] {
        if (!findMail_) {
            sendNotify(text, false);
            return;
        }
        findMail_([this, text](bool mail) { sendNotify(text, mail); });
    };
    if (markup_) {
        withMail();
        return;
    }
    // Asked once per service: whether "&" and "<" in an account name must be written as markup.
    const QDBusMessage ask = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                            QStringLiteral("GetCapabilities"));
    callService(ask, text, [this, withMail](const QVariant& capabilities) {
        markup_ = capabilities.toStringList().contains(QStringLiteral("body-markup"));
        withMail();
    });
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
    call << QStringLiteral("Tallyhawk") << id_ << QString() << title()
         << (markup_.value_or(false) ? text.toHtmlEscaped() : text)
         << QStringList{QStringLiteral("default"),
                        mail ? QStringLiteral("Open mail program") : QStringLiteral("Mark as seen")}
         << hints << -1;
    notifying_ = callService(call, text, [this, mail](const QVariant& id) {
        notifying_.reset();
        id_ = id.toUInt();
        mail_ = mail;
        busy_ = false;
        if (withdrawn_ && !waiting_) {
            withdraw();  // seen while it was on its way
        }
        sendNext();
    });
}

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
        close(std::exchange(id_, 0));
    }
}

void DesktopNotifier::withdrawNow() {
    waiting_.reset();
    if (notifying_) {
        // A popup on its way: its id comes with the answer (the call's own time limit bounds
        // the wait).
        notifying_->waitForFinished();
        const QDBusMessage reply = notifying_->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            id_ = reply.arguments().constFirst().toUInt();
        }
        notifying_.reset();
    }
    if (id_ == 0 || !bus_ || !bus_->isConnected()) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << std::exchange(id_, 0);
    bus_->call(call, QDBus::Block, 1000);
}

QDBusPendingCall DesktopNotifier::callService(
    const QDBusMessage& call, const QString& text,
    const std::function<void(const QVariant&)>& answered) {
    const QDBusPendingCall pending = bus_->asyncCall(call, kCallTimeoutMs);
    auto* watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, text, watcher, answered] {
        watcher->deleteLater();
        const QDBusMessage reply = watcher->reply();
        // No answer in time, an error or no service: the report goes to the fallback.
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            failed(text);
            return;
        }
        answered(reply.arguments().constFirst());
    });
    return pending;
}

void DesktopNotifier::failed(const QString& text) {
    // The service may come or go between reports: it is asked afresh next time.
    markup_.reset();
    notifying_.reset();
    id_ = 0;
    busy_ = false;
    if (!waiting_ && fallback_) {  // a newer report goes to the service first
        fallback_(title(), text);
    }
    sendNext();
}

void DesktopNotifier::actionInvoked(uint id, const QString& action) {
    if (id != 0 && id == id_ && action == QLatin1String("default")) {
        emit newsSeen(mail_);
    }
}

void DesktopNotifier::notificationClosed(uint id, uint) {
    if (id != 0 && id == id_) {
        id_ = 0;  // gone from the screen: the next report opens a new popup
    }
}

}  // namespace tallyhawk
