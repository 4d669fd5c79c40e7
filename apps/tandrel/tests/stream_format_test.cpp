// Stream formats, dot paths, the stream splitter, payload text and display cuts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "adapter/prompt_template.hpp"
#include "adapter/stream_format.hpp"
#include "support/deep_json.hpp"
#include "util/json_reader.hpp"

namespace tandrel {
namespace {

using nlohmann::json;

// Each format has two accepted spellings, except that "ollama" stands beside "ndjson" for the same
// format.
TEST(StreamFormat, ParsesTheSixTextsExactlyAndNamesAnyOther) {
    const std::vector<std::pair<std::string, StreamFormat>> known = {
        {"openai", StreamFormat::OpenAiSse},       {"openai-sse", StreamFormat::OpenAiSse},
        {"anthropic", StreamFormat::AnthropicSse}, {"anthropic-sse", StreamFormat::AnthropicSse},
        {"ndjson", StreamFormat::Ndjson},          {"ollama", StreamFormat::Ndjson},
    };
    for (const auto& [text, format] : known) EXPECT_EQ(parse_stream_format(text), format) << text;
    // The match heeds case and trims nothing. The error repeats the text as it was given, so
    // "ndjson " keeps its last blank in the message and the empty text leaves nothing after the
    // colon.
    for (std::string text : {"OpenAI", "NDJSON", "ndjson ", " ndjson", "", "sse"}) {
        auto parsed = parse_stream_format(text);
        ASSERT_FALSE(parsed) << text;
        EXPECT_EQ(parsed.error().text, "unknown stream_format: " + text);
    }
    EXPECT_EQ(default_stream_path(StreamFormat::OpenAiSse), "choices.0.delta.content");
    EXPECT_EQ(default_stream_path(StreamFormat::AnthropicSse), "delta.text");
    EXPECT_EQ(default_stream_path(StreamFormat::Ndjson), "response");
}

TEST(JsonPath, FollowsMembersAndIndexesByTheRules) {
    const json doc = json::parse(R"({"a":{"b":1},"items":[10,20],"obj":{"0":"zero"},"s":"text","n":null,
                                     "big":{"18446744073709551616":"m"},"-1":"minus"})");
    struct Case {
        const char* path;
        // No value means that the path leads nowhere, which a JSON null could not tell apart from
        // a null that was found.
        std::optional<json> want;
    };
    // Empty segments are skipped, so "a..b" is a then b, and the empty path is the whole document.
    // A segment that reads as an unsigned 64-bit number, a plus sign and leading zeros allowed, is
    // an index and nothing else: "obj.0" finds nothing though the object has a member "0". "-1" is
    // no such number, so it names a member. 18446744073709551615 still fits and is an index past
    // the end; one more no longer fits and is a name.
    const std::vector<Case> cases = {
        {"a.b", json(1)},
        {"a..b", json(1)},
        {".a.b.", json(1)},
        {"", doc},
        {"items.0", json(10)},
        {"items.+1", json(20)},
        {"items.01", json(20)},
        {"items.-1", std::nullopt},
        {"items.2", std::nullopt},
        {"obj.0", std::nullopt},
        {"s.x", std::nullopt},
        {"n.x", std::nullopt},
        {"a.b.c", std::nullopt},
        {"missing", std::nullopt},
        {"-1", json("minus")},
        {"items.+", std::nullopt},
        {"items. 1", std::nullopt},
        {"big.18446744073709551616", json("m")},  // too large for 64 bits: a member name
        {"items.18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(json_path_get(doc, c.path), c.want) << c.path;
}

TEST(SplitStream, NdjsonLinesRestAndDoneMarker) {
    // The first line loses its carriage return, the empty and the blank line give no payload, and
    // the line with the end marker is a payload as well as setting done. The last piece has no
    // newline yet, so it is handed back as the rest.
    auto split = split_stream_chunks("{\"response\":\"a\"}\r\n\n  \n{\"done\":true}\n{\"par", StreamFormat::Ndjson);
    EXPECT_EQ(split.payloads, (std::vector<std::string>{"{\"response\":\"a\"}", "{\"done\":true}"}));
    EXPECT_EQ(split.rest, "{\"par");
    EXPECT_TRUE(split.done);

    // Only an object whose "done" is the boolean true ends the stream: not the string, not the
    // number 1, not an object inside an array. Such lines still come out as payloads.
    for (const char* not_done : {R"({"done":"true"})", R"({"done":1})", "done", R"([{"done":true}])"}) {
        auto s = split_stream_chunks(std::string(not_done) + "\n", StreamFormat::Ndjson);
        EXPECT_FALSE(s.done) << not_done;
        EXPECT_EQ(s.payloads.size(), 1u);
        EXPECT_EQ(s.rest, "");
    }
}

TEST(SplitStream, ServerSentEventsByTheLineRules) {
    struct Case {
        const char* buffer;
        std::vector<std::string> payloads;
        std::string rest;
        bool done;
    };
    // An event ends at two newlines side by side. "\r\n\r\n" has none, so that buffer stays in the
    // rest untouched, while "\r\n\n" does end one and the carriage return is dropped. One space
    // after the colon is removed, so "data:  x" gives " x". Each data line is a payload of its
    // own, even within one event, and an empty one counts. [DONE] sets done without being a
    // payload, and what follows it is still read.
    const std::vector<Case> cases = {
        {"event: x\ndata: {\"a\":1}\n\ndata: hal", {"{\"a\":1}"}, "data: hal", false},
        {"data:x\n\ndata: x\n\ndata:  x\n\n", {"x", "x", " x"}, "", false},
        {"data: [DONE]\n\ndata: after\n\n", {"after"}, "", true},
        {"data:[DONE] \n\n", {}, "", true},
        {"data: one\ndata: two\n\n", {"one", "two"}, "", false},
        {"data: a\r\n\r\ndata: b\r\n\r\n", {}, "data: a\r\n\r\ndata: b\r\n\r\n", false},
        {"data: a\r\ndata: b\r\n\n", {"a", "b"}, "", false},
        {"Data: x\n:comment\nid: 1\nretry: 5\n\n", {}, "", false},
        {"data:\n\ndata: \n\n", {"", ""}, "", false},
    };
    for (auto format : {StreamFormat::OpenAiSse, StreamFormat::AnthropicSse}) {
        for (const auto& c : cases) {
            auto split = split_stream_chunks(c.buffer, format);
            EXPECT_EQ(split.payloads, c.payloads) << c.buffer;
            EXPECT_EQ(split.rest, c.rest) << c.buffer;
            EXPECT_EQ(split.done, c.done) << c.buffer;
        }
    }
}

// Feeding a stream in two pieces, cut at every byte, gives what the whole buffer gives.
TEST(SplitStream, SameResultWhereverThePiecesAreCut) {
    // The texts hold characters of several bytes, a "\r\n" and end markers, so that some cuts fall
    // inside each of these.
    const std::vector<std::pair<StreamFormat, std::string>> streams = {
        {StreamFormat::OpenAiSse,
         "event: message\ndata: {\"choices\":[{\"delta\":{\"content\":\"Hé\"}}]}\n\n: ping\n\n"
         "data:{\"x\":\"日本\"}\r\n\ndata: [DONE]\n\ndata: tail\n\n"},
        {StreamFormat::Ndjson, "{\"response\":\"a\"}\r\n\n{\"response\":\"€\"}\n{\"done\":true}\nrest"},
    };
    for (const auto& [format, text] : streams) {
        const auto whole = split_stream_chunks(text, format);
        // Both ends are included, so that one of the two pieces is also tried empty.
        for (std::size_t cut = 0; cut <= text.size(); ++cut) {
            std::vector<std::string> payloads;
            bool done = false;
            std::string buffer;
            for (std::string_view piece : {std::string_view(text).substr(0, cut), std::string_view(text).substr(cut)}) {
                // split_stream_chunks keeps nothing between calls: the caller puts the rest in
                // front of the next piece. Without the assignment below, events already taken
                // would come out a second time.
                buffer += piece;
                auto split = split_stream_chunks(buffer, format);
                buffer = split.rest;
                // Each call reports only the markers it met itself, so an end seen in the first
                // piece must outlive the second.
                done = done || split.done;
                payloads.insert(payloads.end(), split.payloads.begin(), split.payloads.end());
            }
            EXPECT_EQ(payloads, whole.payloads) << "cut at " << cut;
            EXPECT_EQ(buffer, whole.rest) << "cut at " << cut;
            EXPECT_EQ(done, whole.done) << "cut at " << cut;
        }
    }
}

// The splitter gives what split_stream_chunks gives for the whole text, wherever the pieces are cut.
TEST(StreamSplitter, SameResultAsTheWholeTextInAnyPieces) {
    // Runs of newlines let a cut fall between the two that end an event, and the texts also end in
    // different ways: on an unfinished event, on a spare newline and on an unfinished line.
    const std::vector<std::pair<StreamFormat, std::string>> streams = {
        {StreamFormat::OpenAiSse, "data: a\n\n\n\ndata: b\r\n\ndata:c\ndata: d\n\n: x\n\ndata: [DONE]\n\ndata: e\n"},
        {StreamFormat::AnthropicSse, "event: delta\ndata: {\"type\":\"content_block_delta\"}\n\n\n"},
        {StreamFormat::Ndjson, "{\"response\":\"a\"}\n\n \r\n{\"done\":true}\n\n{\"x\""},
    };
    for (const auto& [format, text] : streams) {
        const StreamSplit whole = split_stream_chunks(text, format);
        for (std::size_t first = 0; first <= text.size(); ++first) {
            // Starting at the first cut gives every ordered pair once, equal cuts included, which
            // leaves the middle piece empty. A text of 10 bytes would give 66 pairs.
            for (std::size_t second = first; second <= text.size(); ++second) {
                // A splitter carries unfinished text from one feed to the next, so each pair of
                // cuts needs a new one.
                StreamSplitter splitter(format);
                std::vector<std::string> payloads;
                bool done = false;
                // The pieces are views into text, which outlives the loop; substr on the string
                // itself would make temporary strings for the views to dangle from.
                for (std::string_view piece :
                     {std::string_view(text).substr(0, first), std::string_view(text).substr(first, second - first),
                      std::string_view(text).substr(second)}) {
                    StreamSplit split = splitter.feed(piece);
                    // Here the unfinished text stays inside the splitter and is read through
                    // rest(), so the caller must not put it back in front.
                    EXPECT_TRUE(split.rest.empty());
                    payloads.insert(payloads.end(), split.payloads.begin(), split.payloads.end());
                    done = done || split.done;
                }
                EXPECT_EQ(payloads, whole.payloads) << "cuts at " << first << " and " << second;
                EXPECT_EQ(splitter.rest(), whole.rest) << "cuts at " << first << " and " << second;
                EXPECT_EQ(done, whole.done) << "cuts at " << first << " and " << second;
            }
        }
    }
}

// An event or a line that never ends costs a search of each byte once, not once per piece: a service
// that never ends one must not be able to make the splitter's work grow with the square of its length.
TEST(StreamSplitter, SearchesEachByteOfAnUnfinishedEventOnce) {
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr std::size_t kPieces = 256;  // 4 MiB
    struct Case {
        StreamFormat format;
        std::string piece;  // repeated
        std::string end;
        std::size_t payloads_at_end;
    };
    // The first piece is 8 bytes long, so 4,194,304 bytes hold 524,288 data lines, all of one
    // event, and none may come out before its end. It already closes with a newline, so one more
    // ends the event; the second case has no newline yet and needs two.
    const std::vector<Case> cases = {
        {StreamFormat::OpenAiSse, "data: x\n", "\n", kPiece * kPieces / 8},  // one event of many lines
        {StreamFormat::AnthropicSse, "x", "\n\n", 0},                        // one line that is no field
        {StreamFormat::Ndjson, "y", "\n", 1},
    };
    for (const auto& c : cases) {
        // The repeated texts are 8 bytes and 1 byte long, which divide kPiece, so the loop stops
        // at exactly kPiece bytes. The size expected of the rest below depends on that.
        std::string piece;
        while (piece.size() < kPiece) piece += c.piece;
        StreamSplitter splitter(c.format);
        std::size_t payloads = 0;
        for (std::size_t i = 0; i < kPieces; ++i) payloads += splitter.feed(piece).payloads.size();
        EXPECT_EQ(payloads, 0u);
        EXPECT_EQ(splitter.rest().size(), kPiece * kPieces);
        // The one byte allowed per piece leaves room to look again at the last byte held, which
        // may be the first half of an end. The limit is 4,194,560; searching the whole held text
        // at each feed would come to 538,968,064.
        EXPECT_LE(splitter.bytes_searched(), kPiece * kPieces + kPieces);
        // Its end still comes out whole.
        EXPECT_EQ(splitter.feed(c.end).payloads.size(), c.payloads_at_end);
        EXPECT_TRUE(splitter.rest().empty());
    }
}

TEST(Utf8StreamDecoder, HoldsBackACutCharacterWhereverThePieceEnds) {
    const std::string text = "a€b日本😀z";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        Utf8StreamDecoder decoder;
        std::string out = decoder.feed(text.substr(0, cut));
        // A cut character must not come out as a replacement, which takes three bytes. With a cut
        // at 2, "a" and the first byte of "€" go in and only "a" may come out; with a replacement
        // it would be 4 bytes.
        EXPECT_TRUE(out.size() <= cut);
        out += decoder.feed(text.substr(cut));
        EXPECT_EQ(out, text) << "cut at " << cut;
        EXPECT_TRUE(decoder.pending().empty());
    }
    // Three pieces, one byte each, of one character.
    Utf8StreamDecoder decoder;
    // Nothing comes out until the third byte completes the character, and the text behind it
    // follows in the same call.
    EXPECT_EQ(decoder.feed("\xE2"), "");
    EXPECT_EQ(decoder.feed("\x82"), "");
    EXPECT_EQ(decoder.feed("\xAC!"), "€!");
}

TEST(Utf8StreamDecoder, ReplacesInvalidSequencesAndDoesNotHoldThem) {
    Utf8StreamDecoder decoder;
    EXPECT_EQ(decoder.feed("a\xFF"), "a\xEF\xBF\xBD");
    // Each of the two bytes is replaced by itself, giving two replacement characters.
    EXPECT_EQ(decoder.feed("\xED\xA0"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate's start is never held
    // This byte can still begin a character, so it is held. The next feed shows that it does not,
    // and the replacement comes out there, ahead of the "x".
    EXPECT_EQ(decoder.feed("\xC3"), "");
    EXPECT_EQ(decoder.feed("x"), "\xEF\xBF\xBDx");
}

TEST(ExtractStreamText, TellsNoTextEmptyTextAndText) {
    struct Case {
        const char* payload;
        StreamFormat format;
        const char* path;
        std::optional<std::string> want;
    };
    // An empty string stands for an Anthropic payload that is not a content_block_delta object,
    // whatever the path. No value means that the payload is not JSON or that the path finds
    // nothing. A found value that is no string comes out as its JSON text, so null gives "null"
    // and an object is written with its keys sorted.
    const std::vector<Case> cases = {
        {R"({"type":"message_start"})", StreamFormat::AnthropicSse, "delta.text", std::string()},
        {R"({"type":"content_block_delta","delta":{"text":"hi"}})", StreamFormat::AnthropicSse, "delta.text", "hi"},
        {R"("content_block_delta")", StreamFormat::AnthropicSse, "", std::string()},
        {R"({"choices":[{"delta":{}}]})", StreamFormat::OpenAiSse, "choices.0.delta.content", std::nullopt},
        {R"({"choices":[{"delta":{"content":null}}]})", StreamFormat::OpenAiSse, "choices.0.delta.content", "null"},
        {R"({"response":42})", StreamFormat::Ndjson, "response", "42"},
        {R"({"b":1,"a":[true]})", StreamFormat::Ndjson, "", R"({"a":[true],"b":1})"},
        {"not json", StreamFormat::Ndjson, "response", std::nullopt},
        {"", StreamFormat::OpenAiSse, "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_stream_text(c.payload, c.format, c.path), c.want) << c.payload;
}

// A byte-order mark is no white space, and a NUL does not end a JSON text: either makes a payload as
// unreadable as any other text that is not JSON. Inside a string a byte-order mark is a character.
TEST(ExtractStreamText, AByteOrderMarkOrANulMakesAPayloadNoJson) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind a NUL, where a plain literal would end. The object is 16
    // characters long, so a NUL right after it is the fault at column 17. Where no message is
    // given, only the refusal is checked.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"\xEF\xBB\xBF{\"response\":\"x\"}"s, "expected value at line 1 column 1"},
        {" \xEF\xBB\xBF{\"response\":\"x\"}"s, std::nullopt},
        {"{\"response\":\"x\"}\0{\"response\":\"y\"}"s, "trailing characters at line 1 column 17"},
        {"{\"response\":\"x\"}\0"s, "trailing characters at line 1 column 17"},
        {"{\"response\":\"x\0\"}"s, std::nullopt},
        {"\0{\"response\":\"x\"}"s, "expected value at line 1 column 1"},
    };
    for (const auto& [payload, fault] : cases) {
        // The printed form escapes the NUL and the mark, so that a failure shows the whole
        // payload.
        const std::string shown = ::testing::PrintToString(payload);
        EXPECT_EQ(extract_stream_text(payload, StreamFormat::Ndjson, "response"), std::nullopt) << shown;
        const auto parsed = parse_json(payload);
        ASSERT_FALSE(parsed) << shown;
        if (fault) {
            EXPECT_EQ(parsed.error().text, *fault) << shown;
        }
    }
    EXPECT_EQ(extract_stream_text("{\"response\":\"\xEF\xBB\xBFx\"}", StreamFormat::Ndjson, "response"),
              "\xEF\xBB\xBFx");

    // The same holds for the end marker of an NDJSON line.
    const StreamSplit split =
        split_stream_chunks("{\"done\":true}\0x\n\xEF\xBB\xBF{\"done\":true}\n"s, StreamFormat::Ndjson);
    // Both lines are still handed on as payloads, since a line need not be JSON to be one.
    EXPECT_EQ(split.payloads.size(), 2u);
    EXPECT_FALSE(split.done);
}

TEST(ExtractStreamText, APayloadNestedPastTheLimitIsNoJson) {
    // The payload's own object, "choices", its element and "delta" hold the content: four levels.
    auto chunk = [](std::size_t content_levels) {
        return R"({"choices":[{"delta":{"content":)" + test_support::nested_arrays(content_levels) + "}}]}";
    };
    const std::string path = "choices.0.delta.content";
    // With the four levels around it the content reaches kMaxJsonDepth exactly and is read; one
    // level more, and the payload counts as no JSON.
    EXPECT_EQ(extract_stream_text(chunk(kMaxJsonDepth - 4), StreamFormat::OpenAiSse, path),
              test_support::nested_arrays(kMaxJsonDepth - 4));
    EXPECT_EQ(extract_stream_text(chunk(kMaxJsonDepth - 3), StreamFormat::OpenAiSse, path), std::nullopt);
    EXPECT_EQ(extract_stream_text(chunk(200'000), StreamFormat::OpenAiSse, path), std::nullopt);

    const std::string deep_line = "{\"done\":true,\"x\":" + test_support::nested_arrays(200'000) + "}\n";
    // The marker comes before the deep part, yet it does not count, because the line as a whole is
    // not readable.
    const StreamSplit split = split_stream_chunks(deep_line, StreamFormat::Ndjson);
    EXPECT_EQ(split.payloads.size(), 1u);
    EXPECT_FALSE(split.done);

    auto parsed = parse_json(test_support::nested_arrays(200'000));
    ASSERT_FALSE(parsed);
    // The column shows that the parser gives up near the start instead of descending all 200,000
    // levels.
    EXPECT_EQ(parsed.error().text, "recursion limit exceeded at line 1 column 128");
}

TEST(TruncateDisplay, CutsByBytesOnCharacterBoundaries) {
    const json exact = std::string(198, 'x');  // 200 bytes with its quotation marks
    EXPECT_EQ(truncate_display(exact, 200), exact.dump());
    const json longer = std::string(199, 'x');
    // With both quotation marks the text has 201 bytes. The first 200 are kept, which loses the
    // closing mark, and the ellipsis is added beyond the limit.
    EXPECT_EQ(truncate_display(longer, 200), "\"" + std::string(199, 'x') + "…");
    EXPECT_EQ(truncate_display(json(1), 0), "…");
    EXPECT_EQ(truncate_display(json::parse(R"({"b":1,"a":2})"), 200), R"({"a":2,"b":1})");
    // "€" is three bytes: a cut inside it ends before it.
    EXPECT_EQ(cut_for_display("ab€", 3), "ab…");
    EXPECT_EQ(cut_for_display("ab€", 5), "ab€");
    EXPECT_EQ(cut_for_display(std::string(80, 'a'), 80), std::string(80, 'a'));
    EXPECT_EQ(cut_for_display(std::string(81, 'a'), 80), std::string(80, 'a') + "…");
}

TEST(PromptTemplate, InsertsTheJsonLiteralInOnePass) {
    // The literal brings its own quotation marks, so the template must not put any around
    // {prompt}; the last check below shows that doing so gives text that is not JSON.
    EXPECT_EQ(fill_prompt_template(R"({"prompt":{prompt}})", "hi"), R"({"prompt":"hi"})");
    EXPECT_EQ(fill_prompt_template(R"({"prompt":{prompt}})", "a\"b\\c\nd\x01\té"),
              R"({"prompt":"a\"b\\c\nd\u0001\té"})");
    // Inserted text is not searched again, so a prompt that itself reads {prompt} stays as it is.
    EXPECT_EQ(fill_prompt_template(R"([{prompt},{prompt}])", "{prompt}"), R"(["{prompt}","{prompt}"])");
    EXPECT_EQ(fill_prompt_template(R"({"fixed":1})", "ignored"), R"({"fixed":1})");
    EXPECT_FALSE(json_syntax_error(R"( {"a":1} )"));
    EXPECT_TRUE(json_syntax_error(fill_prompt_template(R"({"p":"{prompt}"})", "x")));
}

}  // namespace
}  // namespace tandrel
