/*
 * Splits a command line into words with a state machine that reads each character once. The state
 * says whether a word has begun and which quote or escape is open, while the characters gathered
 * so far wait in one buffer until a separator or the end of the line completes the word. The state
 * left at the end decides between a result and an error.
 */
#include "adapter/shell_words.hpp"

namespace tandrel {
namespace {

enum class State { Between, Word, WordEscape, BetweenEscape, Single, Double, DoubleEscape, Comment };

bool separates(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool escapable_in_double_quotes(char c) { return c == '"' || c == '$' || c == '`' || c == '\\'; }

}  // namespace

std::expected<std::vector<std::string>, ShellWordsError> split_shell_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    State state = State::Between;
    // Quotes and escapes act the same at the start of a word and inside one; only whether a word has
    // begun differs, which is what Between/BetweenEscape remember.
    auto start_or_continue = [&](char c) {
        switch (c) {
            case '\'': state = State::Single; break;
            case '"': state = State::Double; break;
            case '\\': state = state == State::Between ? State::BetweenEscape : State::WordEscape; break;
            default:
                word.push_back(c);
                state = State::Word;
                break;
        }
    };
    for (const char c : line) {
        switch (state) {
            case State::Between:
                if (separates(c)) break;
                // Tested only between words, so a#b stays one word.
                if (c == '#') {
                    state = State::Comment;
                    break;
                }
                start_or_continue(c);
                break;
            case State::Word:
                if (separates(c)) {
                    words.push_back(std::move(word));
                    // A moved-from string has no specified content, so it is cleared before the
                    // next word.
                    word.clear();
                    state = State::Between;
                    break;
                }
                start_or_continue(c);
                break;
            case State::BetweenEscape:
            case State::WordEscape:
                if (c == '\n') {
                    state = state == State::BetweenEscape ? State::Between : State::Word;
                    break;
                }
                word.push_back(c);
                state = State::Word;
                break;
            case State::Single:
                // A closing quote leads back into the word, not out of it: a'b'c gives abc, and ''
                // alone gives an empty word.
                if (c == '\'') state = State::Word;
                else word.push_back(c);
                break;
            case State::Double:
                if (c == '"') state = State::Word;
                else if (c == '\\') state = State::DoubleEscape;
                else word.push_back(c);
                break;
            case State::DoubleEscape:
                if (c != '\n') {
                    // Before other characters the backslash is kept: "a\b" stays a\b, while "a\$b"
                    // gives a$b.
                    if (!escapable_in_double_quotes(c)) word.push_back('\\');
                    word.push_back(c);
                }
                state = State::Double;
                break;
            case State::Comment:
                if (c == '\n') state = State::Between;
                break;
        }
    }
    switch (state) {
        case State::Between:
        case State::Comment: break;
        // The last word has no separator behind it, so it is added here.
        case State::Word: words.push_back(std::move(word)); break;
        case State::BetweenEscape:
        case State::WordEscape: return std::unexpected(ShellWordsError{"dangling backslash"});
        case State::Single:
        case State::Double:
        case State::DoubleEscape: return std::unexpected(ShellWordsError{"missing closing quote"});
    }
    return words;
}

}  // namespace tandrel
