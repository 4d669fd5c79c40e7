/*
 * Turns log events into single text lines and writes them through one process-wide sink that holds
 * a level filter, a colour flag and an optional write function. An event loads the current sink,
 * asks its filter, formats the line and writes it under a shared lock. Records from spdlog's
 * default logger and from SQLite's error log are bridged into the same path. Installing a sink
 * sets up those bridges and then swaps the sink atomically; until then a default sink prints info
 * and above, uncoloured, to standard output.
 */
#include "log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace tandrel::log {

namespace {

std::string_view ascii_trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Keeps three outcomes apart: an unknown word (known is false), "off" (known, without a max) and a
// real level.
struct LevelName {
    bool known = false;
    std::optional<Level> max;  // nullopt for "off"
};

// Matches whole words in any ASCII case, so "WARN" is accepted while "warning" is unknown and
// makes the whole filter text malformed.
LevelName parse_level(std::string_view text) {
    const std::string name = ascii_lower(text);
    if (name == "trace") return {true, Level::Trace};
    if (name == "debug") return {true, Level::Debug};
    if (name == "info") return {true, Level::Info};
    if (name == "warn") return {true, Level::Warn};
    if (name == "error") return {true, Level::Error};
    if (name == "off") return {true, std::nullopt};
    return {};
}

bool valid_target(std::string_view target) {
    if (target.empty()) return false;
    for (const char c : target) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test;
        // the cast lets non-ASCII targets pass.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F || c == '=' || c == ',' || c == '[' || c == ']' || c == '{' || c == '}')
            return false;
    }
    return true;
}

// Levels order from the most detailed to the most severe.
int severity(Level level) { return static_cast<int>(level); }

// Names are padded to five characters so that the targets after them line up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return " INFO";
        case Level::Warn: return " WARN";
        case Level::Error: return "ERROR";
    }
    return " INFO";
}

std::string_view level_color(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

void append_timestamp(std::string& out, std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1'000'000);
    auto fraction = micros % 1'000'000;
    // The division rounds toward zero, so a time before 1970 leaves a negative fraction. One
    // microsecond before the epoch gives 0 and -1, which becomes second -1 and fraction 999999,
    // printed as 23:59:59.999999.
    if (fraction < 0) {
        fraction += 1'000'000;
        --seconds;
    }
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
}

// Decimal fraction without trailing zeros, e.g. (500, 3) -> ".5"; empty for zero.
std::string fraction_text(std::uint64_t value, int digits) {
    if (value == 0) return {};
    // Zero padding to the full width keeps the place value: (5, 3) becomes "005" and then ".005".
    // The value must be below ten to the power of digits.
    std::string text = fmt::format("{:0{}}", value, digits);
    while (!text.empty() && text.back() == '0') text.pop_back();
    return "." + text;
}

struct Sink {
    Filter filter;
    bool color = true;
    std::function<void(std::string_view)> write;
};

// Shared by all sinks rather than held in each, so a line still going to a replaced sink can't
// interleave with one from its successor.
std::mutex& write_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Readers take their own shared_ptr, so a sink replaced in the middle of an event stays alive
// until that event is done. The static is built on first use, which makes logging possible before
// any install.
std::atomic<std::shared_ptr<const Sink>>& current_sink() {
    static std::atomic<std::shared_ptr<const Sink>> sink{std::make_shared<const Sink>(Sink{Filter::info(), false, {}})};
    return sink;
}

void write_stdout(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushed line by line, since standard output into a pipe or file is otherwise held back in a
    // buffer. A failed write is ignored and the line is lost.
    std::fflush(stdout);
}

// Routes records of libraries that log through spdlog into our sink and filter.
class LibrarySink final : public spdlog::sinks::base_sink<std::mutex> {
protected:
    // Takes the raw payload, not spdlog's formatted text, because event() adds its own time and
    // level. Critical folds into Error, and levels outside the listed ones are dropped.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        Level level = Level::Info;
        switch (msg.level) {
            case spdlog::level::trace: level = Level::Trace; break;
            case spdlog::level::debug: level = Level::Debug; break;
            case spdlog::level::info: level = Level::Info; break;
            case spdlog::level::warn: level = Level::Warn; break;
            case spdlog::level::err:
            case spdlog::level::critical: level = Level::Error; break;
            default: return;
        }
        const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
        const std::string_view message(msg.payload.data(), msg.payload.size());
        event(level, target.empty() ? "log" : target, escape_for_log(message));
    }
    void flush_() override {}
};

// SQLite's own error log. Failures it reports also come back to the caller as errors, which the
// daemon logs itself, so only warnings are shown at the default level.
void sqlite_log(void*, int code, const char* message) {
    // SQLite's extended codes carry the primary code in their low byte: 284 & 0xff is 28,
    // SQLITE_WARNING, so that extended code still counts as a warning.
    const Level level = (code & 0xff) == SQLITE_WARNING ? Level::Warn : Level::Debug;
    if (!enabled(level, "sqlite")) return;
    event(level, "sqlite", escape_for_log(message == nullptr ? "" : message), {number("code", code)});
}

// Runs once however often a sink is installed. The bridges look up the current sink for each
// record, so they follow later swaps without being set up again.
void install_library_bridges() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto logger = std::make_shared<spdlog::logger>("log", std::make_shared<LibrarySink>());
        // An spdlog logger starts at info and would drop debug and trace records itself; opening
        // it fully leaves the choice to our filter.
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(std::move(logger));
        // Only possible before SQLite initialises; a failure leaves SQLite's log unrouted.
        sqlite3_config(SQLITE_CONFIG_LOG, &sqlite_log, nullptr);
    });
}

}  // namespace

// Splits at commas and skips blank pieces, so "warn,,sqlite=debug" yields two directives. A piece
// without "=" is a bare level, stored with an empty target. One bad piece rejects the whole plan.
std::optional<Filter> Filter::parse(std::string_view plan) {
    Filter filter;
    std::size_t start = 0;
    while (start <= plan.size()) {
        const std::size_t comma = std::min(plan.find(',', start), plan.size());
        const std::string_view piece = ascii_trim(plan.substr(start, comma - start));
        start = comma + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            const LevelName level = parse_level(piece);
            if (!level.known) return std::nullopt;
            filter.directives_.push_back({std::string(), level.max});
            continue;
        }
        const std::string_view target = ascii_trim(piece.substr(0, eq));
        const LevelName level = parse_level(ascii_trim(piece.substr(eq + 1)));
        if (!valid_target(target) || !level.known) return std::nullopt;
        filter.directives_.push_back({std::string(target), level.max});
    }
    return filter;
}

Filter Filter::info() {
    Filter filter;
    filter.directives_.push_back({std::string(), Level::Info});
    return filter;
}

bool Filter::allows(Level level, std::string_view target) const {
    // The longest matching target prefix decides; among equals, the later directive.
    const Directive* chosen = nullptr;
    // An empty target is a prefix of everything with length 0, so a bare level matches but loses
    // to any named prefix. With "info,sqlite=off", an Error for "sqlite" is refused and an Info
    // for "log" passes. Prefixes are compared as plain text, so "sql" also matches "sqlite".
    for (const auto& directive : directives_) {
        if (!target.starts_with(directive.target)) continue;
        if (chosen == nullptr || directive.target.size() >= chosen->target.size()) chosen = &directive;
    }
    if (chosen == nullptr || !chosen->max) return false;
    return severity(level) >= severity(*chosen->max);
}

Filter filter_from_value(const char* value) {
    if (value == nullptr) return Filter::info();
    const std::string_view text(value);
    if (!is_valid_utf8(text)) return Filter::info();
    // A malformed value is not used in part: "debug,sqlite=loud" gives plain info, not debug.
    return Filter::parse(text).value_or(Filter::info());
}

bool color_from_no_color(const char* value) {
    if (value == nullptr || *value == '\0') return true;
    return !is_valid_utf8(value);
}

Field text(std::string name, std::string_view value) { return {std::move(name), escape_for_log(value)}; }

Field number(std::string name, std::int64_t value) { return {std::move(name), std::to_string(value)}; }

Field unsigned_number(std::string name, std::uint64_t value) { return {std::move(name), std::to_string(value)}; }

// Picks the largest unit that gives a whole part of at least 1 and keeps every digit below it,
// without rounding: 1,050,000 ns is "1.05ms" and 999,999 ns is "999.999µs". Negative durations
// show as "0ns".
Field duration(std::string name, std::chrono::nanoseconds value) {
    const std::uint64_t ns = value.count() < 0 ? 0 : static_cast<std::uint64_t>(value.count());
    std::string out;
    if (ns >= 1'000'000'000) {
        out = std::to_string(ns / 1'000'000'000) + fraction_text(ns % 1'000'000'000, 9) + "s";
    } else if (ns >= 1'000'000) {
        out = std::to_string(ns / 1'000'000) + fraction_text(ns % 1'000'000, 6) + "ms";
    } else if (ns >= 1'000) {
        out = std::to_string(ns / 1'000) + fraction_text(ns % 1'000, 3) + "µs";
    } else {
        out = std::to_string(ns) + "ns";
    }
    return {std::move(name), std::move(out)};
}

Field list(std::string name, const std::vector<std::string>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (const char c : escape_for_log(values[i])) {
            // Quotes are escaped after escape_for_log, so a quote inside a value can't be read as
            // the end of that list item.
            if (c == '"') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += "]";
    return {std::move(name), std::move(out)};
}

// Copies target, message and field values as they are; escaping belongs to the field makers and
// the library bridges. Each coloured part ends with a reset, so no style runs into the next.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool color) {
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (color) line += kDim;
    append_timestamp(line, when);
    if (color) line += kReset;
    line += ' ';
    if (color) line += level_color(level);
    line += level_text(level);
    if (color) line += kReset;
    line += ' ';
    if (color) line += kDim;
    line += target;
    line += ':';
    if (color) line += kReset;
    line += ' ';
    line += message;
    for (const auto& field : fields) {
        line += ' ';
        if (color) {
            line += kItalic;
            line += field.name;
            line += kReset;
            line += kDim;
            line += '=';
            line += kReset;
        } else {
            line += field.name;
            line += '=';
        }
        line += field.value;
    }
    line += '\n';
    return line;
}

// Lets a caller skip the cost of building fields, as sqlite_log does. event() checks again for
// itself.
bool enabled(Level level, std::string_view target) { return current_sink().load()->filter.allows(level, target); }

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    const auto sink = current_sink().load();
    if (!sink->filter.allows(level, target)) return;
    // Formatted before the lock is taken to keep the locked stretch short. Two threads may
    // therefore write their lines in a different order than their timestamps.
    const std::string line = format_line(std::chrono::system_clock::now(), level, target, message,
                                         std::span<const Field>(fields.begin(), fields.size()), sink->color);
    // One lock around the write keeps lines whole when many threads log at once.
    std::lock_guard lock(write_mutex());
    // The write function runs with the non-recursive lock held, so it must not log itself, or it
    // would deadlock.
    if (sink->write) {
        sink->write(line);
    } else {
        write_stdout(line);
    }
}

void install_sink(Filter filter, bool color, std::function<void(std::string_view line)> write) {
    install_library_bridges();
    // An event that loaded the previous sink may still call its write function after this returns,
    // so whatever that function captures must outlive such events.
    current_sink().store(std::make_shared<const Sink>(Sink{std::move(filter), color, std::move(write)}));
}

void install_sink_from_environment() {
    install_sink(filter_from_value(std::getenv("TANDREL_LOG")), color_from_no_color(std::getenv("NO_COLOR")));
}

}  // namespace tandrel::log
