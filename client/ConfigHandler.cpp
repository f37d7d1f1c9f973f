/*
 * Keeps settings in memory as key and value pairs, with a list of their keys built on demand.
 * Reads and writes call refresh first, and changes pass through store, which drops the key list
 * when a key is added or removed.
 */
#include "Vorn/ConfigHandler.h"

namespace Vorn {

ConfigHandler::ConfigHandler() = default;
ConfigHandler::~ConfigHandler() = default;

bool ConfigHandler::refresh() { return true; }
bool ConfigHandler::save() { return true; }

void ConfigHandler::setAll(const Value::Object& values) {
  clear();
  settings_ = values;
}

void ConfigHandler::clear() {
  keyCache_.clear();
  settings_.clear();
}

Value ConfigHandler::get(const std::string& key) {
  refresh();
  const auto it = settings_.find(key);
  return it == settings_.end() ? Value() : it->second;
}

bool ConfigHandler::set(const std::string& key, const Value& value) {
  refresh();
  return store(key, value);
}

// A null value erases the key; false means there was nothing to erase. Overwriting an existing
// value leaves the key list valid.
bool ConfigHandler::store(const std::string& key, const Value& value) {
  const auto it = settings_.find(key);
  if (value.isNull()) {
    if (it == settings_.end()) return false;
    settings_.erase(it);
    keyCache_.clear();
    return true;
  }
  if (it == settings_.end()) {
    keyCache_.clear();
    settings_.emplace(key, value);
  } else {
    it->second = value;
  }
  return true;
}

const std::set<std::string>& ConfigHandler::keys() {
  if (keyCache_.empty())
    for (const auto& [key, value] : settings_) keyCache_.insert(key);
  return keyCache_;
}

}  // namespace Vorn
