#pragma once

// How a call ended, as one text the tests can compare: the sentence of a
// BrevantError, "(cancelled)" for Cancelled, "(other) …" for any other
// exception, "(no failure)" when it returned.

#include "Platform/Error.h"

#include <exception>
#include <string>

namespace brevant::testing {

template <class F> std::string outcomeOf(F&& f) {
    try {
        f();
    } catch (const BrevantError& e) {
        return e.what();
    } catch (const Cancelled&) {
        return "(cancelled)";
    } catch (const std::exception& e) {
        return std::string("(other) ") + e.what();
    }
    return "(no failure)";
}

} // namespace brevant::testing
