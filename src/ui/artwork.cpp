#include "ui/artwork.h"

#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QSvgRenderer>
#include <mutex>

// Q_INIT_RESOURCE names a global symbol, so it must be used outside any namespace.
static void initTallyhawkResources() {
    Q_INIT_RESOURCE(resources);
}

namespace tallyhawk {

namespace {

// Makes the compiled-in artwork reachable from any executable that links this library.
void initResources() {
    static std::once_flag once;
    std::call_once(once, initTallyhawkResources);
}

}  // namespace

QPixmap loadPicture(const QString& name, const QSize& size, qreal dpr) {
    const auto src = artwork::find(name);
    if (!src) {
        return QPixmap();
    }
    QPixmap pm = QPixmap::fromImage(artwork::render(*src, size, dpr));
    return pm;
}

namespace artwork {
namespace {

bool looksLikeSvg(const QString& path, const QByteArray& data) {
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        return true;
    }
    const QByteArray head = data.left(512).trimmed();
    return head.startsWith('<') && data.left(4096).contains("<svg");
}

std::optional<Source> readFrom(const QString& path, bool resource) {
    QFileInfo info(path);
    if (!info.isFile()) {
        return std::nullopt;
    }
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    Source src;
    src.path = path;
    src.data = f.readAll();
    src.vector = looksLikeSvg(path, src.data);
    src.resource = resource;
    return src;
}

}  // namespace

std::optional<Source> find(const QString& name) {
    initResources();
    if (name.isEmpty()) {
        return std::nullopt;
    }
    // Only plain names can be resources; anything with a separator is a file path.
    if (!name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'))) {
        for (const QString& n : {name, name.toUpper()}) {
            if (auto src = readFrom(QStringLiteral(":/") + n, true)) {
                return src;
            }
        }
    }
    return readFrom(name, false);
}

QImage render(const Source& src, const QSize& size, qreal dpr) {
    if (dpr <= 0) {
        dpr = 1.0;
    }
    QImage img;
    if (src.vector) {
        QSvgRenderer r(src.data);
        if (!r.isValid()) {
            return QImage();
        }
        const QSize logical = size.isValid() ? size : r.defaultSize();
        if (logical.isEmpty()) {
            return QImage();
        }
        img = QImage(logical * dpr, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        QPainter p(&img);
        p.setRenderHint(QPainter::Antialiasing);
        r.render(&p, QRectF(QPointF(0, 0), QSizeF(img.size())));
    } else {
        img = QImage::fromData(src.data);
        if (img.isNull()) {
            return img;
        }
        if (size.isValid() && img.size() != size * dpr) {
            img = img.scaled(size * dpr, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
    }
    img.setDevicePixelRatio(dpr);
    return img;
}

}  // namespace artwork
}  // namespace tallyhawk
