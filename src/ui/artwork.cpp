#include "ui/artwork.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QResource>
#include <mutex>

// Q_INIT_RESOURCE names a global symbol, so it must be used outside any namespace.
static void initTallyhawkResources() {
    Q_INIT_RESOURCE(resources);
    Q_INIT_RESOURCE(drawn);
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

std::optional<Source> readFrom(const QString& path, bool resource, const QString& name = {}) {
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
    src.name = name;
    return src;
}

// Where the build put its drawing of a compiled-in picture: "own" (its own size) or "WxH".
QString drawnPath(const Source& src, const QString& what) {
    return QStringLiteral(":/drawn/") + src.name + QLatin1Char('/') + what;
}

// The picture's own size: as the build recorded it for compiled-in artwork, else as the SVG
// says (which loads the renderer).
QSize ownSize(const Source& src) {
    if (src.resource) {
        const QResource own(drawnPath(src, QStringLiteral("own")));
        const QList<QByteArray> wh = own.uncompressedData().split('x');
        if (wh.size() == 2) {
            return QSize(wh[0].toInt(), wh[1].toInt());
        }
    }
    QBuffer buf;
    buf.setData(src.data);
    buf.open(QIODevice::ReadOnly);
    return QImageReader(&buf, "svg").size();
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
            if (auto src = readFrom(QStringLiteral(":/") + n, true, n)) {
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
        const QSize logical = size.isValid() ? size : ownSize(src);
        if (logical.isEmpty()) {
            return QImage();
        }
        img = drawnCopy(src, logical * dpr);
        if (img.isNull()) {
            img = drawVector(src.data, logical * dpr);
        }
        if (img.isNull()) {
            return img;
        }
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

QImage drawnCopy(const Source& src, const QSize& px) {
    if (!src.resource || !src.vector || px.isEmpty()) {
        return QImage();
    }
    const QResource copy(drawnPath(src, QStringLiteral("%1x%2").arg(px.width()).arg(px.height())));
    const QByteArray rgba = copy.uncompressedData();
    if (rgba.size() != qsizetype(px.width()) * px.height() * 4) {
        return QImage();
    }
    // Converting copies the pixels out of the resource's buffer.
    return QImage(reinterpret_cast<const uchar*>(rgba.constData()), px.width(), px.height(),
                  px.width() * 4, QImage::Format_RGBA8888_Premultiplied)
        .convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

bool drawable(const Source& src) {
    return src.vector && !ownSize(src).isEmpty();
}

QImage drawVector(const QByteArray& data, const QSize& px) {
    if (px.isEmpty()) {
        return QImage();
    }
    QBuffer buf;
    buf.setData(data);
    buf.open(QIODevice::ReadOnly);
    QImageReader reader(&buf, "svg");
    reader.setScaledSize(px);
    const QImage img = reader.read();  // null without the plugin, or for data it cannot read
    return img.isNull() ? img : img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

}  // namespace artwork
}  // namespace tallyhawk
