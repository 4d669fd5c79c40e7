// The relay agent protocol's exact texts: what the daemon writes and how it reads (and refuses) frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "net/endpoint.hpp"
#include "relay/inbound.hpp"
#include "relay/outbound.hpp"
#include "support/deep_json.hpp"
#include "support/reference_base64.hpp"
#include "util/base64.hpp"

namespace tandrel {
namespace {

// Each expectation compares the whole text, so a stray space, a changed member order or an extra
// member fails the test as surely as a wrong value.
std::string write(const OutboundMsg& msg) { return serialize_outbound_msg(msg); }

// Starts from an empty buffer on each call, so these frames show only what one write produces.
// Reusing a buffer that already holds a frame is checked separately, in
// OutputFramesAreExactAtEveryChunkSize.
std::string output_frame(std::string_view invocation_id, std::string_view adapter_id, std::string_view stream,
                         std::string_view chunk) {
    std::string frame;
    write_output_frame(frame, invocation_id, adapter_id, stream, chunk);
    return frame;
}

// The debug text of a frame that decodes, or "error: " and the decode error's text.
std::string read(std::string_view frame) {
    // Success and refusal both come back as one string, so the tables below check the outcome and
    // its exact text in a single comparison. The prefix keeps a refusal from passing for a decoded
    // message.
    auto msg = deserialize_inbound_msg(frame);
    if (!msg) return "error: " + msg.error().text;
    return inbound_debug_text(*msg);
}

TEST(RelayProtocolWrite, EveryMessageIsCompactWithOpFirst) {
    EXPECT_EQ(write(outbound::Ping{}), R"({"op":"ping"})");

    // Empty rooms and adapters are still written as `[]`, but an empty metadata list leaves out
    // the `adapters_meta` member altogether.
    const std::vector<std::string> none;
    EXPECT_EQ(write(outbound::Register{"dev", none, none, {}}),
              R"({"op":"register","device_id":"dev","rooms":[],"adapters":[]})");

    // The chunk travels as base64: `hi` is the bytes 0x68 0x69, which encode to `aGk` plus one pad
    // character.
    EXPECT_EQ(output_frame("42", "now", "stdout", "hi"),
              R"({"op":"output","invocation_id":"42","adapter_id":"now","stream":"stdout","data":"aGk="})");
    // An empty chunk still gives a complete frame, with `data` present as an empty string.
    EXPECT_EQ(output_frame("42", "now", "stderr", ""),
              R"({"op":"output","invocation_id":"42","adapter_id":"now","stream":"stderr","data":""})");
    // The expiry is written as a signed number, so a negative value keeps its sign instead of
    // wrapping to a huge one.
    EXPECT_EQ(write(outbound::ApprovalRequest{"i", "u", "r", "a", "p", "h", -5}),
              R"({"op":"approval_request","invocation_id":"i","caller_user_id":"u","room_id":"r",)"
              R"("adapter_id":"a","prompt":"p","prompt_sha256":"h","expires_at":-5})");
}

TEST(RelayProtocolWrite, RegisterListsEveryEntryWithItsMetadataRules) {
    // The repeated room must come out twice: the list is written as given, in order and without
    // removing duplicates.
    const std::vector<std::string> rooms = {"r1", "r1"};
    const std::vector<std::string> ids = {"bare", "full", "empty-usages"};
    // An absent adapter description and an empty usage list are left out of the entry, while an
    // absent description inside a usage is written as `null`. The trust scope is written for each
    // entry, even for the default-looking `bare` one.
    std::vector<AdapterMetaEntry> meta = {
        {"bare", std::nullopt, {}, TrustScope::Auto},
        {"full", "desc", {{"L", "@full {x}", std::nullopt}, {"M", "t", "d"}}, TrustScope::ConfirmOnce},
        {"empty-usages", std::nullopt, {}, TrustScope::Deny},
    };
    // `bare` shrinks to its id and trust scope, while `full` shows both forms of a usage
    // description: `null` for `L` and `"d"` for `M`. Entries keep the order of the metadata list.
    EXPECT_EQ(write(outbound::Register{"dev", rooms, ids, meta}),
              R"({"op":"register","device_id":"dev","rooms":["r1","r1"],"adapters":["bare","full","empty-usages"],)"
              R"("adapters_meta":[{"id":"bare","trust_scope":"auto"},)"
              R"({"id":"full","description":"desc","usages":[{"label":"L","template":"@full {x}","description":null},)"
              R"({"label":"M","template":"t","description":"d"}],"trust_scope":"confirm-once"},)"
              R"({"id":"empty-usages","trust_scope":"deny"}]})");
}

TEST(RelayProtocolWrite, TextsAreEscapedOnlyWhereJsonNeedsIt) {
    const std::string prompt = "say \"hi\"\\ now\n你好\x01\x7f/";
    EXPECT_EQ(write(outbound::ApprovalRequest{"i", "u", "r", "a", prompt, "h", 30000}),
              "{\"op\":\"approval_request\",\"invocation_id\":\"i\",\"caller_user_id\":\"u\",\"room_id\":\"r\","
              "\"adapter_id\":\"a\",\"prompt\":\"say \\\"hi\\\"\\\\ now\\n你好\\u0001\x7f/\",\"prompt_sha256\":\"h\","
              "\"expires_at\":30000}");
    // Ill-formed UTF-8 never reaches the wire: the frame must stay a valid Text frame.
    EXPECT_EQ(output_frame("a\xff", "b", "stdout", ""),
              "{\"op\":\"output\",\"invocation_id\":\"a\xEF\xBF\xBD\",\"adapter_id\":\"b\",\"stream\":\"stdout\","
              "\"data\":\"\"}");
}

TEST(RelayProtocolWrite, PlainRepliesHaveSortedKeys) {
    // Keys are in alphabetical order here, unlike the messages above that put `op` first. Columns
    // and rows get different values, 20 and 8, so swapping the two arguments would show.
    EXPECT_EQ(terminal_resize_ack_text("abc", 20, 8, 1700000000123),
              R"({"applied_at_ms":1700000000123,"cols":20,"invocation_id":"abc","kind":"terminal-resize-ack",)"
              R"("op":"terminal_resize_ack","rows":8})");
    // With nothing active the reply still carries `active`, as an empty array.
    EXPECT_EQ(invocation_list_text({}), R"({"active":[],"kind":"invocation-list","op":"invocation_list"})");
    EXPECT_EQ(invocation_list_text({"a", "b"}),
              R"({"active":["a","b"],"kind":"invocation-list","op":"invocation_list"})");
    EXPECT_EQ(output_eof_text("42", "now", "done"),
              R"({"adapter_id":"now","invocation_id":"42","op":"output_eof","reason":"done"})");
    // The input `n\now` holds a real newline, while the raw string below holds a backslash and an
    // `n`. Both ids therefore have to be escaped on their way into the frame.
    EXPECT_EQ(output_eof_text("4\"2", "n\now", "cancelled"),
              R"({"adapter_id":"n\now","invocation_id":"4\"2","op":"output_eof","reason":"cancelled"})");
}

// The end frame is written by hand: it must read back as the object it names, for any id.
TEST(RelayProtocolWrite, EndFramesReadBackWhateverTheIds) {
    // These ids cover an empty one, characters that need escaping, multi-byte text and ill-formed
    // UTF-8. The literal with 0xFF 0xFE is split before `b` because a hex escape would otherwise
    // take the `b` as another digit.
    const std::vector<std::string> ids = {"",
                                          "\\",
                                          "\x01\x1f\x7f",
                                          "tab\there",
                                          "日本語",
                                          "a\xff\xfe"
                                          "b",
                                          "\xc3"};
    for (const auto& id : ids) {
        // The suffix makes the two ids differ, so a swap would show. It also puts the cut-off 0xC3
        // at the end of one id and in front of a `-` in the other, two places where a decoder
        // meets the fault differently.
        const std::string frame = output_eof_text(id, id + "-adapter", "done");
        // With exceptions off, a bad frame becomes a discarded value, and the assertion below can
        // print the frame. The parser also refuses ill-formed UTF-8, so a raw byte that slipped
        // through would fail here.
        const auto parsed = nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false);
        ASSERT_FALSE(parsed.is_discarded()) << frame;
        // The expected object goes through a dump and a parse so that its ill-formed bytes become
        // U+FFFD, as they must in the frame. Without the `replace` handler the dump would throw on
        // those ids. Comparing parsed values leaves key order and escape style out of it.
        const auto expected = nlohmann::json::parse(
            nlohmann::json(
                {{"adapter_id", id + "-adapter"}, {"invocation_id", id}, {"op", "output_eof"}, {"reason", "done"}})
                .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        EXPECT_EQ(parsed, expected) << frame;
    }
}

TEST(RelayProtocolRead, MessagesDecodeWhateverTheMemberOrder) {
    struct Case {
        std::string frame;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"op":"registered","conn_id":7})", "Registered { conn_id: 7 }"},
        {R"({"op":"registered"})", "Registered { conn_id: 0 }"},
        {R"({"op":"registered","conn_id":18446744073709551615})", "Registered { conn_id: 18446744073709551615 }"},
        {R"({"op":"pong","anything":[1,{"x":null}],"more":true})", "Pong"},
        {R"({"op":"invocation_list_query"})", "InvocationListQuery"},
        {R"({"invocation_id":"i","caller_device":"c","room_id":"r","adapter_id":"a","prompt":"p","op":"invoke"})",
         R"(Invoke { invocation_id: "i", caller_device: "c", room_id: "r", adapter_id: "a", prompt: "p" })"},
        {R"({"op":"invoke","x":1,"invocation_id":"i","y":[1,2],"caller_device":"c","z":{"q":1},"room_id":"r",)"
         R"("adapter_id":"a","prompt":"p","x":2})",
         R"(Invoke { invocation_id: "i", caller_device: "c", room_id: "r", adapter_id: "a", prompt: "p" })"},
        {R"({"op":"approval_response","invocation_id":"i","decision":"approve","payload_b64":"P","signature_b64":"S","pubkey_b64":"K"})",
         R"(ApprovalResponse { invocation_id: "i", decision: "approve", payload_b64: "P", signature_b64: "S", pubkey_b64: "K", caller_device: "" })"},
        {R"({"op":"cancel_invocation","invocation_id":"i"})", R"(CancelInvocation { invocation_id: "i" })"},
        {R"({"op":"terminal_input","invocation_id":"i","data":"ls\r"})",
         R"(TerminalInput { invocation_id: "i", data: "ls\r" })"},
        {R"({"op":"terminal_resize","invocation_id":"abc","cols":80,"rows":24})",
         R"(TerminalResize { invocation_id: "abc", cols: 80, rows: 24 })"},
        {R"({"op":"terminal_resize","invocation_id":"abc","cols":300,"rows":0})",
         R"(TerminalResize { invocation_id: "abc", cols: 300, rows: 0 })"},
        {" \t\r\n{\"op\":\"\\u0070ong\"} \n", "Pong"},
        {R"({"op":"cancel_invocation","invocation_id":"tab\there \"q\" 'x' \u200b 你好 \u0000"})",
         "CancelInvocation { invocation_id: \"tab\\there \\\"q\\\" 'x' \\u{200b} 你好 \\0\" }"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.frame), c.expected) << c.frame;
}

TEST(RelayProtocolRead, FieldFaultsNameTheFieldWithoutPosition) {
    struct Case {
        std::string frame;
        std::string expected;
    };
    // Only known members may not repeat, and of several missing ones the first is named: a bare
    // `invoke` reports `invocation_id`. `caller_device` may be absent from an approval response,
    // but `null` is refused. An integer out of range, such as 70000 for a u16, is an invalid
    // value, whereas `80.0` and `1e2` are invalid types although they are whole numbers.
    // 18446744073709551616 is one past the u64 maximum, so it is read as floating point and
    // reported as a type fault.
    const std::vector<Case> cases = {
        {R"({"op":"invoke","invocation_id":5,"caller_device":"c","room_id":"r","adapter_id":"a","prompt":"p"})",
         "error: invalid type: integer `5`, expected a string"},
        {R"({"op":"invoke","invocation_id":"i","caller_device":"c","room_id":"r","adapter_id":"a","prompt":"p","prompt":"q"})",
         "error: duplicate field `prompt`"},
        {R"({"op":"invoke","invocation_id":"i","caller_device":"c","room_id":"r","adapter_id":"a"})",
         "error: missing field `prompt`"},
        {R"({"op":"invoke"})", "error: missing field `invocation_id`"},
        {R"({"op":"approval_response","invocation_id":"i","decision":"d","payload_b64":"P","signature_b64":"S","pubkey_b64":"K","caller_device":null})",
         "error: invalid type: null, expected a string"},
        {R"({"op":"terminal_resize","invocation_id":"i","cols":70000,"rows":1})",
         "error: invalid value: integer `70000`, expected u16"},
        {R"({"op":"terminal_resize","invocation_id":"i","cols":-1,"rows":1})",
         "error: invalid value: integer `-1`, expected u16"},
        {R"({"op":"terminal_resize","invocation_id":"i","cols":80.0,"rows":1})",
         "error: invalid type: floating point `80.0`, expected u16"},
        {R"({"op":"terminal_resize","invocation_id":"i","cols":1e2,"rows":1})",
         "error: invalid type: floating point `100.0`, expected u16"},
        {R"({"op":"terminal_resize","invocation_id":"i","cols":"80","rows":1})",
         "error: invalid type: string \"80\", expected u16"},
        {R"({"op":"terminal_input","invocation_id":["i"],"data":"x"})",
         "error: invalid type: sequence, expected a string"},
        {R"({"op":"terminal_input","invocation_id":{},"data":"x"})", "error: invalid type: map, expected a string"},
        {R"({"op":"terminal_input","invocation_id":true,"data":"x"})",
         "error: invalid type: boolean `true`, expected a string"},
        {R"({"op":"registered","conn_id":-3})", "error: invalid value: integer `-3`, expected u64"},
        {R"({"op":"registered","conn_id":18446744073709551616})",
         "error: invalid type: floating point `18446744073709551616.0`, expected u64"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.frame), c.expected) << c.frame;
}

TEST(RelayProtocolRead, TextAndOpFaultsCarryTheirPosition) {
    struct Case {
        std::string frame;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"("hello")",
         "error: invalid type: string \"hello\", expected internally tagged enum InboundMsg at line 1 column 7"},
        {"5", "error: invalid type: integer `5`, expected internally tagged enum InboundMsg at line 1 column 1"},
        {"null", "error: invalid type: null, expected internally tagged enum InboundMsg at line 1 column 4"},
        {"[1]", "error: invalid type: sequence, expected internally tagged enum InboundMsg at line 1 column 3"},
        {R"({"conn_id":1})", "error: missing field `op` at line 1 column 13"},
        {R"({"op":"pong","op":"pong"})", "error: duplicate field `op` at line 1 column 17"},
        {R"({"op":5})", "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":"Invoke"})",
         "error: unknown variant `Invoke`, expected one of `registered`, `pong`, `invoke`, `approval_response`, "
         "`cancel_invocation`, `terminal_input`, `terminal_resize`, `invocation_list_query` at line 1 column 14"},
        {R"({"op":"pong "})",
         "error: unknown variant `pong `, expected one of `registered`, `pong`, `invoke`, `approval_response`, "
         "`cancel_invocation`, `terminal_input`, `terminal_resize`, `invocation_list_query` at line 1 column 13"},
        {R"({"op":"pong"} {})", "error: trailing characters at line 1 column 15"},
        {"{\"op\":\"pong\",\n\"x\":}", "error: expected value at line 2 column 5"},
        {"not json", "error: expected ident at line 1 column 2"},
        {"<html>", "error: expected value at line 1 column 1"},
        {R"({"op":"pong",})", "error: trailing comma at line 1 column 14"},
        {R"({"op" "pong"})", "error: expected `:` at line 1 column 7"},
        {R"({op:1})", "error: key must be a string at line 1 column 2"},
        {R"({"op":"po)", "error: EOF while parsing a string at line 1 column 9"},
        {"", "error: EOF while parsing a value at line 1 column 0"},
        {R"({"op":"pong","x":"\q"})", "error: invalid escape at line 1 column 20"},
        {R"({"op":"pong","x":01})", "error: invalid number at line 1 column 19"},
        {"{\"op\":\"pong\",\"x\":\"a\x01\"}",
         "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 19"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.frame), c.expected) << c.frame;
}

TEST(RelayProtocolRead, NestingStopsAtTheRecursionLimit) {
    auto nested = [](int levels) {
        // The outer object is level 1; `levels - 1` arrays inside it.
        return R"({"op":"pong","x":)" + test_support::nested_arrays(levels - 1) + "}";
    };
    // One object and 126 arrays make 127 levels, the deepest frame that still decodes, even though
    // the nesting sits in a member that is ignored.
    EXPECT_EQ(read(nested(127)), "Pong");
    // The text before the arrays is 17 characters long, so the 127th bracket, which opens level
    // 128, stands at column 17 + 127 = 144.
    EXPECT_EQ(read(nested(128)), "error: recursion limit exceeded at line 1 column 144");
}

TEST(RelayProtocolRead, SurrogatePairsDecodeAndLoneOnesFail) {
    // D83D and DE00 combine into the single code point U+1F600, whose UTF-8 form is the four bytes
    // expected here.
    EXPECT_EQ(read(R"({"op":"cancel_invocation","invocation_id":"\ud83d\ude00"})"),
              "CancelInvocation { invocation_id: \"\xF0\x9F\x98\x80\" }");
    // The fault is reported at the closing quote, column 50, where the backslash of a second
    // escape would have to stand.
    EXPECT_EQ(read(R"({"op":"cancel_invocation","invocation_id":"\ud83d"})"),
              "error: lone leading surrogate in hex escape at line 1 column 50");
}

TEST(RelayProtocol, HttpBaseKeepsSchemeAndAuthorityOnly) {
    struct Case {
        std::string url;
        std::string base;
    };
    // `wss` maps to `https` and `ws` to `http`, while port and user part are kept. A query that
    // follows a path is dropped with it, but one directly after the host stays.
    const std::vector<Case> cases = {
        {"wss://relay.example:8443/agent/connect", "https://relay.example:8443"},
        {"ws://127.0.0.1:8787/agent/connect?x=1", "http://127.0.0.1:8787"},
        {"ws://host", "http://host"},
        {"wss://host?token=1", "https://host?token=1"},
        {"ws://user@host:1/", "http://user@host:1"},
    };
    for (const auto& c : cases) EXPECT_EQ(net::relay_http_base(c.url), c.base) << c.url;
}

TEST(RelayProtocol, OutputDataIsPaddedBase64) {
    EXPECT_EQ(base64_encode(""), "");
    // One leftover byte gives two characters and two pads, two leftover bytes give three
    // characters and one pad, and a full group of three needs none.
    EXPECT_EQ(base64_encode("a"), "YQ==");
    EXPECT_EQ(base64_encode("ab"), "YWI=");
    EXPECT_EQ(base64_encode("abc"), "YWJj");
    // The length is passed explicitly because the literal contains a NUL that would otherwise end
    // the string after one byte. The result also shows that the standard alphabet is used, with
    // `/` for the value 63.
    EXPECT_EQ(base64_encode(std::string("\xff\x00\x80", 3)), "/wCA");
}

using test_support::reference_base64;  // checked against text the daemon's own encoder did not write

TEST(RelayProtocolWrite, Base64MatchesTheReferenceAtEverySizeAndByte) {
    // Every length up to a few of the encoder's twelve-byte steps, so that each way its whole steps and
    // its last bytes can meet is seen, over bytes of every value; then one long run of all of them.
    std::string bytes;
    // 97 is odd, so each run of 256 steps visits every byte value once. Adding `i / 256` shifts
    // the second and third runs by one and two, so the three runs are not copies of each other.
    for (int i = 0; i < 256 * 3; ++i) bytes.push_back(static_cast<char>((i * 97 + i / 256) & 0xFF));
    // 64 bytes are five twelve-byte steps and four bytes more, so each possible remainder after
    // whole steps occurs several times.
    for (std::size_t size = 0; size <= 64; ++size) {
        // Stepping by 61 gives each size several windows with different contents, and the bound
        // keeps each window inside the 768 bytes: for size 64 the last start is 671.
        for (std::size_t from = 0; from + size <= bytes.size(); from += 61) {
            const std::string_view chunk = std::string_view(bytes).substr(from, size);
            // An assertion rather than an expectation, so that a broken encoder stops at its first
            // mismatch instead of reporting hundreds of them.
            ASSERT_EQ(base64_encode(chunk), reference_base64(chunk)) << size << " bytes from " << from;
        }
    }
    // 768 is a multiple of three, so the long run must encode to 1024 characters without padding.
    EXPECT_EQ(base64_encode(bytes), reference_base64(bytes));
}

TEST(RelayProtocolWrite, OutputFramesAreExactAtEveryChunkSize) {
    // Sizes from the largest item the pty runner sends (its merged chunks) down to none, so that the
    // one buffer used for all of them also shows that nothing of a longer frame is left behind.
    const std::size_t sizes[] = {98303, 32768, 4096, 1000, 3, 2, 1, 0};
    // Declared outside the loop on purpose: a fresh string for each size would hide leftovers from
    // the longer frame before it.
    std::string frame;
    for (const std::size_t size : sizes) {
        std::string chunk(size, '\0');
        // The odd factor again spreads the bytes over all values, and `i / 256` keeps successive
        // blocks of 256 from being identical, so chunks encoded twice or out of order would show.
        for (std::size_t i = 0; i < size; ++i) chunk[i] = static_cast<char>((i * 131 + i / 256) & 0xFF);
        // The frame is assembled around the reference encoding, not the daemon's own, so a fault
        // in the encoder cannot cancel itself out. The id holds a quote and a newline, which must
        // appear escaped at each size.
        const std::string expected =
            "{\"op\":\"output\",\"invocation_id\":\"inv\\\"7\\n\",\"adapter_id\":\"cli\","
            "\"stream\":\"stdout\",\"data\":\"" +
            reference_base64(chunk) + "\"}";
        // The call has to replace what `frame` holds, not append to it. At size 0 the result must
        // be the bare envelope with empty `data`, though the buffer has held over 131,000 base64
        // characters before.
        write_output_frame(frame, "inv\"7\n", "cli", "stdout", chunk);
        EXPECT_EQ(frame, expected) << size << " bytes";
    }
}

}  // namespace
}  // namespace tandrel
