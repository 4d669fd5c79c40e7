// The "op" table of a message variant. Each alternative names its own "op" (`static constexpr op`), and
// the table is read off the variant itself, so entry i is always the op of alternative i: a message added
// to, moved in or removed from the variant cannot leave the table out of step.
#pragma once
#include <array>
#include <string_view>
#include <variant>

namespace tandrel {

template <class Variant>
struct OpTable;  // defined for message variants only

template <class... Messages>
struct OpTable<std::variant<Messages...>> {
    static constexpr std::array<std::string_view, sizeof...(Messages)> ops{Messages::op...};
};

template <class Variant>
inline constexpr const auto& kOpsOf = OpTable<Variant>::ops;

// The op of whichever message `msg` holds.
template <class Variant>
constexpr std::string_view op_of(const Variant& msg) {
    return kOpsOf<Variant>[msg.index()];
}

}  // namespace tandrel
