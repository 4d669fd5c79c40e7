// The adapter registry: one adapter per usable [[adapter]] entry, in configuration order, shared
// read-only by every invocation. Entries that cannot be built are logged and left out; building
// never fails.
#pragma once
#include <memory>
#include <string_view>
#include <vector>

#include "adapter/adapter.hpp"
#include "config.hpp"

namespace tandrel {

using AdapterRegistry = std::vector<AdapterPtr>;

std::shared_ptr<const AdapterRegistry> build_registry(const Config& config);
std::shared_ptr<const AdapterRegistry> build_adapter_registry(const std::vector<AdapterConfig>& entries);

// The first adapter whose id equals `id`, byte for byte; nullptr when there is none.
const Adapter* find_adapter(const AdapterRegistry& registry, std::string_view id);

}  // namespace tandrel
