// How the Qt test programs end: the work the last models handed to the worker
// threads finishes first (for at most 10 s), then, in the sanitizer build, the
// leak check runs while every thread is still alive.
//
// The check at exit would run after static destruction, when Qt's own threads
// (the D-Bus connection's, among others) are being stopped: a thread still in
// its exit handlers then holds the only pointer to its thread data, which the
// check takes for a leak. Checking here sees every thread idle, with all it
// holds reachable; a real leak is still one.
#pragma once

#include "ModelTask.h"

#include <QThread>

#if defined(__SANITIZE_ADDRESS__)
#define BREVANT_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define BREVANT_CHECKS_LEAKS 1
#endif
#endif
#ifdef BREVANT_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

namespace brevant::testing {

inline int endQtTestProgram(int status) {
    auto& pool = brevant::detail::workerPool();
    for (int waited = 0; pool.activeThreadCount() > 0 && waited < 1000; ++waited)
        QThread::msleep(10);
#ifdef BREVANT_CHECKS_LEAKS
    // Ends the process with the sanitizer's status if it finds a leak; the
    // check at exit is then skipped.
    __lsan_do_leak_check();
#endif
    return status;
}

} // namespace brevant::testing
