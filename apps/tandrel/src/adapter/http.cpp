/*
 * Sends a prompt to the configured HTTP API and turns the reply into output items. An invocation
 * either goes to the tool loop or fills the body template, checks the result as JSON, sends it,
 * and reads the reply whole or piece by piece. Both readers and the failure helper close the
 * output with an end item before they return; a failure also hands the caller an AdapterError.
 * Settings and client are set at construction and shared by the adapter's invocations.
 */
#include "adapter/http.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/prompt_template.hpp"
#include "adapter/stream_format.hpp"
#include "adapter/tool_loop.hpp"
#include "net/http_client.hpp"
#include "net/own_strand.hpp"
#include "util/text.hpp"

namespace tandrel {

namespace {

// The notice goes to the output for the reader, the reason to the caller in the error. The end
// item is sent here too, so callers must not emit another one.
asio::awaitable<InvokeResult> fail(OutputSender& output, std::string notice, std::string reason) {
    co_await emit(output, OutputItem::err(std::move(notice)));
    co_await emit(output, OutputItem::end());
    co_return std::unexpected(AdapterError::failed(std::move(reason)));
}

// The whole body as text; a body that cannot be read counts as empty.
asio::awaitable<std::string> body_text(net::HttpResponse& response) {
    auto body = co_await response.read_body();
    co_return body ? utf8_lossy(*body) : std::string();
}

// A reply over the client's body limit is reported as such; any other body that cannot be read counts
// as empty and so is no JSON.
asio::awaitable<InvokeResult> read_plain_reply(const HttpAdapterSettings& settings, std::size_t body_limit,
                                               net::HttpResponse& response, OutputSender& output) {
    auto body = co_await response.read_body();
    // Tested before the body is turned into text, because below this point an oversized reply
    // would look the same as an empty one.
    if (!body && body.error().kind == net::HttpErrorKind::BodyTooLarge)
        co_return co_await fail(output, fmt::format("[http] 响应超过大小上限 {} 字节\n", body_limit),
                                "response too large: " + body.error().text);
    const std::string text = body ? utf8_lossy(*body) : std::string();
    auto reply = parse_json(text);
    if (!reply)
        co_return co_await fail(output, fmt::format("[http] 响应不是 JSON: {}\n原文: {}\n", reply.error().text, text),
                                "response not json: " + reply.error().text);
    // With the path "choices.0.message.content" this takes the member "choices", its element 0,
    // then "message" and "content". An empty path selects the whole reply.
    auto value = json_path_get(*reply, settings.response_path);
    if (!value)
        co_return co_await fail(output,
                                fmt::format("[http] response_path '{}' 在响应里找不到, 原文摘要: {}\n",
                                            settings.response_path, truncate_display(*reply, 200)),
                                "response_path 找不到");
    // A string goes out as its content without quotes, any other value as compact JSON: "hi" gives
    // hi, [1, 2] gives [1,2].
    co_await emit(output, OutputItem::out(json_output_text(*value)));
    co_await emit(output, OutputItem::out("\n"));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

// Every payload's text goes out as soon as its event or line is complete. Read errors and silence
// end the stream with a notice, not a failure.
asio::awaitable<InvokeResult> read_streamed_reply(const HttpAdapterSettings& settings, const HttpStreamSettings& stream,
                                                  net::HttpResponse& response, OutputSender& output) {
    // Decoding comes before splitting, so a character cut between two pieces stays intact: of the
    // bytes E4 BD | A0 the first two are held back until the third arrives.
    Utf8StreamDecoder decoder;
    StreamSplitter splitter(stream.format);
    bool done = false;
    while (!done) {
        // The silence limit is passed anew for each piece, so it bounds the gap between pieces and
        // not the length of the stream.
        auto piece = co_await response.next_piece(settings.stream_silence_limit);
        if (!piece) {
            if (piece.error().kind == net::HttpErrorKind::Idle) {
                co_await emit(output, OutputItem::err("[http stream] 60s 没收到任何 chunk, 上游可能卡住, 中断\n"));
            } else {
                co_await emit(output,
                              OutputItem::err(fmt::format("[http stream] read error: {}\n", piece.error().text)));
            }
            break;
        }
        // A successful read without a piece is the normal end of the body, so no notice is sent.
        if (!*piece) break;
        StreamSplit split = splitter.feed(decoder.feed(**piece));
        // The flag ends the loop only after the payloads below have gone out. The NDJSON line
        // {"response":"x","done":true} sets it and still delivers x.
        done = split.done;
        for (const auto& payload : split.payloads) {
            // Payloads that are no JSON or have nothing at the path are skipped, not treated as
            // failures; an OpenAI delta holding only a role is such a case.
            auto text = extract_stream_text(payload, stream.format, stream.stream_path);
            if (text && !text->empty()) co_await emit(output, OutputItem::out(std::move(*text)));
        }
    }
    // Reached from the end marker, the end of the body and read errors alike, so the output is
    // closed the same way each time.
    co_await emit(output, OutputItem::out("\n"));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace

// The base class is initialised before the members, so settings.id is read before settings is
// moved from.
HttpAdapter::HttpAdapter(HttpAdapterSettings settings, std::shared_ptr<net::HttpClient> client)
    : Adapter(settings.id), settings_(std::move(settings)), client_(std::move(client)) {}

// Built from the settings alone; no request is made.
asio::awaitable<HealthReport> HttpAdapter::health() const {
    co_return HealthReport{fmt::format("http {} (timeout {}s)", settings_.url, settings_.timeout_seconds), std::nullopt,
                           true};
}

asio::awaitable<InvokeResult> HttpAdapter::invoke(InvokeRequest request, OutputSender output) const {
    // Neither coroutine runs until it is awaited, so creating it here and passing it on makes its
    // whole body run on the strand. Request and output are moved in, while the adapter itself must
    // outlive the run.
    auto run = settings_.tool_mode ? run_tool_loop(settings_, *client_, std::move(request), std::move(output))
                                   : invoke_plain_or_streaming(std::move(request), std::move(output));
    co_return co_await net::on_own_strand(std::move(run));
}

asio::awaitable<InvokeResult> HttpAdapter::invoke_plain_or_streaming(InvokeRequest request, OutputSender output) const {
    std::string body = fill_prompt_template(settings_.body_template, request.prompt);
    // Checked after filling, since the placeholder brings its own quotes: {"q": {prompt}} becomes
    // {"q": "hi"}, whereas {"q": "{prompt}"} becomes {"q": ""hi""} and is refused before anything
    // is sent.
    if (auto bad = json_syntax_error(body))
        co_return co_await fail(output, fmt::format("[http] body_template 替换后不是合法 JSON: {}\n", *bad),
                                "bad body json: " + *bad);

    auto response = co_await client_->send(adapter_request(settings_, std::move(body)));
    if (!response)
        co_return co_await fail(output, fmt::format("[http] 请求失败: {}\n", response.error().text),
                                "http send: " + response.error().text);
    if (!response->is_success()) {
        // The server's error text goes only into the notice; the returned reason carries just the
        // status.
        const std::string text = co_await body_text(*response);
        co_return co_await fail(output, fmt::format("[http] HTTP {}: {}\n", response->status_text(), text),
                                "http " + response->status_text());
    }
    if (settings_.streaming) co_return co_await read_streamed_reply(settings_, *settings_.streaming, *response, output);
    // The limit is handed over only to be named in the notice; the client is what enforces it.
    co_return co_await read_plain_reply(settings_, client_->options().max_body_bytes, *response, output);
}

std::expected<std::shared_ptr<const HttpAdapter>, AdapterError> make_http_adapter(HttpAdapterSettings settings) {
    net::HttpClientOptions options;
    options.total_timeout = clamped_limit(settings.timeout_seconds);
    // Connecting is part of the whole request, so its limit may not exceed the total: with a total
    // of 5 s, a longer connect default drops to 5 s.
    options.connect_timeout = std::min(options.connect_timeout, options.total_timeout);
    auto client = net::HttpClient::create(std::move(options));
    if (!client) return std::unexpected(AdapterError::failed("http client build: " + client.error().text));
    return std::make_shared<const HttpAdapter>(std::move(settings), std::move(*client));
}

}  // namespace tandrel
