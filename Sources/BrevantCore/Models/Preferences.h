#pragma once

// The workspace's settings: AI tool, automation, budget and the user's own
// wording of the built-in prompts.

#include "Platform/Json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevant {

// The AI command-line tool that answers.
enum class AIProvider { codex, claude };
BREVANT_ENUM_CASES(AIProvider, {AIProvider::codex, "Codex"}, {AIProvider::claude, "Claude"});

// The name of the tool's executable: the raw value in lower case.
std::string command(AIProvider provider);

// The four editable prompts; the raw value is the key in `Preferences::prompts`.
enum class PromptKey { assistant, briefing, replies, profile };
BREVANT_ENUM_CASES(PromptKey, {PromptKey::assistant, "assistant"}, {PromptKey::briefing, "briefing"},
                   {PromptKey::replies, "replies"}, {PromptKey::profile, "profile"});

std::string_view title(PromptKey key);
std::string_view caption(PromptKey key);
// The built-in text of the prompt.
std::string_view defaultText(PromptKey key);

struct Preferences {
    AIProvider provider = AIProvider::codex;
    // Path of the AI tool; empty means it is found automatically.
    std::string executablePath;
    // Model handed to the AI tool; empty means the tool's default.
    std::string model;
    // Keep a live connection to each account.
    bool monitoring = true;
    // Automatic briefing and topic updates run at most once per this many minutes.
    std::int64_t intervalMinutes = 15;
    bool notifications = false;
    bool backgroundAI = false;
    // Absent counts as on.
    std::optional<bool> briefImportant;
    // Absent counts as on.
    std::optional<bool> smartSearch;
    // Absent counts as on.
    std::optional<bool> autoWatches;
    // Absent counts as off.
    std::optional<bool> markBriefedRead;
    // The user's own prompt texts by PromptKey raw value; only texts that
    // differ from the built-in one; never an empty map.
    std::optional<std::map<std::string, std::string>> prompts;
    std::optional<std::int64_t> weeklyTokenLimit;
    std::optional<std::int64_t> planPausePercent;
    // Absent counts as off.
    std::optional<bool> moveSpamToJunk;

    // The user's text for the key, trimmed, when it is not blank; else the built-in text.
    std::string prompt(PromptKey key) const;
    // Stores the user's text for the key, or removes it when it equals the
    // built-in text exactly (the whole map goes absent with its last entry).
    void setPrompt(PromptKey key, std::string text);
    // `weeklyTokenLimit`, else 5000000.
    std::int64_t tokenLimit() const;
    // `planPausePercent`, else 80.
    std::int64_t planPause() const;

    Json toJson() const;
    static Preferences fromJson(const JsonObject& object);

    friend bool operator==(const Preferences&, const Preferences&) = default;
};

} // namespace brevant
