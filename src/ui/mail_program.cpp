#include "ui/mail_program.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

namespace tallyhawk {

namespace {

constexpr int kLookMs = 5000;

// The string escapes of a desktop entry's value: \s \n \t \r and \\.
QString unescapeValue(const QString& value) {
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        const QChar e = value.at(++i);
        if (e == QLatin1Char('s')) {
            out += QLatin1Char(' ');
        } else if (e == QLatin1Char('n')) {
            out += QLatin1Char('\n');
        } else if (e == QLatin1Char('t')) {
            out += QLatin1Char('\t');
        } else if (e == QLatin1Char('r')) {
            out += QLatin1Char('\r');
        } else {
            out += e;  // "\\", and any other keeps its character
        }
    }
    return out;
}

}  // namespace

QStringList desktopExec(const QString& exec, const QString& name, const QString& icon,
                        const QString& file) {
    QStringList argv;
    QString arg;
    bool inArg = false;
    bool quoted = false;
    const QString text = unescapeValue(exec);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < text.size()) {
                arg += text.at(++i);
            } else if (c == QLatin1Char('%') && i + 1 < text.size() &&
                       text.at(i + 1) == QLatin1Char('%')) {
                arg += text.at(++i);
            } else {
                arg += c;
            }
            continue;
        }
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inArg) {
                argv.append(arg);
                arg.clear();
                inArg = false;
            }
            continue;
        }
        inArg = true;
        if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char('%') && i + 1 < text.size()) {
            const QChar code = text.at(++i);
            if (code == QLatin1Char('%')) {
                arg += QLatin1Char('%');
            } else if (code == QLatin1Char('c')) {
                arg += name;
            } else if (code == QLatin1Char('k')) {
                arg += file;
            } else if (code == QLatin1Char('i')) {
                if (!icon.isEmpty() && arg.isEmpty()) {
                    argv << QStringLiteral("--icon") << icon;
                }
                inArg = !arg.isEmpty();
            } else {
                // %f %u %F %U and the deprecated ones: no file or URL is given.
                inArg = !arg.isEmpty();
            }
        } else {
            arg += c;
        }
    }
    if (quoted) {
        return {};  // an unclosed quote: not a command line
    }
    if (inArg) {
        argv.append(arg);
    }
    return argv;
}

QStringList desktopEntryCommand(const QString& id) {
    if (id.isEmpty() || id.contains(QLatin1Char('/')) || !id.endsWith(QLatin1String(".desktop"))) {
        return {};
    }
    QString path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, id);
    if (path.isEmpty()) {
        // "vendor-mail.desktop" may live as vendor/mail.desktop.
        QString nested = id;
        for (int dash; path.isEmpty() && (dash = nested.indexOf(QLatin1Char('-'))) > 0;) {
            nested[dash] = QLatin1Char('/');
            path = QStandardPaths::locate(QStandardPaths::ApplicationsLocation, nested);
        }
    }
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString exec, name, icon;
    bool inEntry = false;
    bool hidden = false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (!inEntry || eq < 0) {
            continue;
        }
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (key == QLatin1String("Exec")) {
            exec = value;
        } else if (key == QLatin1String("Name")) {
            name = value;
        } else if (key == QLatin1String("Icon")) {
            icon = value;
        } else if (key == QLatin1String("Hidden")) {
            hidden = value == QLatin1String("true");
        }
    }
    if (hidden) {
        return {};
    }
    return desktopExec(exec, name, icon, path);
}

MailProgram::MailProgram(std::function<QString()> command, QObject* parent)
    : QObject(parent), command_(std::move(command)) {}

MailProgram::~MailProgram() {
    if (looking_) {
        looking_->disconnect(this);
        looking_->kill();
        looking_->waitForFinished(1000);
    }
}

void MailProgram::find(std::function<void(bool)> found) {
    found_ = std::move(found);
    const QString command = command_ ? command_().trimmed() : QString();
    if (!command.isEmpty()) {
#ifdef Q_OS_WIN
        argv_ = QProcess::splitCommand(command);
#else
        // A command line as the user would type it into a shell.
        argv_ = QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), command};
#endif
        auto done = std::exchange(found_, {});
        done(!argv_.isEmpty());
        return;
    }
    if (looking_) {
        return;  // the answer on its way goes to the newer caller
    }
    // The desktop's own answer to which application opens mailto: links.
    auto* look = new QProcess(this);
    looking_ = look;
    look->setStandardInputFile(QProcess::nullDevice());
    look->setStandardErrorFile(QProcess::nullDevice());
    connect(look, &QProcess::finished, this, [this, look](int code, QProcess::ExitStatus status) {
        answered(look, status == QProcess::NormalExit && code == 0);
    });
    connect(look, &QProcess::errorOccurred, this, [this, look](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            answered(look, false);
        }
    });
    QTimer::singleShot(kLookMs, look, [look] { look->kill(); });
    look->start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                             QStringLiteral("x-scheme-handler/mailto")});
}

void MailProgram::answered(QProcess* look, bool ok) {
    if (look != looking_) {
        return;
    }
    looking_ = nullptr;
    look->deleteLater();
    const QString id = ok ? QString::fromUtf8(look->readAllStandardOutput())
                                .trimmed()
                                .section(QLatin1Char('\n'), 0, 0)
                          : QString();
    argv_ = desktopEntryCommand(id);
    if (auto done = std::exchange(found_, {})) {
        done(!argv_.isEmpty());
    }
}

bool MailProgram::start() const {
    if (argv_.isEmpty()) {
        return false;
    }
    return QProcess::startDetached(argv_.first(), argv_.mid(1));
}

}  // namespace tallyhawk
