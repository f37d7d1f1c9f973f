/*
 * Implements the plugin and peripheral handles, which reach their state through the implementation
 * held by the Interface base. Each accessor casts that to the type it needs and falls back to null
 * or a default Config when it is absent or of another type.
 */
#include "Vorn/OutputPlugin.h"

#include "client/Implementations.h"

namespace Vorn {

namespace {

// The implementation shared as its base type, for the handle's constructor
// (which copies the pointer it is given).
std::unique_ptr<ImplementationPointer> AsBase(std::shared_ptr<OutputPluginImplementation> implementation) {
  return std::make_unique<ImplementationPointer>(std::move(implementation));
}

}  // namespace

OutputContextInterface::~OutputContextInterface() = default;
OutputPeripheralImplementation::~OutputPeripheralImplementation() = default;
OutputPluginImplementation::~OutputPluginImplementation() = default;

OutputPeripheral::OutputPeripheral(const std::shared_ptr<Interface::Implementation>& implementation)
    : Interface(const_cast<std::shared_ptr<Interface::Implementation>*>(&implementation)) {}

OutputPeripheral::~OutputPeripheral() = default;

OutputContextInterface* OutputPeripheral::context() const {
  auto* implementation = dynamic_cast<OutputPeripheralImplementation*>(impl());
  return implementation ? implementation->context : nullptr;
}

// The temporary base pointer lives until the Interface constructor has returned, long enough to be
// copied.
OutputPlugin::OutputPlugin(std::shared_ptr<OutputPluginImplementation> implementation)
    : Interface(AsBase(std::move(implementation)).get()) {}

OutputPlugin::~OutputPlugin() = default;

OutputPluginImplementation* OutputPlugin::implementation() const {
  return dynamic_cast<OutputPluginImplementation*>(impl());
}

OutputContextInterface* OutputPlugin::context() const {
  const OutputPluginImplementation* own = implementation();
  // The context comes from the peripheral, so it is null until the implementation has one.
  return own && own->peripheral ? own->peripheral->context() : nullptr;
}

Config OutputPlugin::config() const {
  const OutputPluginImplementation* own = implementation();
  // Returned by value, so changing the result does not affect the plugin.
  return own ? own->config : Config();
}

}  // namespace Vorn
