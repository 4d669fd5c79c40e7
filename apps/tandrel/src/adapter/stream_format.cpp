#include "adapter/stream_format.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace tandrel {

using nlohmann::json;

std::expected<StreamFormat, StreamFormatError> parse_stream_format(std::string_view text) {
    if (text == "openai-sse" || text == "openai") return StreamFormat::OpenAiSse;
    if (text == "anthropic-sse" || text == "anthropic") return StreamFormat::AnthropicSse;
    if (text == "ndjson" || text == "ollama") return StreamFormat::Ndjson;
    return std::unexpected(StreamFormatError{"unknown stream_format: " + std::string(text)});
}

std::string_view default_stream_path(StreamFormat format) {
    switch (format) {
        case StreamFormat::OpenAiSse: return "choices.0.delta.content";
        case StreamFormat::AnthropicSse: return "delta.text";
        case StreamFormat::Ndjson: return "response";
    }
    return "response";
}

namespace {

// "+"? digits, within 64 bits; anything else is a member name.
std::optional<std::uint64_t> path_index(std::string_view segment) {
    if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
    if (segment.empty()) return std::nullopt;
    for (char c : segment)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t index = 0;
    auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
    if (ec != std::errc{} || end != segment.data() + segment.size()) return std::nullopt;
    return index;
}

const json* step_into(const json& current, std::string_view segment) {
    if (auto index = path_index(segment)) {
        if (!current.is_array() || *index >= current.size()) return nullptr;
        return &current[static_cast<std::size_t>(*index)];
    }
    if (!current.is_object()) return nullptr;
    auto it = current.find(std::string(segment));
    return it == current.end() ? nullptr : &*it;
}

void add_sse_line(std::string_view line, StreamSplit& split) {
    if (line.starts_with("data: ")) {
        std::string_view value = line.substr(6);
        if (trim_unicode(value) == "[DONE]") {
            split.done = true;
        } else {
            split.payloads.emplace_back(value);
        }
    } else if (line.starts_with("data:")) {
        std::string_view value = trim_unicode(line.substr(5));
        if (value == "[DONE]") {
            split.done = true;
        } else {
            split.payloads.emplace_back(value);
        }
    }
}

void add_sse_event(std::string_view event, StreamSplit& split) {
    while (true) {
        std::size_t lf = event.find('\n');
        std::string_view line = event.substr(0, lf);
        // The event's last line stood right before the blank-line pair in the buffer, so its CR
        // was directly before a line feed too.
        if (line.ends_with('\r')) line.remove_suffix(1);
        add_sse_line(line, split);
        if (lf == std::string_view::npos) break;
        event.remove_prefix(lf + 1);
    }
}

bool carries_done_marker(std::string_view payload) {
    auto document = parse_json(payload);
    if (!document || !document->is_object()) return false;
    auto it = document->find("done");
    return it != document->end() && it->is_boolean() && it->get<bool>();
}

void add_ndjson_line(std::string_view line, StreamSplit& split) {
    line = trim_unicode(line);
    if (line.empty()) return;
    if (carries_done_marker(line)) split.done = true;
    split.payloads.emplace_back(line);
}

}  // namespace

StreamSplit StreamSplitter::feed(std::string_view piece) {
    buffer_.append(piece);
    const std::string_view buffer(buffer_);
    const bool lines = format_ == StreamFormat::Ndjson;
    // An event ends at a blank line, an NDJSON line at its line feed.
    const std::string_view end_mark = lines ? "\n" : "\n\n";
    StreamSplit split;
    std::size_t start = 0;  // of the first event or line not cut off yet
    for (;;) {
        const std::size_t end = buffer.find(end_mark, search_from_);
        bytes_searched_ += (end == std::string_view::npos ? buffer.size() : end + end_mark.size()) - search_from_;
        if (end == std::string_view::npos) break;
        const std::string_view unit = buffer.substr(start, end - start);
        if (lines) {
            add_ndjson_line(unit, split);
        } else {
            add_sse_event(unit, split);
        }
        start = end + end_mark.size();
        search_from_ = start;
    }
    // The last byte may be the first of the mark that the next piece completes.
    const std::size_t overlap = end_mark.size() - 1;
    search_from_ = std::max(start, buffer.size() > overlap ? buffer.size() - overlap : 0) - start;
    // What is cut off lies within this piece (and the byte before it), so moving the tail costs no more.
    buffer_.erase(0, start);
    return split;
}

std::optional<json> json_path_get(const json& value, std::string_view path) {
    const json* current = &value;
    while (true) {
        std::size_t dot = path.find('.');
        std::string_view segment = path.substr(0, dot);
        if (!segment.empty()) {
            current = step_into(*current, segment);
            if (current == nullptr) return std::nullopt;
        }
        if (dot == std::string_view::npos) break;
        path.remove_prefix(dot + 1);
    }
    return *current;
}

StreamSplit split_stream_chunks(std::string_view buffer, StreamFormat format) {
    StreamSplitter splitter(format);
    StreamSplit split = splitter.feed(buffer);
    split.rest = std::string(splitter.rest());
    return split;
}

std::optional<std::string> extract_stream_text(std::string_view payload, StreamFormat format, std::string_view path) {
    auto parsed = parse_json(payload);
    if (!parsed) return std::nullopt;
    const json& document = *parsed;
    if (format == StreamFormat::AnthropicSse) {
        auto type = document.is_object() ? document.find("type") : document.end();
        if (!document.is_object() || type == document.end() || !type->is_string() ||
            type->get_ref<const std::string&>() != "content_block_delta")
            return std::string();
    }
    auto found = json_path_get(document, path);
    if (!found) return std::nullopt;
    return json_output_text(*found);
}

namespace {

// Length of a sequence starting with this lead byte, 0 for a byte that cannot start one.
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `tail` (starting at a lead byte) is the start of a well-formed character still missing bytes.
bool is_unfinished_character(std::string_view tail) {
    const auto lead = static_cast<unsigned char>(tail[0]);
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0 || tail.size() >= length) return false;
    for (std::size_t i = 1; i < tail.size(); ++i) {
        const auto c = static_cast<unsigned char>(tail[i]);
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (i == 1) {  // the second byte's range rules out overlong forms, surrogates and > U+10FFFF
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        if (c < low || c > high) return false;
    }
    return true;
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
    std::string data = std::move(pending_);
    pending_.clear();
    data.append(bytes);
    const std::size_t scan_from = data.size() > 3 ? data.size() - 3 : 0;
    for (std::size_t start = data.size(); start-- > scan_from;) {
        const auto c = static_cast<unsigned char>(data[start]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        if (is_unfinished_character(std::string_view(data).substr(start))) {
            pending_ = data.substr(start);
            data.resize(start);
        }
        break;
    }
    return utf8_lossy(data);
}

namespace {

// The library skips a leading byte-order mark and stops at a NUL as at the end of the text. Neither is
// white space or an end for us, so a text with either is no JSON, and the strict reader, which never
// takes a leading mark or a raw NUL, tells where it stops being one.
std::optional<JsonFault> bom_or_nul_fault(std::string_view text) {
    if (!text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos) return std::nullopt;
    auto strict = read_json(text);
    if (!strict) return std::move(strict.error());
    return JsonFault{"byte-order mark or NUL in JSON text"};
}

}  // namespace

std::expected<json, JsonFault> parse_json(std::string_view text) {
    // Bounded before the library builds it: what comes after (path copies, output text) recurses.
    if (auto too_deep = nesting_fault(text)) return std::unexpected(std::move(*too_deep));
    if (auto fault = bom_or_nul_fault(text)) return std::unexpected(std::move(*fault));
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(JsonFault{e.what()});
    }
}

std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string json_output_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    return compact_json(value);
}

std::string cut_for_display(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return std::string(text);
    return std::string(text.substr(0, utf8_floor_boundary(text, max_bytes))) + "…";
}

std::string truncate_display(const json& value, std::size_t max_bytes) {
    return cut_for_display(compact_json(value), max_bytes);
}

}  // namespace tandrel
