// The first day's program: inside its desktop session it keeps a
// QGuiApplication on the virtual display, for pictures of the screen and
// for reading the clipboard as another program on the desktop does.

#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::unique_ptr<QGuiApplication> application;
    if (std::getenv("BREVANT_FIRST_DAY_IN_SESSION") && std::getenv("DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        application = std::make_unique<QGuiApplication>(argc, argv);
    }
    return RUN_ALL_TESTS();
}
