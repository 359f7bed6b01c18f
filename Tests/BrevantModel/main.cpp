// The model's tests run on a Qt event loop, like the app.

#include "ModelTask.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    // Work the last models handed to the worker threads (freeing their lists)
    // ends before the process does: the leak check at exit would otherwise
    // race a thread the pool is still starting.
    brevant::detail::workerPool().waitForDone();
    return status;
}
