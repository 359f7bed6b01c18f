// Reading "workspace.json": a document either decodes or fails with JsonError,
// and what decodes is written back and read again unchanged.

#include "Models/WorkspaceState.h"
#include "Support.h"

#include "Platform/Error.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WorkspaceState state;
    try {
        state = decodeJSON<WorkspaceState>(fuzz::text(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    fuzz::checkRoundTrip(state, "workspace JSON");
    return 0;
}
