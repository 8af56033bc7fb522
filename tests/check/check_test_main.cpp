// The pass goes on from the event loop: the tests run inside a Qt application.
#include <gtest/gtest.h>
#include <QCoreApplication>

#include "mail/pop3.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    tallyhawk::SOCKETINIT();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
