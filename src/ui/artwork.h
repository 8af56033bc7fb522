// Finding and drawing the program's pictures: compiled-in artwork first, then files.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>
#include <optional>

namespace tallyhawk {

// A picture by name: the resource ":/NAME", else an image file of that name; null when neither
// can be read. Vector artwork is drawn at its own size, or at `size` when given, for `dpr`.
QPixmap loadPicture(const QString& name, const QSize& size = QSize(), qreal dpr = 1.0);

namespace artwork {

struct Source {
    QString path;     // ":/NAME" or the file's path
    QByteArray data;  // the whole file
    bool vector = false;
    bool resource = false;
    QString name;  // the resource's NAME, as found
};

// The resource ":/NAME" (also tried in upper case, as resource names ignore case), else the file
// of that name. Nothing when neither exists or the name is empty.
std::optional<Source> find(const QString& name);

// Draws the picture at `size` logical pixels (its own size when invalid) for `dpr`. A null
// image when the data cannot be read. Compiled-in vector artwork comes as drawn at build time
// where that size was; anything else vector is drawn by the toolkit's SVG image plugin, which
// loads the SVG renderer the first time it is needed.
QImage render(const Source& src, const QSize& size = QSize(), qreal dpr = 1.0);

// The copy of compiled-in vector artwork that the build drew at `px` pixels; null when there is
// none.
QImage drawnCopy(const Source& src, const QSize& px);

// Whether vector data can be drawn (compiled-in artwork always can, without parsing it).
bool drawable(const Source& src);

// The picture drawn from its vector data at `px` pixels, never from the copies drawn at build
// time; a null image when it cannot be read.
QImage drawVector(const QByteArray& data, const QSize& px);

}  // namespace artwork
}  // namespace tallyhawk
