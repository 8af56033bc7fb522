// Small window services the tray program's windows share.
#pragma once

#include <QString>
#include <string>

class QMessageBox;
class QWidget;

namespace tallyhawk {

// Texts cross into Qt in the locale's 8-bit encoding and back.
QString toQt(const std::string& bytes);
std::string fromQt(const QString& text);

// The dialog font name; the system substitutes what it has.
QString GETSYSFONT();

// The form a widget's tooltip takes so that it shows `text` exactly as written: the toolkit
// reads a tooltip that looks like markup as markup, so such a text goes escaped, in a paragraph
// that keeps its blanks and line breaks. Any other text stays as it is.
QString plainToolTip(const QString& text);

// The program's only kind of message: exclamation icon, one OK button, title "Attention", the
// text shown as plain text. ATTENTION waits for it; attentionBox makes one for the caller to
// show.
void ATTENTION(QWidget* parent, const QString& text);
QMessageBox* attentionBox(QWidget* parent, const QString& text);

// Open-file dialog with one filter, existing files only. Full path, or "" when cancelled.
QString openFileDialog(QWidget* parent, const QString& title, const QString& filter);

// Centres a window's outer frame on its screen, in whole pixels.
void centreWindow(QWidget* w);

// Handles every event that is waiting, then returns.
void processPendingMessages();

// Waits nSeconds on a monotonic clock while window events go on being handled. Never returns
// early; 0 or less returns at once.
void SYSWAIT(double nSeconds = 2);

}  // namespace tallyhawk
