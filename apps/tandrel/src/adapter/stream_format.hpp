// Reading the replies of AI services: stream formats, dot paths into JSON, splitting a streamed
// reply into payloads, taking the text out of one payload, and the cut excerpt notices show.
// Plain functions and one splitter that keeps a stream's unfinished tail between pieces; no I/O.
#pragma once
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_reader.hpp"

namespace tandrel {

enum class StreamFormat { OpenAiSse, AnthropicSse, Ndjson };

// A configured name that is no stream format; `text` is "unknown stream_format: {name}".
struct StreamFormatError {
    std::string text;
};

// Exactly one of "openai-sse", "openai", "anthropic-sse", "anthropic", "ndjson", "ollama".
std::expected<StreamFormat, StreamFormatError> parse_stream_format(std::string_view text);

// The stream path an adapter of this format uses when its configuration names none.
std::string_view default_stream_path(StreamFormat format);

// Dot path ("choices.0.delta.content"): numeric segments index arrays only, others name members.
// Empty segments are skipped; no segments selects the value itself.
std::optional<nlohmann::json> json_path_get(const nlohmann::json& value, std::string_view path);

struct StreamSplit {
    std::vector<std::string> payloads;
    std::string rest;   // unfinished tail, to be put before the next data
    bool done = false;  // the end marker was among the complete events or lines
};

// Cuts complete server-sent events (both SSE formats) or lines (NDJSON) off the buffer.
StreamSplit split_stream_chunks(std::string_view buffer, StreamFormat format);

// split_stream_chunks for a reply that arrives piece by piece, the unfinished tail kept inside. The
// search for the end of an event or a line goes on where the last one stopped, so a piece costs about
// its own length, however long an event that never ends has grown.
class StreamSplitter {
public:
    explicit StreamSplitter(StreamFormat format) : format_(format) {}
    // What the pieces so far complete, in split_stream_chunks' terms; `rest` stays empty.
    StreamSplit feed(std::string_view piece);
    // The unfinished tail.
    std::string_view rest() const { return buffer_; }
    // Bytes the searches for ends have looked at so far.
    std::size_t bytes_searched() const { return bytes_searched_; }

private:
    StreamFormat format_;
    std::string buffer_;
    std::size_t search_from_ = 0;  // in buffer_: no end of an event or a line starts before it
    std::size_t bytes_searched_ = 0;
};

// The text of one payload: nullopt when it is no JSON or nothing stands at the path; the empty
// text for an Anthropic payload that is not a content delta; strings as content, other values as
// compact JSON.
std::optional<std::string> extract_stream_text(std::string_view payload, StreamFormat format, std::string_view path);

// Decodes a byte stream as UTF-8 piece by piece: the bytes of a character cut at the end of a piece
// are held back until the next, invalid sequences become U+FFFD.
class Utf8StreamDecoder {
public:
    std::string feed(std::string_view bytes);
    // Bytes held back from an unfinished character.
    const std::string& pending() const { return pending_; }

private:
    std::string pending_;
};

// One JSON document, nested at most kMaxJsonDepth deep, or the fault with the JSON reader's error text.
// A leading byte-order mark is no white space and a NUL no end of the text: a text with either is no JSON.
std::expected<nlohmann::json, JsonFault> parse_json(std::string_view text);

// A JSON value as output text: a string's content, anything else as compact JSON (null -> "null").
std::string json_output_text(const nlohmann::json& value);

// Compact JSON text (sorted keys), invalid UTF-8 replaced.
std::string compact_json(const nlohmann::json& value);

// The text whole when at most max_bytes long, else its first max_bytes bytes (ending on a character
// boundary) followed by "…".
std::string cut_for_display(std::string_view text, std::size_t max_bytes);

// Compact JSON of the value cut to max_bytes bytes (on a character boundary) followed by "…"
// when longer.
std::string truncate_display(const nlohmann::json& value, std::size_t max_bytes);

}  // namespace tandrel
