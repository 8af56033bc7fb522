// The tray icon of the hidden main window: remembers its image name and tooltip.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <string>

#include "check/check.h"

class QSystemTrayIcon;

namespace tallyhawk {

// Resource of that name (":/ICON_1" and so on), else an icon file of that name, else a null icon.
QIcon LOADTRAYICON(const QString& name);
// Same chain, for the About box at the default icon size.
QIcon LOADMAINICON(const QString& name);

// What the Windows notification area shows of a tooltip: at most 127 characters, never half a
// character, a cut text ending in an ellipsis.
QString cutTooltip127(const QString& text);

class NotifyIcon : public QObject, public TrayView {
    Q_OBJECT
  public:
    explicit NotifyIcon(QObject* parent = nullptr);
    ~NotifyIcon() override;

    // Each changes its own part at once; the tray keeps the other.
    void setNotifyIcon(const std::string& name) override;
    void setNotifyTooltip(const std::string& text) override;
    // Handed on as newMailReported and accountStateChanged.
    void reportNewMail(const std::string& text) override;
    void setAccountState(int n, const std::string& state) override;

    const std::string& iconName() const;
    const std::string& tooltip() const;
    // The tooltip as handed to the tray: on Windows cut to 127 characters, elsewhere whole.
    QString shownTooltip() const;

    void show();
    void hide();
    QSystemTrayIcon* systemTrayIcon() const;

  signals:
    // Delivered from the event loop, never from inside the tray's own notification: a press
    // that reaches the icon as a D-Bus call is answered at once, not after the pass it starts.
    void leftPressed();
    void rightPressed();
    void newMailReported(const QString& text);
    void accountStateChanged(int n, const QString& state);

  private:
    struct Impl;
    Impl* d;
};

}  // namespace tallyhawk
