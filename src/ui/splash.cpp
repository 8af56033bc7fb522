#include "ui/splash.h"

#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

#include "check/check.h"
#include "ui/toolkit.h"

namespace tallyhawk {

namespace {

QLabel* addWords(QWidget* parent, const char* name, const QString& text, int x, int y) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setFont(QFont(QStringLiteral("Arial"), 24, QFont::Normal));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setGeometry(x, y, 160, 40);
    return label;
}

}  // namespace

SplashWindow::SplashWindow(const QString& pictureFile)
    // No caption, but not frameless: the window keeps the border of a resizable window.
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("Form_Start"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(kOuterWidth, kOuterHeight);

    if (!pictureFile.isEmpty()) {
        auto* image = new QLabel(this);
        image->setObjectName(QStringLiteral("Image_1"));
        image->setGeometry(-2, -2, kOuterWidth - 4, kOuterHeight - 4);
        image->setScaledContents(true);
        // Read by content, so PNG or JPEG bytes under the GIF name show as well.
        QImageReader reader(pictureFile);
        reader.setDecideFormatFromContent(true);
        const QImage picture = reader.read();
        if (!picture.isNull()) {
            image->setPixmap(QPixmap::fromImage(picture));
        }
    } else {
        addWords(this, "Label_1", QStringLiteral("Loading"), 20, 30);
        addWords(this, "Label_2", QStringLiteral("Tally"), 45, 80);
        addWords(this, "Label_3", QStringLiteral("hawk"), 20, 130);
    }
}

void SplashWindow::showCentred() {
    show();
    processPendingMessages();
    // The outer size counts the frame, known only once the window is on the screen.
    const QRect frame = frameGeometry();
    const QRect client = geometry();
    const int w = kOuterWidth - (frame.width() - client.width());
    const int h = kOuterHeight - (frame.height() - client.height());
    if (w > 0 && h > 0 && (w != client.width() || h != client.height())) {
        resize(w, h);
    }
    centreWindow(this);
    processPendingMessages();
}

QString splashPictureFile() {
    const QString path = QDir::current().absoluteFilePath(QStringLiteral("LOGO.GIF"));
    return QFileInfo(path).isFile() ? path : QString();
}

void showSplash(bool show) {
    if (!show) {
        return;
    }
    SplashWindow window(splashPictureFile());
    window.showCentred();
    SYSWAIT();
    window.close();
}

}  // namespace tallyhawk
