#pragma once

// Helpers shared by the model's source files.

#include "ModelTask.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace brevant {

// The text a failure shows: a BrevantError's sentence, else the description.
std::string describe(const std::exception& error);
std::string describe(std::exception_ptr error);
// True for the error of a stopped engine call.
bool isCancellation(std::exception_ptr error);

// Destroys `value` on a worker thread (a replaced mailbox frees slowly).
// The caller keeps no reference: were it to drop one after the worker had
// dropped its own, the value would be freed on the caller's thread after all.
template <class T> void releaseOnWorker(T&& value) {
    auto holder = std::make_shared<std::decay_t<T>>(std::forward<T>(value));
    detail::workerPool().start([holder = std::move(holder)]() mutable { holder.reset(); });
}

} // namespace brevant
