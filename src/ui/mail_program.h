// The user's mail program, for the new-mail popup to open: the command in "Options"/"MailClient"
// when one is set, else the application the desktop opens mailto: links with, started without a
// message. Nothing here waits: the look-up runs as a process of its own. The command is read as
// a shell reads it (on Windows as the system splits a command line).
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>

class QProcess;

namespace tallyhawk {

class MailProgram : public QObject {
    Q_OBJECT
  public:
    // command gives the "MailClient" text as it is now (blank: none set).
    explicit MailProgram(std::function<QString()> command, QObject* parent = nullptr);
    ~MailProgram() override;

    // Finds out what would start; found(whether there is anything) follows on this thread,
    // at once for a set command, after the desktop's answer otherwise. A newer find replaces
    // the one still looking.
    void find(std::function<void(bool)> found);
    // Starts what the last find found, detached from this program. False when there was nothing
    // or it could not be started.
    bool start() const;

    const QStringList& commandLine() const { return argv_; }

  private:
    void answered(QProcess* look, bool ok);

    std::function<QString()> command_;
    std::function<void(bool)> found_;
    QProcess* looking_ = nullptr;
    QStringList argv_;
};

// The program and arguments a desktop entry's "Exec" value starts when it is given no file or
// URL: quoting undone, field codes taken out (%i and %c given the entry's icon and name, %k its
// file). Empty when the value is not a command line.
QStringList desktopExec(const QString& exec, const QString& name, const QString& icon,
                        const QString& file);

// The "Exec" of the desktop entry with that id ("mail.desktop") among the desktop's
// applications, ready to start; empty when there is no such entry or it cannot start.
QStringList desktopEntryCommand(const QString& id);

}  // namespace tallyhawk
