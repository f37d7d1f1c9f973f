/*
 * Keeps a local copy of the service's settings, fetched on first use and then updated by events.
 * Local changes are recorded by key, and received values do not overwrite them until save has sent
 * them. The mutex guards this state but is released while waiting for the service.
 */
#include "client/ConfigMessageHandler.h"

#include "client/LinkController.h"
#include "runtime/ValueHelpers.h"
#include "runtime/ValueMessages.h"

namespace Vorn {

bool ConfigMessageHandler::refresh() {
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // While one thread fetches, others return false at once instead of waiting or sending a second
    // request.
    if (received_ || fetching_ || !link_) return received_;
    fetching_ = true;
  }
  Value::Object values;
  const bool fetched = link_->fetchSettings(values);  // waits for the service, no lock held
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    // After a failed fetch received_ stays false, so the next call tries again; events collected
    // meanwhile are dropped.
    fetching_ = false;
    if (fetched && !received_) {
      applyReceived(values);
      // Events that came while the fetch was out are newer than its answer
      // or as new: they are applied after it (merged in the order they came).
      applyReceived(eventsDuringFetch_);
      received_ = true;
    }
    eventsDuringFetch_.clear();
  }
  if (fetched) link_->rebuildScreens();
  return received_;
}

Value::Object ConfigMessageHandler::ReceivedValues(const Message::ConfigSettings& settings) {
  Message::ConfigSettings kept;
  // The limit applies to the whole pair, key included; larger pairs are left out and the rest are
  // kept.
  for (const Message::KeyValue& pair : settings.settings())
    if (pair.ByteSizeLong() <= kMaxValueBytes) *kept.add_settings() = pair;
  Value::Object values;
  ConfigSettingsToValues(kept, &values);
  return values;
}

void ConfigMessageHandler::applyReceived(const Value::Object& values) {
  for (const auto& [key, value] : values) {
    if (changedKeys_.count(key)) continue;
    // At the key limit new keys are refused, but existing ones can still be updated.
    if (settings().size() >= kMaxKeys && !settings().count(key)) continue;
    store(key, value);
  }
}

// Returns true only when the values went into the settings. Before the first answer they are held
// while a fetch is out, the latest value for each key, and otherwise ignored.
bool ConfigMessageHandler::applyEvent(const Value::Object& values) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!received_) {
    if (fetching_) {
      for (const auto& [key, value] : values) {
        if (eventsDuringFetch_.size() >= kMaxKeys && !eventsDuringFetch_.count(key)) continue;
        eventsDuringFetch_[key] = value;
      }
    }
    return false;
  }
  applyReceived(values);
  return true;
}

bool ConfigMessageHandler::set(const std::string& key, const Value& value) {
  // Must come before the lock: the mutex is recursive, so refresh could not release a hold taken
  // here and would block the event thread while it waits.
  refresh();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  if (!store(key, value)) return false;
  changedKeys_.insert(key);
  return true;
}

Value ConfigMessageHandler::get(const std::string& key) {
  refresh();
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  const auto it = settings().find(key);
  return it == settings().end() ? Value() : it->second;
}

// Does not record the keys as changed, so save will not send these values.
void ConfigMessageHandler::setAll(const Value::Object& values) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ConfigHandler::setAll(values);
}

void ConfigMessageHandler::clear() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ConfigHandler::clear();
}

const std::set<std::string>& ConfigMessageHandler::keys() {
  // The event thread changes the settings at any time: the caller gets a
  // copy of its own, which only its next keys() call replaces.
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  std::set<std::string> keys;
  for (const auto& [key, value] : settings()) keys.insert(keys.end(), key);
  keysSnapshot_ = std::move(keys);
  return keysSnapshot_;
}

// Unlike clear, this also forgets unsaved changes and makes the next refresh fetch again.
void ConfigMessageHandler::reset() {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  ConfigHandler::clear();
  changedKeys_.clear();
  eventsDuringFetch_.clear();
  received_ = false;
}

std::set<std::string> ConfigMessageHandler::changedKeys() const {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  return changedKeys_;
}

bool ConfigMessageHandler::save() {
  Value::Object changes;
  std::set<std::string> sentKeys;
  {
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (!received_ || !link_) return false;
    if (changedKeys_.empty()) return true;
    sentKeys = changedKeys_;
    for (const std::string& key : changedKeys_) {
      const auto it = settings().find(key);
      if (it != settings().end()) changes.emplace(key, it->second);  // keys erased locally are not sent
    }
  }
  // On failure all changed keys stay recorded for the next save. If every changed key was erased,
  // no request is made.
  if (!changes.empty() && !link_->setConfig(changes)) return false;
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  // Keys changed again while the request was out stay recorded.
  for (const std::string& key : sentKeys) {
    const auto now = settings().find(key);
    const auto sent = changes.find(key);
    // If 3 was sent and the value became 5 meanwhile, the key stays recorded and the next save
    // sends 5.
    const bool same = (now == settings().end() && sent == changes.end()) ||
                      (now != settings().end() && sent != changes.end() && !ValuesDiffer(now->second, sent->second));
    if (same) changedKeys_.erase(key);
  }
  return true;
}

}  // namespace Vorn
