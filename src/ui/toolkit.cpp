#include "ui/toolkit.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTextDocument>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace tallyhawk {

QString toQt(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string fromQt(const QString& text) {
    const QByteArray b = text.toLocal8Bit();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

QString GETSYSFONT() {
    return QStringLiteral("MS Sans Serif");
}

QString plainToolTip(const QString& text) {
    if (!Qt::mightBeRichText(text)) {
        return text;
    }
    return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() +
           QStringLiteral("</p>");
}

QMessageBox* attentionBox(QWidget* parent, const QString& text) {
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Attention"), text,
                                QMessageBox::Ok, parent);
    box->setObjectName(QStringLiteral("Attention"));
    box->setTextFormat(Qt::PlainText);  // a path or a name in it is shown as it is
    return box;
}

void ATTENTION(QWidget* parent, const QString& text) {
    const std::unique_ptr<QMessageBox> box(attentionBox(parent, text));
    box->exec();
}

QString openFileDialog(QWidget* parent, const QString& title, const QString& filter) {
    QFileDialog dlg(parent, title, QString(), filter);
    dlg.setObjectName(QStringLiteral("FileDialog"));
    dlg.setFileMode(QFileDialog::ExistingFile);
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) {
        return QString();
    }
    return dlg.selectedFiles().first();
}

void centreWindow(QWidget* w) {
    QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
    if (!screen) {
        return;
    }
    const QRect area = screen->geometry();
    const QRect frame = w->frameGeometry();
    const int left = area.x() + (area.width() - frame.width()) / 2;
    const int top = area.y() + (area.height() - frame.height()) / 2;
    w->move(left, top);
}

void processPendingMessages() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void SYSWAIT(double nSeconds) {
    if (!(nSeconds > 0)) {
        return;
    }
    const qint64 total = static_cast<qint64>(std::ceil(nSeconds * 1000.0));
    QElapsedTimer clock;  // monotonic
    clock.start();
    for (qint64 left = total; left > 0; left = total - clock.elapsed()) {
        if (!QCoreApplication::instance()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(left));
            continue;
        }
        // Blocks until the next event or the time-out; events that arrive meanwhile, nested
        // actions included, run inside. The clock is looked at only once they have returned.
        QEventLoop loop;
        QTimer::singleShot(static_cast<int>(left), Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

}  // namespace tallyhawk
