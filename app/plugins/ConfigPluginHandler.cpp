/*
 * Wraps the base handler's operations in the mutex shared with the host and hands saving to the
 * owner, which calls back into snapshot() for the settings.
 */
#include "app/plugins/ConfigPluginHandler.h"

#include "app/plugins/LegacyListener.h"

// Must not be null: the methods dereference it untested.
ConfigPluginHandler::ConfigPluginHandler(std::shared_ptr<std::recursive_mutex> lock)
    : lock_(std::move(lock)) {}

bool ConfigPluginHandler::save() {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  // Holding the lock makes setOwner(nullptr) wait for a running save; savePlugins and snapshot()
  // lock it again on this thread, so it must be recursive.
  return owner_ ? owner_->savePlugins() : false;
}

void ConfigPluginHandler::setAll(const Value::Object& values) {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  ConfigHandler::setAll(values);
}

void ConfigPluginHandler::clear() {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  ConfigHandler::clear();
}

Value ConfigPluginHandler::get(const std::string& key) {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  return ConfigHandler::get(key);
}

bool ConfigPluginHandler::set(const std::string& key, const Value& value) {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  return ConfigHandler::set(key, value);
}

const std::set<std::string>& ConfigPluginHandler::keys() {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  return ConfigHandler::keys();
}

void ConfigPluginHandler::setOwner(LegacyListener* owner) {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  owner_ = owner;
}

Value::Object ConfigPluginHandler::snapshot() {
  std::lock_guard<std::recursive_mutex> lock(*lock_);
  // The copy is complete before the guard unlocks, so savePlugins may move from it.
  return settings();
}
