// The settings dialog as a user's hands and eyes see it, for the widget tests that open it.
#pragma once

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QTest>
#include <QTimer>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "check/main_module.h"
#include "ui/settings_dialog.h"

namespace tallyhawk::test {

template <typename T = QWidget>
T* visibleTop(const QString& name) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == name && w->isVisible()) {
            if (auto* t = qobject_cast<T*>(w)) {
                return t;
            }
        }
    }
    return nullptr;
}

// The open dialog, as a user's hands and eyes.
class Driver {
  public:
    explicit Driver(QDialog* d) : d(d) {}

    template <typename T = QWidget>
    T* w(const QString& name) {
        T* x = d->findChild<T*>(name);
        EXPECT_NE(x, nullptr) << name.toStdString();
        return x;
    }
    QLineEdit* text(int n) { return w<QLineEdit>(QStringLiteral("Text_%1").arg(n)); }
    QComboBox* combo() { return w<QComboBox>(QStringLiteral("Combo_1")); }
    QSpinBox* spinner() { return w<QSpinBox>(QStringLiteral("Spinner_1")); }

    // A pick in the drop-down list (1-based), as the list reports a user's choice.
    void select(int n) {
        combo()->setCurrentIndex(n - 1);
        emit combo()->activated(n - 1);
    }
    void type(int n, const QString& s) {
        text(n)->clear();
        QTest::keyClicks(text(n), s);
    }
    // Clicks a button; answers the "Attention" box it opens and returns its text ("" if none).
    QString click(const QString& name) {
        auto message = std::make_shared<QString>();
        QTimer::singleShot(0, [message] {
            if (auto* box = visibleTop<QMessageBox>(QStringLiteral("Attention"))) {
                *message = box->text();
                EXPECT_EQ(box->windowTitle(), QStringLiteral("Attention"));
                EXPECT_EQ(box->icon(), QMessageBox::Warning);
                EXPECT_EQ(box->textFormat(), Qt::PlainText);
                box->accept();
            }
        });
        w<QAbstractButton>(name)->click();
        QCoreApplication::processEvents();
        return *message;
    }
    // The choose-file button; picks `path` in the file dialog, or cancels it when empty.
    void chooseFile(const QString& path) {
        QTimer::singleShot(0, [this, path] {
            auto* fd = visibleTop<QFileDialog>(QStringLiteral("FileDialog"));
            if (!fd) {
                ADD_FAILURE() << "no file dialog";
                return;
            }
            notes["fileTitle"] = fd->windowTitle();
            notes["fileFilter"] = fd->nameFilters().join(QStringLiteral(";;"));
            if (path.isEmpty()) {
                fd->reject();
            } else {
                fd->selectFile(path);
                static_cast<QDialog*>(fd)->accept();
            }
        });
        w<QAbstractButton>(QStringLiteral("PicButton_3"))->click();
    }
    void save() { EXPECT_EQ(click(QStringLiteral("Button_5")), QString()); }
    void cancel() { click(QStringLiteral("Button_6")); }
    QString focusName() {
        QWidget* f = d->focusWidget();  // the dialog's own, also while it waits to be reactivated
        while (f && f->objectName().isEmpty()) {
            f = f->parentWidget();  // the spinner's own field
        }
        return f ? f->objectName() : QString();
    }

    QDialog* d;
    std::map<std::string, QString> notes;
};

// Opens the dialog and runs `script` on it once it is up; the script closes it.
inline Driver runSettings(MainModule& m, const std::function<void(Driver&)>& script) {
    auto drv = std::make_shared<Driver>(nullptr);
    bool ran = false;
    QTimer::singleShot(0, [&, drv] {
        drv->d = visibleTop<QDialog>(QStringLiteral("Form_2"));
        if (!drv->d) {
            ADD_FAILURE() << "the settings dialog did not open";
            return;
        }
        script(*drv);
        ran = true;
        if (drv->d->isVisible()) {
            ADD_FAILURE() << "the script left the dialog open";
            drv->d->reject();
        }
    });
    SETTINGS(m);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    EXPECT_EQ(visibleTop(QStringLiteral("Form_2")), nullptr);
    Driver result = *drv;
    result.d = nullptr;  // gone with the closed window
    return result;
}

}  // namespace tallyhawk::test
