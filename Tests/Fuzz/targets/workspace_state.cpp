// Reading "workspace.json": a document either decodes or fails with JsonError,
// and what decodes is written back and read again unchanged. The reader
// without a document tree gives the same state or the same failure as the
// tree, and the text writer the same bytes.

#include "Models/WorkspaceState.h"
#include "Support.h"

#include "Platform/Error.h"

using namespace brevant;

namespace {

std::string outcome(const std::function<WorkspaceState()>& read, WorkspaceState* state) {
    try {
        *state = read();
        return "state";
    } catch (const JsonError& error) {
        return std::string("error ") + error.what();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto text = fuzz::text(data, size);
    WorkspaceState tree, read;
    auto fromTree = outcome([&] { return decodeJSON<WorkspaceState>(text); }, &tree);
    auto fromText = outcome([&] { return readJSON<WorkspaceState>(text); }, &read);
    fuzz::check(fromTree == fromText, "the text reader fails as the tree does", fromTree + " / " + fromText);
    if (fromTree != "state") return 0;
    fuzz::check(tree == read, "the text reader reads what the tree reads", text);
    fuzz::checkRoundTrip(tree, "workspace JSON");
    fuzz::check(tree.jsonText() == encodeJSON(tree), "the text writer writes the tree's bytes", text);
    return 0;
}
