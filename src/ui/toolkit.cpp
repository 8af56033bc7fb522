#include "ui/toolkit.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTextDocument>
#include <QWidget>
#include <memory>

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

}  // namespace tallyhawk
