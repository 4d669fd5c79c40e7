/*
 * Turns the configured adapter entries into usable adapters and finds one of them by id. Each
 * entry is sent by its kind to a builder, which fills in defaults, raises short timeouts to a
 * floor and hands over finished settings. A builder that cannot use its entry logs the reason and
 * returns null, and the registry leaves that entry out, so one bad entry does not stop the others
 * from loading. The registry keeps the order of the configuration, which decides the winner when
 * two adapters share an id.
 */
#include "registry.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "adapter/builtin.hpp"
#include "adapter/cli.hpp"
#include "adapter/http.hpp"
#include "adapter/stream_format.hpp"
#include "adapter/tool_loop.hpp"
#include "adapter/tools.hpp"
#include "adapter/websocket.hpp"
#include "log.hpp"
#include "util/text.hpp"

namespace tandrel {

namespace {

// Stands in for a missing body_template, for HTTP and websocket alike. The placeholder has no
// quotes around it, so the result is valid JSON only when a complete JSON value takes its place.
constexpr std::string_view kDefaultTemplate = R"({"prompt":{prompt}})";

// Upper-case forms that are longer than one character (the unconditional special casings).
const char* special_upper(char32_t cp) {
    // towupper_l maps one character to exactly one, so it cannot produce these forms; the caller
    // must ask here first. Null means the character has no such form.
    switch (cp) {
        case U'\u00DF': return "SS";
        case U'\u0149': return "\u02BCN";
        case U'\u01F0': return "J\u030C";
        case U'\u0587': return "\u0535\u0552";
        case U'\u1E96': return "H\u0331";
        case U'\u1E97': return "T\u0308";
        case U'\u1E98': return "W\u030A";
        case U'\u1E99': return "Y\u030A";
        case U'\u1E9A': return "A\u02BE";
        case U'\uFB00': return "FF";
        case U'\uFB01': return "FI";
        case U'\uFB02': return "FL";
        case U'\uFB03': return "FFI";
        case U'\uFB04': return "FFL";
        case U'\uFB05': return "ST";  // NOLINT(bugprone-branch-clone): both ligatures of s and t
        case U'\uFB06': return "ST";
        default: return nullptr;
    }
}

// The method as the request would name it: every character in its upper-case form.
std::string unicode_upper(std::string_view text) {
    // Created once, at the first call, and kept for the life of the process, so the result does
    // not depend on the global locale. It is zero when the system lacks C.UTF-8; characters beyond
    // ASCII then pass through unchanged.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Moves `i` past the character it reads; the loop has no step of its own.
        const char32_t cp = next_code_point(text, i);
        if (const char* special = special_upper(cp)) {
            out += special;
        } else if (cp < 0x80) {
            // Plain arithmetic keeps ASCII independent of the locale: 'p' is 0x70, less 0x61 plus
            // 0x41 gives 0x50, 'P'.
            out.push_back(cp >= 'a' && cp <= 'z' ? static_cast<char>(cp - 'a' + 'A') : static_cast<char>(cp));
        } else if (utf8 != static_cast<locale_t>(0)) {
            append_utf8(out, static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8)));
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

// An absent method means POST, but an empty one is an error. Case does not matter: "patch" gives
// Patch, and even "po" followed by U+FB06 becomes "POST". The error shows the upper-case form, not
// the configured spelling.
std::expected<HttpMethod, AdapterError> parse_method(const std::optional<std::string>& configured) {
    const std::string upper = unicode_upper(configured.value_or("POST"));
    if (upper == "GET") return HttpMethod::Get;
    if (upper == "POST") return HttpMethod::Post;
    if (upper == "PUT") return HttpMethod::Put;
    if (upper == "PATCH") return HttpMethod::Patch;
    return std::unexpected(AdapterError::failed("unsupported http method: " + upper));
}

AdapterPtr build_cli(const AdapterConfig& entry) {
    return std::make_shared<const CliAdapter>(
        CliAdapterSettings{entry.id, entry.command.value_or("/bin/echo"), entry.args});
}

// Nothing comes back both when no tools are listed and when none of them yields a definition; the
// HTTP adapter is then still built, without tools, and may stream instead.
std::optional<ToolMode> build_tool_mode(const AdapterConfig& entry) {
    if (entry.tools.empty()) return std::nullopt;
    auto definitions = tool_definitions(entry.tools);
    if (definitions.empty()) {
        log::error(log::kRuntime, "tools 全部 invalid; 退化为非 tool 模式",
                   {log::text("id", entry.id), log::list("tools", entry.tools)});
        return std::nullopt;
    }
    return ToolMode{entry.model.value_or("gpt-4o"), std::move(definitions), entry.max_iterations.value_or(5),
                    entry.history_window.value_or(0)};
}

// A bad format costs only the streaming, not the adapter, whereas build_websocket drops the entry
// for the same error.
std::optional<HttpStreamSettings> build_http_streaming(const AdapterConfig& entry) {
    if (!entry.stream) return std::nullopt;
    const std::string format_text = entry.stream_format.value_or("openai-sse");
    auto format = parse_stream_format(format_text);
    if (!format) {
        log::error(log::kRuntime, "stream_format 无效; 退化为非流式",
                   {log::text("id", entry.id), log::text("error", format.error().text)});
        return std::nullopt;
    }
    return HttpStreamSettings{*format, entry.stream_path.value_or(std::string(default_stream_path(*format)))};
}

AdapterPtr build_http(const AdapterConfig& entry) {
    if (!entry.url) {
        log::error(log::kRuntime, "http adapter 缺 url; skipped", {log::text("id", entry.id)});
        return nullptr;
    }
    HttpAdapterSettings settings;
    settings.id = entry.id;
    settings.url = *entry.url;
    settings.body_template = entry.body_template.value_or(std::string(kDefaultTemplate));
    settings.response_path = entry.response_path.value_or("response");
    settings.headers = entry.headers;
    settings.tool_mode = build_tool_mode(entry);
    // The window defaults to 0, so tool mode keeps no history unless the entry asks for it.
    if (settings.tool_mode && settings.tool_mode->history_window > 0) settings.history = make_history_store();
    // In tool mode the stream keys play no part.
    if (!settings.tool_mode) settings.streaming = build_http_streaming(entry);
    // Must follow the streaming decision, which sets the floor. The default of 60 stays 60 for a
    // plain request but becomes 300 for a stream; a configured 2 becomes 5 or 300.
    const std::uint64_t minimum = settings.streaming ? 300 : 5;
    settings.timeout_seconds = std::max<std::uint64_t>(entry.timeout_seconds.value_or(60), minimum);

    // Takes the id from `entry`, because `settings` has already been moved from when
    // make_http_adapter fails.
    auto fail = [&entry](const AdapterError& error) -> AdapterPtr {
        log::error(log::kRuntime, "http adapter build failed; skipped",
                   {log::text("id", entry.id), log::text("error", error.text)});
        return nullptr;
    };
    auto method = parse_method(entry.method);
    if (!method) return fail(method.error());
    settings.method = *method;
    auto adapter = make_http_adapter(std::move(settings));
    if (!adapter) return fail(adapter.error());
    return std::move(*adapter);
}

AdapterPtr build_websocket(const AdapterConfig& entry) {
    if (!entry.url) {
        log::error(log::kRuntime, "websocket adapter 缺 url; skipped", {log::text("id", entry.id)});
        return nullptr;
    }
    auto format = parse_stream_format(entry.stream_format.value_or("ndjson"));
    if (!format) {
        log::error(log::kRuntime, "websocket stream_format 无效; skipped",
                   {log::text("id", entry.id), log::text("error", format.error().text)});
        return nullptr;
    }
    WebSocketAdapterSettings settings;
    settings.id = entry.id;
    settings.url = *entry.url;
    settings.send_template = entry.body_template.value_or(std::string(kDefaultTemplate));
    settings.stream_path = entry.stream_path.value_or(std::string(default_stream_path(*format)));
    // Both keys are needed; with only one of them, no done test is set.
    if (entry.done_path && entry.done_value)
        settings.done_test = WebSocketDoneTest{*entry.done_path, *entry.done_value};
    // The floor applies to configured values only: 10 becomes 30, 45 stays, and an absent value
    // gives 120.
    settings.timeout_seconds = entry.timeout_seconds ? std::max<std::uint64_t>(*entry.timeout_seconds, 30) : 120;
    settings.stream_format = *format;
    return std::make_shared<const WebSocketAdapter>(std::move(settings));
}

std::vector<std::string> builtin_ids() {
    std::vector<std::string> ids;
    for (const auto& builtin : builtin_tools()) ids.emplace_back(builtin.id);
    return ids;
}

// The id does double duty here: it selects the built-in tool as well as naming the entry.
AdapterPtr build_builtin(const AdapterConfig& entry) {
    auto adapter = make_builtin_adapter(entry.id);
    if (!adapter) {
        log::error(log::kRuntime, "未知 builtin id; skipped",
                   {log::text("id", entry.id), log::list("known", builtin_ids())});
        return nullptr;
    }
    log::info(log::kRuntime, "builtin adapter registered", {log::text("id", entry.id)});
    return adapter;
}

// Kinds are compared exactly, so "HTTP" ends at the warning and is skipped.
AdapterPtr build_adapter(const AdapterConfig& entry) {
    if (entry.kind == "cli") return build_cli(entry);
    if (entry.kind == "http") return build_http(entry);
    if (entry.kind == "websocket" || entry.kind == "ws") return build_websocket(entry);
    if (entry.kind == "builtin") return build_builtin(entry);
    log::warn(log::kRuntime, "unknown adapter kind; skipped",
              {log::text("id", entry.id), log::text("kind", entry.kind)});
    return nullptr;
}

}  // namespace

// The result is never null; with no usable entry it is an empty registry. Duplicate ids are all
// kept.
std::shared_ptr<const AdapterRegistry> build_adapter_registry(const std::vector<AdapterConfig>& entries) {
    auto registry = std::make_shared<AdapterRegistry>();
    for (const auto& entry : entries) {
        if (auto adapter = build_adapter(entry)) registry->push_back(std::move(adapter));
    }
    return registry;
}

std::shared_ptr<const AdapterRegistry> build_registry(const Config& config) {
    return build_adapter_registry(config.adapter);
}

// The first match wins, and null means no adapter has that id. The pointer is borrowed: the caller
// must keep the registry alive while using it.
const Adapter* find_adapter(const AdapterRegistry& registry, std::string_view id) {
    for (const auto& adapter : registry) {
        if (adapter->id() == id) return adapter.get();
    }
    return nullptr;
}

}  // namespace tandrel
