// The settings of one output plug-in, from its element of "plugins.json";
// save() writes the settings of every plug-in back through the host.
//
// Threading: every operation takes the host's settings lock, which also
// serialises the host's saves, so plug-ins may use their handlers from any
// thread. A reference returned by keys() is valid only until the next change.
#pragma once

#include <memory>
#include <mutex>

#include "Vorn/ConfigHandler.h"

class LegacyListener;

class ConfigPluginHandler final : public Vorn::ConfigHandler {
 public:
  explicit ConfigPluginHandler(std::shared_ptr<std::recursive_mutex> lock);

  // LegacyListener::savePlugins of the owner; false without an owner.
  bool save() override;
  void setAll(const Value::Object& values) override;
  void clear() override;
  Value get(const std::string& key) override;
  bool set(const std::string& key, const Value& value) override;
  const std::set<std::string>& keys() override;

  // The host that saves; null unlinks the handler (the host is going away).
  void setOwner(LegacyListener* owner);
  // A copy of the settings.
  Value::Object snapshot();

 private:
  std::shared_ptr<std::recursive_mutex> lock_;
  LegacyListener* owner_ = nullptr;
};
