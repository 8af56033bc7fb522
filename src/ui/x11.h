// What the tray program does on X11 alone: the toolkit's own tray icon window, presses on it
// while a modal window is open, its tooltip, and the window manager's hints for a window
// without buttons. Without X11 at run time, or in a build without XCB, each does nothing.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QString>
#include <functional>

class QWidget;

namespace tallyhawk::x11 {

// The X11 tray icon is a window of our own, so an open modal window (the prompt, the settings
// dialog, the About box) blocks its clicks. The tray must keep working there: presses on it
// are taken before the blocking and run as leftPress and rightPress, queued on context.
// Watches the application's native events from construction to destruction.
class ModalTrayPresses : public QAbstractNativeEventFilter {
  public:
    ModalTrayPresses(QObject* context, std::function<void()> leftPress,
                     std::function<void()> rightPress);
    ~ModalTrayPresses() override;
    ModalTrayPresses(const ModalTrayPresses&) = delete;
    ModalTrayPresses& operator=(const ModalTrayPresses&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    QObject* context_;
    std::function<void()> leftPress_;
    std::function<void()> rightPress_;
};

// The X11 tray icon window shows the tooltip as it got it, and would show the escaped text the
// tray is handed as it stands. A tooltip event there while its tooltip is handed() shows
// asWritten() instead. Watches the application's events while it lives.
class TrayToolTipAsWritten : public QObject {
  public:
    TrayToolTipAsWritten(std::function<QString()> handed, std::function<QString()> asWritten,
                         QObject* parent = nullptr);

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

  private:
    std::function<QString()> handed_;
    std::function<QString()> asWritten_;
};

// Asks an X11 window manager for a caption without any buttons on w, which has its native
// window: the toolkit's flags remove the system menu, but leave the window manager free to
// offer close, minimise and maximise.
void onlyMovable(QWidget* w);

// Sends what the toolkit has queued for the X server now (the tray icon's request to dock, say),
// without handling any event.
void flush();

// Keeps the application's window icon off the tray icon's own window, which the tray shows as
// it is drawn: the window icon is every size of the picture, which the start need not draw and
// send for a window nobody looks at as a window.
void noWindowIconOnTray();

}  // namespace tallyhawk::x11
