// The long-lived services of the relay link, handed by every connection to its invocations.
#pragma once
#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "adapter/adapter.hpp"
#include "registry.hpp"
#include "relay_options.hpp"

namespace tandrel {

struct Gate;

struct RelayServices {
    std::shared_ptr<const AdapterRegistry> registry;
    std::shared_ptr<const Gate> gate;
    std::shared_ptr<const AdapterServices> adapter_services;
    std::shared_ptr<const RelayOptions> options;
    asio::any_io_executor executor;  // where connections and invocation tasks run (the runtime's pool)
};

}  // namespace tandrel
