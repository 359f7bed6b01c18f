// An integration server's reply to one protocol request: the reader either
// gives the result object or throws MCPError, and every tool made from the
// result keeps its limits (a name of 1 to 128 characters, a summary of at
// most 600, a 64-digit definition), is valid UTF-8 and survives its JSON
// form; a challenge names an address, and only a date goes into the version
// header.
//
// Input: content type, status, request number, WWW-Authenticate, body, cut
// at "\n\x01\n".

#include "MCP.h"
#include "Platform/Error.h"
#include "Platform/URL.h"
#include "Support.h"

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::parts(fuzz::text(data, size), 5);
    mcp::Reply reply;
    reply.contentType = std::string(parts[0]);
    reply.status = 200;
    if (parts[1].size() == 3 && parts[1].find_first_not_of("0123456789") == std::string_view::npos)
        reply.status = std::stol(std::string(parts[1]));
    std::int64_t id = static_cast<std::int64_t>(parts[2].size() % 23) - 1;
    reply.wwwAuthenticate = std::string(parts[3]);
    reply.body = std::string(parts[4]);
    reply.sessionID = "session";

    if (auto address = mcp::resourceMetadata(parts[3]))
        fuzz::check(url::parse(*address).has_value(), "challenge address");
    std::optional<std::string> session;
    try {
        auto result = mcp::readReply(reply, id, "tools/list", session);
        fuzz::check(result.is_object(), "a result is an object");
        std::string version = mcp::negotiatedVersion(result);
        fuzz::check(version.size() == 10 && version.find_first_not_of("0123456789-") == std::string::npos,
                    "the version is a date", version);
        auto tools = result.find("tools");
        if (tools != result.end() && tools->is_array())
            for (const auto& entry : *tools) {
                auto tool = MCPClient::tool(entry);
                if (!tool) continue;
                fuzz::check(!tool->name.empty() && text::characterCount(tool->name) <= 128,
                            "tool name length");
                fuzz::check(text::characterCount(tool->summary) <= 600, "summary length");
                fuzz::check(tool->definition.size() == 64 || tool->definition == tool->name, "definition");
                fuzz::checkUTF8(tool->name, "tool name");
                fuzz::checkUTF8(tool->title, "tool title");
                fuzz::checkUTF8(tool->summary, "tool summary");
                fuzz::checkRoundTrip(*tool, "tool");
            }
    } catch (const MCPError& error) {
        fuzz::checkUTF8(error.what(), "failure sentence");
        if (reply.status == 401)
            fuzz::check(error.kind() == MCPError::Kind::unauthorized, "401 wants a sign-in");
    }
    return 0;
}
