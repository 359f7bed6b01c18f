// "@" tags of integrations in a chat message or a watch rule, and the partial
// tag the composer is completing.

#include "MCP.h"

#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <algorithm>

namespace brevant::MCPMentions {

namespace {

// The name as a literal inside a pattern: every ASCII character that is not a
// letter or digit is escaped (the others stand for themselves).
std::string escaped(std::string_view name) {
    std::string out;
    for (char c : name) {
        auto byte = static_cast<unsigned char>(c);
        bool plain =
            byte >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

} // namespace

Resolved resolve(std::string_view text, const std::vector<MCPServer>& servers) {
    // Integrations grouped by their name in lower case, in order of appearance.
    std::vector<std::pair<std::string, std::vector<const MCPServer*>>> groups;
    for (const MCPServer& server : servers) {
        std::string key = text::lowercased(server.name);
        auto group =
            std::find_if(groups.begin(), groups.end(), [&](const auto& each) { return each.first == key; });
        if (group == groups.end()) {
            groups.push_back({key, {}});
            group = std::prev(groups.end());
        }
        group->second.push_back(&server);
    }
    // Longest names first, so that a shorter name never matches inside a longer tag.
    std::vector<std::size_t> lengths;
    for (const auto& group : groups)
        lengths.push_back(text::characterCount(group.first));
    std::vector<std::size_t> order(groups.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return lengths[a] > lengths[b]; });

    Resolved out;
    std::string working(text);
    for (std::size_t index : order) {
        const auto& members = groups[index].second;
        const std::string& name = members.front()->name;
        auto pattern =
            Regex::make("(?<!\\S)@" + escaped(name) + "(?![\\p{L}\\p{N}_-])", Regex::CaseInsensitive);
        if (!pattern) continue;
        try {
            if (!pattern->search(working)) continue;
            working = pattern->replaceAll(working, " ");
        } catch (const RegexTimeout&) {
            continue;
        }
        if (members.size() > 1)
            out.problems.push_back("More than one integration is named " + name +
                                   ". Rename one in Settings → Integrations.");
        else if (!members.front()->isUsable())
            out.problems.push_back(
                name + " isn’t ready. Connect it and enable its tools in Settings → Integrations.");
        else
            out.servers.push_back(*members.front());
    }
    if (out.servers.size() > kMaxTagged) out.problems.push_back("Tag at most 5 integrations in one message.");
    return out;
}

std::optional<std::string> typing(std::string_view text) {
    auto at = text.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    if (at > 0) {
        // The code point before the "@".
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        std::size_t position = start;
        char32_t before = text::decodeUTF8(text.substr(0, at), position);
        if (!text::isWhitespaceOrNewline(before)) return std::nullopt;
    }
    std::string_view rest = text.substr(at + 1);
    if (text::containsLineBreak(rest)) return std::nullopt;
    if (text::characterCount(rest) > MCPServer::kMaxNameCharacters) return std::nullopt;
    return std::string(rest);
}

} // namespace brevant::MCPMentions
