// The command lines of `codex` and `claude`, the integration configuration
// handed to them and the variables that carry the integrations' tokens.

#include "AIClient.h"

#include "Platform/Error.h"
#include "Platform/Text.h"

#include <array>
#include <set>

namespace brevant {

namespace {

// Features of `codex` that a mail question never needs.
constexpr std::array<std::string_view, 25> kDisabledFeatures = {"shell_tool",
                                                                "unified_exec",
                                                                "apps",
                                                                "plugins",
                                                                "hooks",
                                                                "multi_agent",
                                                                "multi_agent_v2",
                                                                "code_mode",
                                                                "code_mode_host",
                                                                "computer_use",
                                                                "browser_use",
                                                                "browser_use_external",
                                                                "image_generation",
                                                                "view_image",
                                                                "skill_search",
                                                                "memories",
                                                                "shell_snapshot",
                                                                "workspace_dependencies",
                                                                "remote_plugin",
                                                                "in_app_browser",
                                                                "in_app_chat",
                                                                "in_app_local_automation",
                                                                "sleep_tool",
                                                                "goals",
                                                                "artifact"};

// Accepts 1 to 128 bytes of ASCII letters, digits, "_", "." and "-". Non-ASCII letters fail as
// well, because every byte of a multi-byte UTF-8 sequence lies outside these ranges. "list_items"
// passes; "a,b", "a b" and "--x y" do not.
bool isToolName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '.' || c == '-'))
            return false;
    return true;
}

// Both `codexArguments`, which names the variable, and `environment`, which sets it, build the
// name here, so the two agree. The key "notes" gives "BREVANT_MCP_NOTES".
std::string tokenVariable(std::string_view key) {
    return "BREVANT_MCP_" + text::uppercased(key);
}

} // namespace

// Quotes a value for the `-c name=value` overrides of `codex`. Text that is not valid UTF-8
// becomes the empty string literal, with no error raised. The five characters a"b\c come out as
// "a\"b\\c", outer quotes included.
std::string AIClient::toml(std::string_view value) {
    // A TOML basic string: the quote, the backslash and every control
    // character escaped (TOML refuses a raw DEL, which JSON allows), all else
    // as it is.
    if (!text::isValidUTF8(value)) return "\"\"";
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : value) {
        // Where `char` is signed, bytes from 0x80 up are negative and would pass the "below 0x20"
        // test. The unsigned copy keeps the bytes of multi-byte characters out of the escape
        // branch.
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 15];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

// `answer` calls this before it creates the run folder, so a refused request leaves nothing on
// disk. The builders below rely on it: they put the key unescaped into setting paths, tool names
// and variable names.
void AIClient::checkRuns(const std::vector<MCPRun>& tools) {
    std::set<std::string> keys;
    for (const MCPRun& run : tools) {
        if (!MCPServer::validKey(run.key))
            throw BrevantError("The integration " + run.name +
                               " can’t be handed to the AI tool. Delete it and add it again in Settings → "
                               "Integrations.");
        // With a repeated key, `mcpConfig` would keep the last integration's entry while
        // `environment` kept the first one's token.
        if (!keys.insert(run.key).second)
            throw BrevantError("Two tagged integrations share the key " + run.key +
                               ". Tag only one of them in this request.");
    }
}

// Works on a copy, so the request stays as it was. Names that fail `isToolName` are dropped
// silently, but a run that loses all its names stays in the list, so the result is empty only when
// the input is.
std::vector<MCPRun> AIClient::usableTools(const std::vector<MCPRun>& tools) {
    std::vector<MCPRun> usable = tools;
    for (MCPRun& run : usable) {
        std::erase_if(run.tools, [](const std::string& name) { return !isToolName(name); });
        std::erase_if(run.withheld, [](const std::string& name) { return !isToolName(name); });
    }
    return usable;
}

// `answer` passes n counted from 1, so a first image of type "IMAGE/PNG" becomes "image-1.png".
// The whole type has to match: "image/png; q=1" in second place becomes "image-2.bin".
std::string AIClient::imageFileName(std::size_t n, std::string_view mediaType) {
    // A fixed map: a media type written by a mail never shapes a path.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kExtensions = {{
        {"image/png", "png"},
        {"image/jpeg", "jpeg"},
        {"image/jpg", "jpg"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/heic", "heic"},
        {"image/heif", "heif"},
        {"image/bmp", "bmp"},
        {"image/tiff", "tiff"},
        {"image/avif", "avif"},
    }};
    std::string_view extension = "bin";
    for (const auto& [type, ext] : kExtensions)
        if (text::equalsIgnoringASCIICase(type, mediaType)) extension = ext;
    return "image-" + std::to_string(n) + "." + std::string(extension);
}

// `answer` reads answer.txt from the same folder once the process has ended, so the name here and
// the name there must change together. Image files must already exist when the command runs.
std::vector<std::string> AIClient::codexArguments(const std::filesystem::path& runFolder,
                                                  const std::string& model, const std::vector<MCPRun>& tools,
                                                  const std::vector<std::filesystem::path>& imageFiles) {
    std::vector<std::string> arguments = {"exec",
                                          "--json",
                                          "--ignore-user-config",
                                          "--ignore-rules",
                                          "--ephemeral",
                                          "--skip-git-repo-check",
                                          "--sandbox",
                                          "read-only",
                                          "--color",
                                          "never",
                                          "--output-last-message",
                                          (runFolder / "answer.txt").string(),
                                          "-c",
                                          "web_search=\"disabled\"",
                                          "-c",
                                          "approval_policy=\"never\"",
                                          "-c",
                                          "features.skip_host_skill_discovery=true"};
    for (std::string_view feature : kDisabledFeatures) {
        // Once an integration is tagged, this one feature is left out of the `--disable` list; the
        // other 24 are still switched off.
        if (feature == "code_mode_host" && !tools.empty()) continue;
        arguments.push_back("--disable");
        arguments.emplace_back(feature);
    }
    // An empty name adds no flag and leaves the choice to the tool. `answer` has already refused
    // names that start with "-", which could be read as an option.
    if (!model.empty()) {
        arguments.push_back("--model");
        arguments.push_back(model);
    }
    // The key stands bare in a dotted TOML path, where a dot inside it would open another level.
    // Key "notes" with tools "search" and "read" gives
    // mcp_servers.notes.enabled_tools=["search","read"]; a run without tools gives an empty list.
    for (const MCPRun& run : tools) {
        std::string prefix = "mcp_servers." + run.key;
        std::vector<std::string> names;
        for (const std::string& name : run.tools)
            names.push_back(toml(name));
        arguments.insert(arguments.end(), {"-c", prefix + ".url=" + toml(run.url), "-c",
                                           prefix + ".enabled_tools=[" + text::join(names, ",") + "]", "-c",
                                           prefix + ".default_tools_approval_mode=\"approve\""});
        // Only the variable's name goes on the command line, which other processes may be able to
        // list. The token itself travels through `environment`.
        if (run.token) {
            arguments.push_back("-c");
            arguments.push_back(prefix + ".bearer_token_env_var=" + toml(tokenVariable(run.key)));
        }
    }
    for (const auto& file : imageFiles) {
        arguments.push_back("--image");
        arguments.push_back(file.string());
    }
    // "--" ends the options, so the "-" after it is taken as the prompt argument, which tells
    // `codex` to read the prompt from standard input.
    arguments.push_back("--");
    arguments.push_back("-");
    return arguments;
}

// The caller writes mcp.json into the run folder before the start, even with no integrations,
// since `--mcp-config` is passed in every case.
std::vector<std::string> AIClient::claudeArguments(const std::filesystem::path& runFolder,
                                                   const std::string& model, const std::vector<MCPRun>& tools,
                                                   bool hasImages) {
    // Either tools or images switch the output to a stream of JSON events; a plain question gets a
    // single JSON result.
    bool streaming = !tools.empty() || hasImages;
    std::vector<std::string> arguments = {"--print",
                                          "--output-format",
                                          streaming ? "stream-json" : "json",
                                          "--tools",
                                          "",
                                          "--strict-mcp-config",
                                          "--mcp-config",
                                          (runFolder / "mcp.json").string(),
                                          "--no-session-persistence",
                                          "--disable-slash-commands"};
    // Exactly one of the two modes is passed: an empty list of setting sources with integrations,
    // safe mode without.
    if (!tools.empty()) {
        arguments.push_back("--setting-sources");
        arguments.push_back("");
    } else {
        arguments.push_back("--safe-mode");
    }
    // In print mode `claude` refuses stream-json output without this flag.
    if (streaming) arguments.push_back("--verbose");
    // Images travel inside standard input here; `answer` writes them as files only for `codex`.
    if (hasImages) {
        arguments.push_back("--input-format");
        arguments.push_back("stream-json");
    }
    // `claude` names an integration's tool by server and tool: "search" of key "notes" is
    // mcp__notes__search. The server part must equal the key used in `mcpConfig`.
    std::vector<std::string> allowed;
    for (const MCPRun& run : tools)
        for (const std::string& name : run.tools)
            allowed.push_back("mcp__" + run.key + "__" + name);
    // The flag takes every argument up to the next option, so it is left out when there are no
    // names, and only options may follow the list.
    if (!allowed.empty()) {
        arguments.push_back("--allowedTools");
        arguments.insert(arguments.end(), allowed.begin(), allowed.end());
    }
    // The rest of each integration's tools are refused by name, so that what
    // the AI tool may call never rests on its own defaults.
    std::vector<std::string> refused;
    for (const MCPRun& run : tools)
        for (const std::string& name : run.withheld)
            refused.push_back("mcp__" + run.key + "__" + name);
    if (!refused.empty()) {
        arguments.push_back("--disallowedTools");
        arguments.insert(arguments.end(), refused.begin(), refused.end());
    }
    if (!model.empty()) {
        arguments.push_back("--model");
        arguments.push_back(model);
    }
    return arguments;
}

// The result holds the tokens in clear, so `answer` writes it with `writePrivateFile`. No runs
// give an empty "mcpServers" object.
std::string AIClient::mcpConfig(const std::vector<MCPRun>& tools) {
    Json servers = Json::object();
    for (const MCPRun& run : tools) {
        Json headers = Json::object();
        // Without a token the "headers" object is still written, but empty.
        if (run.token) headers["Authorization"] = "Bearer " + *run.token;
        servers[run.key] = Json{{"type", "http"}, {"url", run.url}, {"headers", std::move(headers)}};
    }
    return dumpJSON(Json{{"mcpServers", std::move(servers)}});
}

// Runs without a token add no variable, matching `codexArguments`, which names one under the same
// condition. `answer` passes the map to the process for either provider.
std::map<std::string, std::string> AIClient::environment(const std::vector<MCPRun>& tools) {
    std::map<std::string, std::string> variables;
    for (const MCPRun& run : tools)
        if (run.token) variables.emplace(tokenVariable(run.key), *run.token);
    return variables;
}

} // namespace brevant
