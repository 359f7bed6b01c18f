/*
 * Supplies the shared thread pool for blocking calls and the queued hop back to the main thread.
 */
#include "ModelTask.h"

#include <QCoreApplication>

namespace brevant::detail {

QThreadPool& workerPool() {
    // Never deleted, so no pool destructor waits for running calls at exit.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool();
        made->setMaxThreadCount(64);
        made->setExpiryTimeout(30000);
        return made;
    }();
    return *pool;
}

void resumeOnMainThread(std::function<void()> resume) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(resume), Qt::QueuedConnection);
}

} // namespace brevant::detail
