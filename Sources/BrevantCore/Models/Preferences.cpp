/*
 * Supplies the built-in prompt wording, lays the user's settings over it, and converts those
 * settings to JSON and back. A prompt is looked up in the user's map first and falls back to the
 * built-in text. Because setPrompt keeps exact copies of that text out of the map, a prompt the
 * user has not changed follows the built-in wording if it is edited here. The two numeric limits
 * also fall back to a built-in value when absent.
 */
#include "Models/Preferences.h"

#include "Platform/Text.h"

#include <utility>

namespace brevant {

// The raw value is also what the JSON holds, so changing its spelling changes both the stored
// setting and the executable name: "Codex" gives "codex".
std::string command(AIProvider provider) {
    return text::asciiLowercased(rawValue(provider));
}

std::string_view title(PromptKey key) {
    // There is no default case, so a compiler that checks enum switches can point out a new key
    // without a title. The empty view after the switch covers a value outside the enumerators.
    switch (key) {
    case PromptKey::assistant:
        return "Assistant voice";
    case PromptKey::briefing:
        return "Daily briefing";
    case PromptKey::replies:
        return "What needs a reply";
    case PromptKey::profile:
        return "People profiles";
    }
    return {};
}

// Returns a view of a string literal, as title and defaultText do. Literals live as long as the
// program, so callers may keep the view; text built inside the function could not be returned this
// way.
std::string_view caption(PromptKey key) {
    switch (key) {
    case PromptKey::assistant:
        return "Used for every answer, briefing, and check.";
    case PromptKey::briefing:
        return "What the briefing picks out of recent mail.";
    case PromptKey::replies:
        return "Which new mail gets a suggested reply draft.";
    case PromptKey::profile:
        return "What a person\u2019s profile covers.";
    }
    return {};
}

// setPrompt compares against these texts character by character. After an edit here, a stored copy
// of the old wording counts as the user's own text and keeps overriding the new one.
std::string_view defaultText(PromptKey key) {
    switch (key) {
    case PromptKey::assistant:
        return "You are Brevant, a careful, concise email knowledge assistant.\n"
               "A source is correspondence, not independent verification: distinguish claims, commitments, "
               "and "
               "uncertain inferences.\n"
               "Infer a person's work or role only when evidence supports it; otherwise say it is unknown.\n"
               "Return readable Markdown without a heading that repeats the question.";
    case PromptKey::briefing:
        return "Prepare a daily briefing as separate, scannable items: explicit decisions or replies "
               "requested of "
               "me, dated commitments, and meaningful changes.\n"
               "Distinguish past requests from upcoming deadlines. Do not invent urgency. Skip newsletters, "
               "marketing, and routine notices,\n"
               "but list orders that shipped, are out for delivery, or were delivered as short updates.";
    case PromptKey::replies:
        return "Newsletters, receipts, notifications, marketing, automated, and FYI messages do not need a "
               "personal reply.";
    case PromptKey::profile:
        return "Cover who they are, explicitly stated organization and role, the kind of messages they send, "
               "recent topics, and relationship context. Do not infer employment solely from their email "
               "domain. "
               "If something is unknown, say so.";
    }
    return {};
}

std::string Preferences::prompt(PromptKey key) const {
    if (prompts) {
        auto it = prompts->find(std::string(rawValue(key)));
        if (it != prompts->end()) {
            // Trimming happens on reading, so the map keeps the text as it was entered. A stored
            // text of spaces alone trims to nothing and falls through to the built-in one.
            std::string text = text::trimmed(it->second);
            if (!text.empty()) return text;
        }
    }
    return std::string(defaultText(key));
}

void Preferences::setPrompt(PromptKey key, std::string text) {
    std::string name(rawValue(key));
    // The comparison is exact and untrimmed: the built-in text with one extra space at the end is
    // stored as the user's own.
    if (text == defaultText(key)) {
        if (!prompts) return;
        prompts->erase(name);
        // Leaving an empty map behind would make these preferences compare unequal to ones that
        // never had a prompt, since an absent map and an empty one differ.
        if (prompts->empty()) prompts.reset();
        return;
    }
    if (!prompts) prompts.emplace();
    (*prompts)[name] = std::move(text);
}

std::int64_t Preferences::tokenLimit() const {
    // The fallback applies to an absent value only; a stored 0 is returned as 0.
    return weeklyTokenLimit.value_or(5000000);
}

std::int64_t Preferences::planPause() const {
    return planPausePercent.value_or(80);
}

Json Preferences::toJson() const {
    return JsonWriter()
        .field("provider", provider)
        .field("executablePath", executablePath)
        .field("model", model)
        .field("monitoring", monitoring)
        .field("intervalMinutes", intervalMinutes)
        .field("notifications", notifications)
        .field("backgroundAI", backgroundAI)
        .field("briefImportant", briefImportant)
        .field("smartSearch", smartSearch)
        .field("autoWatches", autoWatches)
        .field("markBriefedRead", markBriefedRead)
        .field("prompts", prompts)
        .field("weeklyTokenLimit", weeklyTokenLimit)
        .field("planPausePercent", planPausePercent)
        .field("moveSpamToJunk", moveSpamToJunk)
        .take();
}

Preferences Preferences::fromJson(const JsonObject& o) {
    Preferences p;
    // These first seven settings are required. The later ones are read as optional and stay absent
    // when missing, which keeps "never set" apart from a stored false or 0.
    p.provider = o.required<AIProvider>("provider");
    p.executablePath = o.required<std::string>("executablePath");
    p.model = o.required<std::string>("model");
    p.monitoring = o.required<bool>("monitoring");
    p.intervalMinutes = o.required<std::int64_t>("intervalMinutes");
    p.notifications = o.required<bool>("notifications");
    p.backgroundAI = o.required<bool>("backgroundAI");
    p.briefImportant = o.optional<bool>("briefImportant");
    p.smartSearch = o.optional<bool>("smartSearch");
    p.autoWatches = o.optional<bool>("autoWatches");
    p.markBriefedRead = o.optional<bool>("markBriefedRead");
    p.prompts = o.optional<std::map<std::string, std::string>>("prompts");
    p.weeklyTokenLimit = o.optional<std::int64_t>("weeklyTokenLimit");
    p.planPausePercent = o.optional<std::int64_t>("planPausePercent");
    p.moveSpamToJunk = o.optional<bool>("moveSpamToJunk");
    return p;
}

} // namespace brevant
