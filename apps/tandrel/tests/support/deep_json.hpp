// JSON texts nested to a chosen depth, for the tests of the nesting bound.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tandrel::test_support {

// `levels` arrays, one inside the other, around `inner`: nested_arrays(2, "1") is [[1]].
inline std::string nested_arrays(std::size_t levels, std::string_view inner = "") {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

}  // namespace tandrel::test_support
