// What an authorization server sends during an integration sign-in:
// protected-resource and authorization-server metadata, the registration and
// token answers, and the browser's redirect. Readers give their value or throw
// MCPError (or BrevantError for a registration answer that is not JSON); every
// endpoint they accept is https or plain http on 127.0.0.1, an access token
// can be sent as a header, and an expiry is a finite date.
//
// Input: resource metadata, server metadata, registration answer, token
// answer, callback address, cut at "\n\x01\n".

#include "MCP.h"
#include "Platform/Error.h"
#include "Platform/URL.h"
#include "Support.h"

#include <cmath>

using namespace brevant;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fuzz::parts(fuzz::text(data, size), 5);
    const std::string server = "https://mcp.example.com/mcp";

    if (auto metadata = mcp::parseObject(parts[0])) {
        mcpauth::describesResource(*metadata, server);
        if (auto issuer = mcpauth::authorizationServer(*metadata)) {
            fuzz::check(url::isSecureOrLoopback(*issuer), "authorization server", *issuer);
            fuzz::checkUTF8(*issuer, "authorization server");
            for (const auto& address : MCPAuthorization::wellKnown(*issuer, "oauth-authorization-server"))
                fuzz::check(url::parse(address).has_value(), "well-known address", address);
        }
    }
    if (auto metadata = mcp::parseObject(parts[1])) {
        mcpauth::issuedBy(*metadata, "https://as.example.com/");
        if (auto read = mcpauth::readServerMetadata(*metadata)) {
            for (const std::string* endpoint :
                 {&read->authorizationEndpoint, &read->tokenEndpoint, &read->registrationEndpoint}) {
                fuzz::check(url::isSecureOrLoopback(*endpoint), "endpoint", *endpoint);
                fuzz::checkUTF8(*endpoint, "endpoint");
            }
            fuzz::checkUTF8(read->scope, "scope");
            auto address =
                url::appendingQuery(read->authorizationEndpoint, {{"state", "s"}, {"scope", "a b"}});
            if (address) fuzz::check(url::parse(*address).has_value(), "authorization address", *address);
        }
    }
    for (long status : {200L, 201L, 400L}) {
        try {
            fuzz::checkUTF8(mcpauth::readRegistration(status, parts[2]), "client id");
            fuzz::check(status != 400, "a refused registration gives no client");
        } catch (const BrevantError& error) {
            fuzz::checkUTF8(error.what(), "registration failure");
        }
        try {
            auto tokens = mcpauth::readTokens(status, parts[3], Date(800000000));
            fuzz::check(status != 400, "a refused exchange gives no token");
            fuzz::check(!tokens.access.empty(), "an access token");
            for (unsigned char c : tokens.access)
                fuzz::check(c >= 0x20 && c != 0x7f, "the access token can be a header");
            fuzz::checkUTF8(tokens.access, "access token");
            fuzz::checkUTF8(tokens.refresh, "refresh token");
            if (tokens.expires) fuzz::check(std::isfinite(tokens.expires->seconds), "a finite expiry");
        } catch (const MCPError& error) {
            fuzz::check(std::string(error.what()) ==
                            "The server didn't issue an access token. Connect again.",
                        "token failure", error.what());
        }
    }
    try {
        fuzz::checkUTF8(text::lossyUTF8(mcpauth::readCallback(parts[4], "expected-state")), "code");
    } catch (const MCPError&) {
    }
    return 0;
}
