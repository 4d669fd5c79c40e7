// The long-lived services of the relay link, handed by every connection to its invocations.
#pragma once
#include <memory>

#include "adapter/adapter.hpp"
#include "registry.hpp"
#include "relay/options.hpp"
#include "sync/workers.hpp"

namespace tandrel {

struct Gate;

struct RelayServices {
    std::shared_ptr<const AdapterRegistry> registry;
    std::shared_ptr<const Gate> gate;
    std::shared_ptr<const AdapterServices> adapter_services;
    std::shared_ptr<const RelayOptions> options;
    std::shared_ptr<sync::Workers> workers;  // where invocation tasks run, placed in turn
};

}  // namespace tandrel
