// The link's copy of the service's settings.
//
// The whole configuration is fetched once per connection (on the first read
// or write, or when the session comes up); configuration events then keep it
// current, and save() sends the keys changed locally since the last save.
// Values that come from the service are never recorded as local changes, and
// a key changed locally keeps its local value until it has been saved, also
// across a lost connection.
//
// What it keeps from the service is bounded: at most kMaxKeys keys (new
// keys beyond them are dropped; the service's own settings are about 130),
// and values of more than kMaxValueBytes on the wire are not taken
// (ReceivedValues).
//
// Threading: one recursive mutex serialises every operation; no lock is held
// while a request waits for the service.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>

#include "Vorn/ConfigHandler.h"
#include "messages/Vorn.pb.h"

namespace Vorn {

class LinkController;

class ConfigMessageHandler : public ConfigHandler {
 public:
  static constexpr size_t kMaxKeys = 1024;
  static constexpr size_t kMaxValueBytes = 64 * 1024;

  // The settings of a message from the service, without the values too
  // large to keep.
  static Value::Object ReceivedValues(const Message::ConfigSettings& settings);

  explicit ConfigMessageHandler(LinkController* link) : link_(link) {}

  // Fetches the configuration unless it has been received; the received flag.
  bool refresh() override;
  // Sends the changed keys; false before the configuration was received or
  // when the request fails (the changes are kept for a later save).
  bool save() override;
  bool set(const std::string& key, const Value& value) override;
  Value get(const std::string& key) override;
  void setAll(const Value::Object& values) override;
  void clear() override;
  // A snapshot of the keys, valid until the next keys() call.
  const std::set<std::string>& keys() override;

  // Settings received in a configuration event; not applied (false) before
  // the whole configuration has been received. Events that arrive while the
  // first fetch is out are kept and applied after the fetched values.
  bool applyEvent(const Value::Object& values);
  bool received() const { return received_; }
  // Forgets that the configuration was received, so the next use fetches it.
  void clearReceived() { received_ = false; }
  // Forgets every value, changed locally or not, as if nothing had been
  // received or set.
  void reset();
  std::set<std::string> changedKeys() const;

 private:
  // Stores service values; a key with an unsaved local change keeps it, and
  // a new key is dropped once kMaxKeys are held.
  void applyReceived(const Value::Object& values);

  LinkController* link_;
  mutable std::recursive_mutex mutex_;
  std::set<std::string> changedKeys_;
  std::set<std::string> keysSnapshot_;               // what keys() handed out last
  Value::Object eventsDuringFetch_;  // received while fetching, later ones over earlier
  std::atomic<bool> received_{false};
  bool fetching_ = false;
};

}  // namespace Vorn
