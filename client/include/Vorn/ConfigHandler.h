// A settings map with a cached, sorted key list: the store behind a
// Vorn::Config handle. Subclasses fill refresh (bring the copy up to date)
// and save (send local changes away).
//
// Threading: no lock is taken; callers serialise their use of one handler.
#pragma once

#include <set>
#include <string>

#include "Vorn/Export.h"
#include "runtime/Value.h"

namespace Vorn {

class VORN_EXPORT ConfigHandler {
 public:
  ConfigHandler();
  virtual ~ConfigHandler();

  // Brings the settings up to date; true by default.
  virtual bool refresh();
  // Stores the settings away; true by default.
  virtual bool save();
  // Replaces every setting (after clear()).
  virtual void setAll(const Value::Object& values);
  virtual void clear();
  // refresh(), then a copy of the value; null when the key is absent.
  virtual Value get(const std::string& key);
  // refresh(), then stores the value; a null value erases the key (false
  // when it is absent).
  virtual bool set(const std::string& key, const Value& value);
  // The sorted keys. Here valid until the next change; the handler of a
  // link (Controller::config().handler()) is changed by the service's events
  // at any time and returns a snapshot that stays valid until the next
  // keys() call.
  virtual const std::set<std::string>& keys();

 protected:
  // The same changes without refresh(), for subclasses.
  bool store(const std::string& key, const Value& value);
  const Value::Object& settings() const { return settings_; }

 private:
  Value::Object settings_;
  std::set<std::string> keyCache_;
};

}  // namespace Vorn
