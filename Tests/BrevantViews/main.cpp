// The screens' tests run on a QApplication, like the app, headless, in a
// pinned locale and time zone.

#include "MailHTMLView.h"
#include "QtTestProgramEnd.h"
#include "Components/AppStyle.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

// Qt WebEngine under the sanitizers: its own code trips the new/delete type
// check and leaks a little at exit. Only those libraries are excused; our
// code stays fully checked (options given in ASAN_OPTIONS still win).
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore\nleak:libfontconfig\n";
}

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    // Set here rather than by CTest, so that running the binary by hand
    // gives the same results: headless (listing the tests too), en_US in
    // New York, no GPU.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("TZ", "America/New_York", 1);
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 1);
    // Chromium's sandbox cannot run as root; only the tests turn it off then.
    if (::geteuid() == 0) ::setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    ::tzset();
    brevant::views::MailHTMLView::registerScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    brevant::views::applyAppStyle(app);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    return brevant::testing::endQtTestProgram(status);
}
