// The model's tests run on a Qt event loop, like the app.

#include "ModelTask.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    // Work the last models handed to the worker threads (freeing their lists)
    // ends before the process does (for at most 10 s): the leak check at exit
    // would otherwise race a thread the pool is still starting. The idle
    // threads stay: what libraries keep per thread stays theirs until exit.
    auto& pool = brevant::detail::workerPool();
    for (int waited = 0; pool.activeThreadCount() > 0 && waited < 1000; ++waited)
        QThread::msleep(10);
    return status;
}
