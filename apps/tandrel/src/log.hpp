// Structured log events: level, target, message and named fields, one line each on standard output.
// Field values from outside (prompts, ids, peer errors) are escaped so that a line stays one line.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::log {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Field {
    std::string name;
    std::string value;
};

// Field makers: text (escaped), integers in decimal, durations as "1.5s"/"800ms", lists as ["a", "b"].
Field text(std::string name, std::string_view value);
Field number(std::string name, std::int64_t value);
Field unsigned_number(std::string name, std::uint64_t value);
Field duration(std::string name, std::chrono::nanoseconds value);
Field list(std::string name, const std::vector<std::string>& values);

// True when the filter lets an event of this level and target through.
bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::Trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::Debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::Info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::Warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    event(Level::Error, t, m, f);
}

// Installs the process-wide sink once, from NO_COLOR and the TANDREL_LOG filter.
void install_sink_from_environment();

// The level filter: comma-separated directives, each a level (trace|debug|info|warn|error|off) or
// target=level; an event's most specific matching target prefix decides, else the bare level.
// No directives at all lets nothing through.
class Filter {
public:
    // nullopt when any directive is malformed.
    static std::optional<Filter> parse(std::string_view plan);
    static Filter info();
    bool allows(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;        // empty for a bare level
        std::optional<Level> max;  // nullopt means off
    };
    std::vector<Directive> directives_;
};

// The filter TANDREL_LOG asks for: its value when set and it parses, else "info".
Filter filter_from_value(const char* value);
// Colours stay on unless NO_COLOR holds a non-empty, valid UTF-8 value.
bool color_from_no_color(const char* value);

// One event as its line, line feed included:
// "2026-01-02T03:04:05.678901Z  INFO target: message name=value".
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool color);

// Installs a sink with this filter and colouring; lines go to `write` (standard output when empty).
// Tests use it to capture lines.
void install_sink(Filter filter, bool color, std::function<void(std::string_view line)> write = {});

// Targets used across the daemon.
inline constexpr std::string_view kMain = "tandrel";
inline constexpr std::string_view kRuntime = "velmora_tandrel::runtime";
inline constexpr std::string_view kRelay = "velmora_tandrel::relay_client";
inline constexpr std::string_view kCli = "velmora_tandrel::adapter::cli";

}  // namespace tandrel::log
