// Reading and writing the workspace state as text, without a document tree:
// the same state and the same failure as the tree for every document, and
// the same bytes as the tree's encoding.

#include "BrevantCore/RecordsSamples.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant {
namespace {

using namespace brevant::testing;

// What reading the text gives: the state encoded again, or the failure.
std::string outcome(const std::function<WorkspaceState()>& read) {
    try {
        // Encoding happens inside the try as well, so a JsonError from either step becomes part of
        // the outcome. The "state " and "error " prefixes keep a success from ever equalling a
        // failure.
        return "state " + encodeJSON(read());
    } catch (const JsonError& error) {
        // Keeps the whole message, so two readers that both fail must also agree on what they
        // report.
        return std::string("error ") + error.what();
    }
}

// Feeds one text to both readers and takes the tree's outcome as the expected one. No case states
// its own result, so a change in the tree reader moves the expectation with it.
void expectSameAsTheTree(const std::string& text, const std::string& label) {
    auto tree = outcome([&] { return decodeJSON<WorkspaceState>(text); });
    auto read = outcome([&] { return readJSON<WorkspaceState>(text); });
    // The text is cut to 400 characters because the deep nesting case alone can hold 10,000
    // brackets.
    EXPECT_EQ(read, tree) << label << "\n" << text.substr(0, 400);
}

// Replaces the first occurrence only. Replacing "{" with {"x":2, turns {"a":1} into {"x":2,"a":1},
// which is how the cases below insert keys at the front; the trailing comma relies on another key
// following.
std::string withText(const std::string& text, const std::string& from, const std::string& to) {
    auto at = text.find(from);
    // EXPECT rather than ASSERT, since ASSERT can only be used in a function returning void.
    EXPECT_NE(at, std::string::npos) << from;
    // Needed because npos plus from.size() wraps around: for a one-character pattern it gives 0,
    // and the whole text would be appended a second time.
    if (at == std::string::npos) return text;
    return text.substr(0, at) + to + text.substr(at + from.size());
}


// How deep the deepest document of the table nests. The tree reader this is
// compared with recurses once per level; the sanitizers' larger frames would
// overflow the stack at the depth an ordinary build takes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANT_JSON_TEXT_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(BREVANT_JSON_TEXT_UNDER_ASAN)
// GCC announces the sanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature. The
// latter is queried in a nested #if because a preprocessor that lacks it could not parse the call.
constexpr std::size_t kDeepNesting = 1000;
#else
// Used for the opening and again for the closing brackets, so the case adds 10,000 characters
// under an unknown key.
constexpr std::size_t kDeepNesting = 5000;
#endif

// Most cases are small edits of the default state's text and depend on its exact fragments, such
// as "chat":[] or "intervalMinutes":15. If a default changes, withText reports the fragment it
// can't find.
TEST(RecordsJsonText, ReadsEveryDocumentAsTheTreeDoes) {
    const std::string full = encodeJSON(sampleState());
    const std::string empty = encodeJSON(WorkspaceState());
    struct Case {
        std::string label;
        std::string text;
    };
    // Some edits need explaining. The integer cases step from the largest signed 64-bit value to
    // 2^63, which still fits an unsigned one, and then to 2^64, which fits neither. "list where an
    // object is" cuts the final brace and appends "]}", so it needs preferences to be the last key
    // written. "bad nested record" puts false under role and lets the old role value slide to the
    // unknown key x, keeping the syntax valid.
    std::vector<Case> cases = {
        {"full state", full},
        {"default state", empty},
        {"white space everywhere", withText(withText(full, "{", " \n\t{ \r\n"), ",", " ,\n ") + "\n\t "},
        {"unknown keys of every type",
         withText(empty, "{", R"({"x":{"y":[1,{"z":"\"}]"}]},"w":[[],[[]]],"v":-0.5e-3,"u":null,)")},
        // A repeated key keeps its last value (and its first place).
        {"repeated field", withText(empty, "\"chat\":[]", R"("chat":[{"bad":1}],"chat":[])")},
        {"repeated field, bad last", withText(empty, "\"chat\":[]", R"("chat":[],"chat":7)")},
        {"repeated map key", withText(empty, "\"profiles\":{}", R"("profiles":{"a":1,"b":{},"a":2})")},
        {"repeated map key, good last",
         withText(empty, "{", R"({"senderScores":{"b":"x","a":1,"b":2,"c":3},)")},
        {"escaped keys", withText(empty, "\"chat\":[]", R"("ch\u0061t":[],"\u0063hat":[{}])")},
        {"escaped map keys", withText(empty, "{", R"({"senderScores":{"a\"b":1,"a\u0022b":2,"\/":3},)")},
        {"escaped strings", withText(empty, "\"model\":\"\"", R"("model":"\ud83d\ude00\n\"\\\/\u00e9")")},
        // Numbers as the tree reads them.
        {"integer bounds",
         withText(empty, "{", R"({"senderScores":{"a":9223372036854775807,"b":-9223372036854775808},)")},
        {"integer too large", withText(empty, "{", R"({"senderScores":{"a":9223372036854775808},)")},
        {"integer far too large", withText(empty, "{", R"({"senderScores":{"a":18446744073709551616},)")},
        {"negative zero", withText(empty, "{", R"({"senderScores":{"a":-0},)")},
        {"fraction for an integer", withText(empty, "\"intervalMinutes\":15", R"("intervalMinutes":15.0)")},
        {"exponent for an integer", withText(empty, "\"intervalMinutes\":15", R"("intervalMinutes":1e1)")},
        {"dates of every form",
         withText(
             empty, "{",
             R"({"unsubscribed":{"a":1,"b":-2.5,"c":1E+2,"d":1e-400,"e":123456789012345678901234,"f":0.1},)")},
        {"number too large for a double", withText(empty, "{", R"({"lastMonitor":1e400,)")},
        // Wrong types, nulls and missing keys, at every level.
        {"list where an object is",
         withText(empty.substr(0, empty.size() - 1), "\"preferences\":{", R"("preferences":[{)") + "]}"},
        {"object where a list is", withText(empty, "\"chat\":[]", R"("chat":{})")},
        {"string where a list is", withText(empty, "\"chat\":[]", R"("chat":"[]")")},
        {"list where a string is", withText(empty, "\"model\":\"\"", R"("model":["a"])")},
        {"object where a number is", withText(empty, "\"intervalMinutes\":15", R"("intervalMinutes":{})")},
        {"null required", withText(empty, "\"chat\":[]", R"("chat":null)")},
        {"null element", withText(empty, "{", R"({"keptMail":["a",null],)")},
        {"null map value", withText(empty, "{", R"({"senderScores":{"a":null},)")},
        {"null optional", withText(empty, "{", R"({"keptMail":null,"briefing":null,)")},
        {"missing required", withText(empty, "\"watches\":[],", "")},
        {"first of two bad fields",
         withText(withText(empty, "\"chat\":[]", R"("chat":1)"), "\"watches\":[]", R"("watches":2)")},
        {"bad nested record", withText(full, "\"role\":", R"("role":false,"x":)")},
        {"not an object", "[1,2]"},
        {"a string", R"("workspace")"},
        {"a number", "42"},
        // Syntax errors anywhere win over everything else.
        {"syntax error after a type error", withText(empty, "\"chat\":[]", R"("chat":1)") + ","},
        {"unclosed", full.substr(0, full.size() - 1)},
        {"trailing text", full + "x"},
        {"two documents", empty + empty},
        {"empty", ""},
        {"only space", " \n"},
        {"bad escape", withText(empty, "\"model\":\"\"", R"("model":"\x")")},
        {"lone surrogate", withText(empty, "\"model\":\"\"", R"("model":"\ud800")")},
        {"invalid UTF-8", withText(empty, "\"model\":\"\"", "\"model\":\"\xff\"")},
        {"control character", withText(empty, "\"model\":\"\"", "\"model\":\"a\tb\"")},
        {"leading zero", withText(empty, "\"intervalMinutes\":15", R"("intervalMinutes":015)")},
        {"deep nesting",
         withText(empty, "{", "{\"x\":" + std::string(kDeepNesting, '[') + std::string(kDeepNesting, ']') + ",")},
    };
    // Label and text are both strings and are passed in the opposite order to the struct's, so the
    // compiler would not notice a swap.
    for (const auto& [label, text] : cases)
        expectSameAsTheTree(text, label);
}

// Compares jsonText with the tree's encoding for a default, a full and an awkward state, then for
// a state that can't be encoded.
TEST(RecordsJsonText, WritesTheBytesOfTheTree) {
    std::vector<WorkspaceState> states = {WorkspaceState(), sampleState()};
    WorkspaceState odd = sampleState();
    // The zero byte is added as a std::string of length one, because inside a plain literal it
    // would end the text there and the rest would be lost.
    odd.preferences.model = "quote \" backslash \\ slash / tab \t nul " + std::string(1, '\0') + " \u00e9";
    // Covers an empty key, a key that needs escaping, and zero and negative values. std::map
    // iterates in sorted order, so the written order does not depend on the order given here.
    odd.senderScores = std::map<std::string, std::int64_t>{{"", 0}, {"\"key\"", -1}, {"z", 10}};
    // An empty list here and an empty map below, set rather than left out, so both writers meet
    // containers with nothing between the brackets.
    odd.keptMail = std::vector<std::string>{};
    odd.unsubscribed = std::map<std::string, Date>{};
    states.push_back(odd);
    for (const auto& state : states) {
        EXPECT_EQ(state.jsonText(), encodeJSON(state));
        // Equal bytes alone would not show that nothing was lost, so the text is also read back
        // and compared with the state itself.
        EXPECT_EQ(readJSON<WorkspaceState>(state.jsonText()), state);
    }
    // Text that is not UTF-8 fails as the tree's encoding fails.
    WorkspaceState broken;
    // The byte 0xFF never occurs in UTF-8. A good string comes first, so the writers have already
    // produced output when they reach the bad one. The space after \xff matters: the b of "byte"
    // is a hexadecimal digit and would join the escape.
    broken.keptMail = std::vector<std::string>{"fine", "bad \xff byte"};
    // Both stay empty unless an error is caught, so empty means that nothing was thrown.
    std::string tree, text;
    try {
        encodeJSON(broken);
    } catch (const JsonError& error) {
        tree = error.what();
    }
    // A separate try, so the throw expected from the tree's encoding does not skip this call.
    try {
        broken.jsonText();
    } catch (const JsonError& error) {
        text = error.what();
    }
    // Without this check, two writers that both accepted the bad byte would leave two empty
    // strings and pass the comparison below.
    EXPECT_FALSE(tree.empty());
    EXPECT_EQ(text, tree);
}

} // namespace
} // namespace brevant
