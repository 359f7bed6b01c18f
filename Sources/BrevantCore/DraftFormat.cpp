/*
 * Separates an assistant's answer into visible text and a checked mail draft, and renders the
 * light markup of draft bodies as plain text or HTML. Extraction goes from finding the block
 * through a size check, parsing, normalising and validating to cutting the block out, and a
 * failure on the way throws with a message for the user. Rendering finds the links in the raw body
 * first and applies the bold and italic rules to the text between them and to the labels, so an
 * address is never read as markup. Plain and HTML output share that walk and differ in the
 * functions they hand to it.
 */
#include "DraftFormat.h"

#include "AnswerBlocks.h"
#include "Models/MailAccount.h"
#include "Platform/Error.h"
#include "Platform/Regex.h"
#include "Platform/Text.h"

#include <array>
#include <exception>
#include <limits>
#include <vector>

namespace brevant {

// ---- The draft block ----

namespace DraftProposal {

namespace {

// In bytes, and tested before parsing, so an oversized block is refused without building its JSON
// tree.
constexpr std::size_t kBlockLimit = 1'100'000;

const char* const kUnreadable =
    "The assistant's draft could not be read. Ask it to prepare the message again.";
const char* const kInvalid =
    "The assistant's draft contains an invalid recipient or subject. Ask it to prepare the message again.";

// Reads the number from the JSON itself, as it is returned beside the draft and not inside it. A
// block without "forward" simply yields none.
std::optional<std::int64_t> forwardNumber(const Json& json) {
    if (!json.is_object()) return std::nullopt;
    auto it = json.find("forward");
    if (it == json.end()) return std::nullopt;
    return jsonInteger(*it);
}

} // namespace

Extracted extract(std::string_view answer) {
    std::vector<AnswerBlocks::Block> blocks = AnswerBlocks::all(answer, AnswerBlocks::kDraftTag);
    if (blocks.empty()) return {std::string(answer), std::nullopt, std::nullopt};
    if (blocks.size() > 1) throw BrevantError(kUnreadable);
    const AnswerBlocks::Block& block = blocks.front();
    if (block.body.size() > kBlockLimit) throw BrevantError(kUnreadable);

    Json json;
    MailDraft draft;
    // Syntax errors and wrong field types end in the same message; the parser's own wording
    // doesn't reach the caller.
    try {
        json = parseJSON(block.body);
        draft = fromJson<MailDraft>(json);
    } catch (const std::exception&) {
        throw BrevantError(kUnreadable);
    }

    // Normalising comes before validation, so stray blanks don't make an address invalid. The
    // sender is also lowercased, and a blank one becomes unset, which the check below accepts; the
    // recipient keeps its case.
    draft.to = text::trimmed(draft.to);
    if (draft.from) {
        std::string from = text::lowercased(text::trimmed(*draft.from));
        draft.from = from.empty() ? std::nullopt : std::optional<std::string>(std::move(from));
    }
    // An empty recipient passes, so a draft may come without one. A line break in the subject is
    // refused because it would end the header field in a mail. The limits count bytes, so "é" in
    // UTF-8 uses two.
    bool valid = (draft.to.empty() || MailAccount::validEmail(draft.to)) &&
                 (!draft.from || MailAccount::validEmail(*draft.from)) &&
                 !text::containsLineBreak(draft.subject) &&
                 draft.subject.size() <= MailDraft::kSubjectByteLimit &&
                 draft.body.size() <= MailDraft::kBodyByteLimit;
    if (!valid) throw BrevantError(kInvalid);

    // The text before and after the block is joined as it stands, and blanks are trimmed at the
    // outer ends only. An answer that was nothing but the block would leave an empty text, hence
    // the notice.
    std::string text = std::string(answer.substr(0, block.begin));
    text += answer.substr(block.end);
    text = text::trimmed(text);
    if (text.empty()) text = "Your draft is ready to review.";
    return {std::move(text), std::move(draft), forwardNumber(json)};
}

} // namespace DraftProposal

// ---- Markup ----

namespace DraftFormat {

namespace {

// Offsets and views refer to the scanned body, which must outlive the link. For "[a](mailto:b)"
// begin is 0, end is 13 (one past the ")"), and the address starts at 4.
struct Link {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string_view label;
    std::string_view address;
};

bool isAddressCharacter(char32_t cp) {
    return !text::isWhitespaceOrNewline(cp) && cp != '(' && cp != ')' && cp != '<' && cp != '>' && cp != '"';
}

// A link at `open` (an "["), read as "\[([^\]\n]+)\]\(((?:https?://|mailto:)[^\s()<>"]+)\)".
// `labelEnd` receives where the label stops (the first "]" or line feed).
std::optional<Link> linkAt(std::string_view body, std::size_t open, std::size_t& labelEnd) {
    // Set before the first return, because links() needs it when the match fails. With neither "]"
    // nor a line feed left, it is the end of the body.
    labelEnd = body.find_first_of("]\n", open + 1);
    if (labelEnd == std::string_view::npos) labelEnd = body.size();
    if (labelEnd == open + 1 || labelEnd == body.size() || body[labelEnd] != ']') return std::nullopt;
    std::size_t position = labelEnd + 1;
    if (position >= body.size() || body[position] != '(') return std::nullopt;
    std::size_t addressStart = ++position;
    static constexpr std::array<std::string_view, 3> kSchemes = {"http://", "https://", "mailto:"};
    bool schemeFound = false;
    for (std::string_view scheme : kSchemes) {
        if (body.substr(position, scheme.size()) == scheme) {
            position += scheme.size();
            schemeFound = true;
            break;
        }
    }
    if (!schemeFound) return std::nullopt;
    std::size_t rest = position;
    // Decoding advances a copy, so the character that stops the loop isn't consumed and can be
    // tested for ")" below. Whole code points are read, so non-ASCII blanks end an address too.
    while (position < body.size()) {
        std::size_t next = position;
        if (!isAddressCharacter(text::decodeUTF8(body, next))) break;
        position = next;
    }
    if (position == rest || position >= body.size() || body[position] != ')') return std::nullopt;
    return Link{open, position + 1, body.substr(open + 1, labelEnd - open - 1),
                body.substr(addressStart, position - addressStart)};
}

// Every link, left to right, in linear time: when an "[" fails, so does every
// "[" inside its label, which ends at the same place.
std::vector<Link> links(std::string_view body) {
    std::vector<Link> found;
    std::size_t position = 0;
    while ((position = body.find('[', position)) != std::string_view::npos) {
        std::size_t labelEnd = 0;
        if (auto link = linkAt(body, position, labelEnd)) {
            found.push_back(*link);
            position = link->end;
        } else {
            position = std::max(labelEnd, position + 1);
        }
    }
    return found;
}

// The patterns are compiled once, on first use. The text between the marks can hold neither an
// asterisk nor a line feed, so bold never spans lines.
const Regex& boldRule() {
    static const Regex rule(R"(\*\*([^*\n]+)\*\*)");
    return rule;
}
const Regex& asteriskItalicRule() {
    // The look-arounds leave an asterisk alone when its outer side touches a word character or
    // another asterisk: "2*3*4" stays as it is. The underscore rule spares names such as "a_b_c"
    // in the same way.
    static const Regex rule(R"((?<![\w*])\*([^*\n]+)\*(?![\w*]))");
    return rule;
}
const Regex& underscoreItalicRule() {
    static const Regex rule(R"((?<!\w)_([^_\n]+)_(?!\w))");
    return rule;
}

// Applies the three markup rules in order; a stretch the rules cannot finish
// in time stays as it is.
std::string markup(std::string_view stretch, bool asHTML) {
    // Bold has to run first: "***a***" becomes "*<b>a</b>*" and then "<i><b>a</b></i>", while
    // italics first would find no match in it. On a failure the untouched input is returned, never
    // a half-converted one.
    try {
        std::string out = boldRule().replaceAll(stretch, asHTML ? "<b>$1</b>" : "$1");
        out = asteriskItalicRule().replaceAll(out, asHTML ? "<i>$1</i>" : "$1");
        return underscoreItalicRule().replaceAll(out, asHTML ? "<i>$1</i>" : "$1");
    } catch (const std::exception&) {
        return std::string(stretch);
    }
}

std::string plainStretch(std::string_view stretch) {
    return markup(stretch, false);
}
std::string htmlStretch(std::string_view stretch) {
    // Escaping must precede the markup, or the tags it inserts would be escaped as well. The
    // references contain no asterisk or underscore, so they add no markup.
    return markup(escapeHTML(stretch), true);
}

// Each gap between links is converted separately, so marks opened before a link and closed after
// it don't pair up: the asterisks in "**see [a](mailto:b)**" stay.
template <class Stretch, class LinkRule>
std::string render(std::string_view body, Stretch stretch, LinkRule link) {
    std::string out;
    std::size_t position = 0;
    for (const Link& found : links(body)) {
        out += stretch(body.substr(position, found.begin - position));
        out += link(found);
        position = found.end;
    }
    out += stretch(body.substr(position));
    return out;
}

bool anyMarkup(std::string_view body) {
    try {
        return boldRule().search(body) || asteriskItalicRule().search(body) ||
               underscoreItalicRule().search(body);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::string escapeHTML(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    // One pass over the input, so the "&" of an inserted reference isn't escaped again. Quotes
    // matter because html() puts addresses inside a quoted attribute.
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

bool isFormatted(std::string_view body) {
    // Comes first so that quoted text which happens to look like markup cannot make a forward
    // count as formatted.
    if (text::contains(body, kForwardMarker)) return false;
    return !links(body).empty() || anyMarkup(body);
}

std::string plain(std::string_view body) {
    return render(body, plainStretch, [](const Link& link) {
        std::string label = plainStretch(link.label);
        // A label that merely repeats the address is written once, as the full address with its
        // scheme; other labels get the address in brackets behind them.
        if (label == link.address || "mailto:" + label == link.address) return std::string(link.address);
        return label + " (" + std::string(link.address) + ")";
    });
}

std::string html(std::string_view body) {
    std::string rendered = render(body, htmlStretch, [](const Link& link) {
        return "<a href=\"" + escapeHTML(link.address) + "\">" + htmlStretch(link.label) + "</a>";
    });
    // Line feeds are replaced last. Neither links nor markup rules match across one, so no "<br>"
    // lands inside a tag.
    return "<html><body>" + text::replacingAll(rendered, "\n", "<br>\n") + "</body></html>";
}

} // namespace DraftFormat

} // namespace brevant
