/*
 * Describes one step of a mail operation as a plain value, with factories that fill in the step
 * and, for imports, the counts.
 */
#pragma once

// PLACEHOLDER until the shared progress steps land.

#include <cstdint>
#include <optional>
#include <string>

namespace brevant {

struct MailProgress {
    enum class Step { importing, connecting, securing, signingIn, openingFolder, searching };
    Step step = Step::connecting;
    // Meaningful for imports; the other factories set both counts to zero.
    std::int64_t completed = 0;
    std::int64_t total = 0;

    static MailProgress importing(std::int64_t completed, std::int64_t total) {
        return {Step::importing, completed, total};
    }
    static MailProgress searching() { return {Step::searching, 0, 0}; }
    static MailProgress signingIn() { return {Step::signingIn, 0, 0}; }
    friend bool operator==(const MailProgress&, const MailProgress&) = default;
};

} // namespace brevant
