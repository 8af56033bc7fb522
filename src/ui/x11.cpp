#include "ui/x11.h"

#include <QApplication>
#include <QEvent>
#include <QHelpEvent>
#include <QToolTip>
#include <QWidget>
#include <utility>

#ifdef TALLYHAWK_HAVE_XCB
#include <xcb/xcb.h>
#include <QGuiApplication>
#include <cstdlib>
#endif

namespace tallyhawk::x11 {

namespace {

// Whether o is the window that the toolkit makes for the tray icon on X11.
bool isTrayIconWindow(const QObject* o) {
    return o && o->isWidgetType() &&
           qstrcmp(o->metaObject()->className(), "QSystemTrayIconSys") == 0;
}

#ifdef TALLYHAWK_HAVE_XCB
// A button press, as a core event or as an input-extension (XI2) device event, which is what
// the toolkit asks the server for when it can.
bool pressOf(const xcb_generic_event_t* event, quint32& window, quint32& button) {
    const int kind = event->response_type & 0x7f;
    if (kind == XCB_BUTTON_PRESS) {
        const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
        window = press->event;
        button = press->detail;
        return true;
    }
    if (kind == XCB_GE_GENERIC) {
        // XI2 device event: event type at byte 8, button at 16, event window at 24.
        struct DeviceEvent {
            quint8 responseType, extension;
            quint16 sequence;
            quint32 length;
            quint16 eventType, deviceId;
            quint32 time, detail, root, event, child;
        };
        const auto* dev = reinterpret_cast<const DeviceEvent*>(event);
        constexpr quint16 kXiButtonPress = 4;
        if (dev->eventType == kXiButtonPress) {
            window = dev->event;
            button = dev->detail;
            return true;
        }
    }
    return false;
}

bool isTrayIconWindowId(quint32 id) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->internalWinId() == id && isTrayIconWindow(w)) {
            return true;
        }
    }
    return false;
}
#endif

}  // namespace

ModalTrayPresses::ModalTrayPresses(QObject* context, std::function<void()> leftPress,
                                   std::function<void()> rightPress)
    : context_(context), leftPress_(std::move(leftPress)), rightPress_(std::move(rightPress)) {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
}

ModalTrayPresses::~ModalTrayPresses() {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool ModalTrayPresses::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
#ifdef TALLYHAWK_HAVE_XCB
    if (type != "xcb_generic_event_t" || !QApplication::activeModalWidget()) {
        return false;
    }
    quint32 window = 0;
    quint32 button = 0;
    if (!pressOf(static_cast<const xcb_generic_event_t*>(message), window, button) ||
        !isTrayIconWindowId(window)) {
        return false;
    }
    // Queued: the action may run a whole pass, which does not belong inside event reading.
    if (button == 1) {
        QMetaObject::invokeMethod(context_, leftPress_, Qt::QueuedConnection);
    } else if (button == 3) {
        QMetaObject::invokeMethod(context_, rightPress_, Qt::QueuedConnection);
    }
    return true;
#else
    (void)type;
    (void)message;
    return false;
#endif
}

TrayToolTipAsWritten::TrayToolTipAsWritten(std::function<QString()> handed,
                                           std::function<QString()> asWritten, QObject* parent)
    : QObject(parent), handed_(std::move(handed)), asWritten_(std::move(asWritten)) {
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->installEventFilter(this);
    }
}

bool TrayToolTipAsWritten::eventFilter(QObject* watched, QEvent* e) {
    if (e->type() == QEvent::ToolTip && isTrayIconWindow(watched)) {
        auto* w = static_cast<QWidget*>(watched);
        if (w->toolTip() == handed_()) {
            QToolTip::showText(static_cast<QHelpEvent*>(e)->globalPos(), asWritten_(), w);
            return true;
        }
    }
    return QObject::eventFilter(watched, e);
}

void onlyMovable(QWidget* w) {
#ifdef TALLYHAWK_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) {
        return;
    }
    xcb_connection_t* c = x11->connection();
    static const char kName[] = "_MOTIF_WM_HINTS";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(kName) - 1, kName), nullptr);
    if (!atom) {
        return;
    }
    enum : uint32_t {
        kFunctions = 1,
        kDecorations = 2,
        kFuncMove = 4,
        kDecorBorder = 2,
        kDecorTitle = 8
    };
    const uint32_t hints[5] = {kFunctions | kDecorations, kFuncMove, kDecorBorder | kDecorTitle, 0,
                               0};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(w->winId()), atom->atom,
                        atom->atom, 32, 5, hints);
    xcb_flush(c);
    std::free(atom);
#else
    (void)w;
#endif
}

void noWindowIconOnTray() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (isTrayIconWindow(w)) {
            // As if it had an icon of its own: a change of the application's passes it by.
            w->setAttribute(Qt::WA_SetWindowIcon);
        }
    }
}

void flush() {
#ifdef TALLYHAWK_HAVE_XCB
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && x11->connection()) {
        xcb_flush(x11->connection());
    }
#endif
}

}  // namespace tallyhawk::x11
