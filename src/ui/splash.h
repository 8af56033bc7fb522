// The start-up splash window.
#pragma once

#include <QString>
#include <QWidget>

class QLabel;

namespace tallyhawk {

// A captionless, always-on-top window of 160 x 210 outer pixels that shows the picture file
// when one is given, or the words "Loading" and "Tallyhawk", the name whole on one line.
class SplashWindow : public QWidget {
    Q_OBJECT
  public:
    // pictureFile empty: the words. A file that cannot be read as a picture leaves the window
    // empty, so the choice depends only on whether the file exists.
    explicit SplashWindow(const QString& pictureFile);

    static constexpr int kOuterWidth = 160;
    static constexpr int kOuterHeight = 210;

    // Shows the window, lets it draw, matches its outer size and centres it.
    void showCentred();

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    static constexpr int kBorder = 4;  // a resizable window's sizing border
    static constexpr int kNameTop = 105;
    void fitName();

    QWidget* client_ = nullptr;
    QLabel* name_ = nullptr;
    int border_ = 0;
};

// The picture shown when it lies in the current working directory, else "".
QString splashPictureFile();

// The splash step of start-up: with show false nothing happens; otherwise the window is shown,
// drawn, kept for two seconds while events go on being handled, then closed and destroyed.
void showSplash(bool show);

}  // namespace tallyhawk
