#pragma once

#include <stdexcept>
#include <string>

namespace brevant {

// The engine's general error: it carries the complete sentence the user sees,
// and what() returns that sentence unchanged.
class BrevantError : public std::runtime_error {
public:
    explicit BrevantError(const std::string& message) : std::runtime_error(message) {}
    // The text shown to the user (the localized description of the original).
    std::string errorDescription() const { return what(); }
};

// Thrown when work was stopped on request; callers tell it apart from failures.
class Cancelled : public std::exception {
public:
    const char* what() const noexcept override { return "Cancelled"; }
};

} // namespace brevant
