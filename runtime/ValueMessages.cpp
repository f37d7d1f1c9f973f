/*
 * Translates values to message slots and back, singly or as lists of settings. ValueTypeCode and
 * FillValueMessage must agree: a kind with code 0 is one for which no slot is written, and
 * FillConfigSettings relies on this to leave such members out. Arrays are handled by recursion in
 * both directions. The readers add to or overwrite the caller's map and do not clear it first.
 */
#include "runtime/ValueMessages.h"

#include <string>

int32_t ValueTypeCode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool: return 1;
    case Value::Kind::Int: return 2;
    case Value::Kind::UInt: return 3;
    case Value::Kind::Int64: return 4;
    case Value::Kind::UInt64: return 5;
    case Value::Kind::Double: return 7;
    case Value::Kind::String: return 9;
    case Value::Kind::Array: return 10;
    case Value::Kind::Null:
    case Value::Kind::Object: return 0;
  }
  return 0;
}

void FillValueMessage(const Value& v, Vorn::Message::Value* out) {
  if (out == nullptr) return;
  switch (v.kind()) {
    case Value::Kind::Bool: out->set_bool_value(*v.as<bool>()); break;
    case Value::Kind::Int: out->set_int_value(*v.as<int32_t>()); break;
    case Value::Kind::UInt: out->set_uint_value(*v.as<uint32_t>()); break;
    case Value::Kind::Int64: out->set_int64_value(*v.as<int64_t>()); break;
    case Value::Kind::UInt64: out->set_uint64_value(*v.as<uint64_t>()); break;
    case Value::Kind::Double: out->set_double_value(*v.as<double>()); break;
    case Value::Kind::String: out->set_string_value(*v.as<std::string>()); break;
    case Value::Kind::Array:
      for (const Value& member : *v.as<Value::Array>()) FillValueMessage(member, out->add_array_value());
      // Null and object members still add an element, so positions are kept in the message.
      // ValueFromMessage drops them: [1,null,2] is written as three elements and read back as
      // [1,2].
      break;
    case Value::Kind::Null:
    case Value::Kind::Object: break;
  }
}

Value ValueFromMessage(const Vorn::Message::Value& m) {
  // Presence is tested, not content, so a false or a 0 that was sent is still returned as a value.
  if (m.has_bool_value()) return Value(m.bool_value());
  if (m.has_int_value()) return Value(static_cast<int>(m.int_value()));
  if (m.has_int64_value()) return Value(static_cast<long long>(m.int64_value()));
  if (m.has_uint_value()) return Value(static_cast<unsigned>(m.uint_value()));
  if (m.has_uint64_value()) return Value(static_cast<unsigned long long>(m.uint64_value()));
  if (m.has_string_value()) return Value(m.string_value());
  if (m.has_float_value()) return Value(static_cast<double>(m.float_value()));
  if (m.has_double_value()) return Value(m.double_value());
  // An empty array adds no element when written, so it cannot be told from null here.
  if (m.array_value_size() == 0) return Value();
  Value::Array elements;
  elements.reserve(static_cast<size_t>(m.array_value_size()));
  for (const Vorn::Message::Value& element : m.array_value()) {
    Value converted = ValueFromMessage(element);
    // Elements without a usable slot are left out, so a message whose elements all convert to null
    // gives an empty array, not null.
    if (!converted.isNull()) elements.push_back(std::move(converted));
  }
  return Value(std::move(elements));
}

void FillConfigSettings(const Value::Object& values, Vorn::Message::ConfigSettings* out) {
  if (out == nullptr) return;
  for (const auto& [key, v] : values) {
    // Tested before add_settings(), because a pair once added would travel with a key but no
    // usable value.
    if (ValueTypeCode(v) <= 0) continue;
    Vorn::Message::KeyValue* pair = out->add_settings();
    pair->set_key(key);
    FillValueMessage(v, pair->mutable_value());
  }
}

void ConfigSettingsToValues(const Vorn::Message::ConfigSettings& settings, Value::Object* out) {
  if (out == nullptr) return;
  for (const Vorn::Message::KeyValue& pair : settings.settings()) {
    if (!pair.has_key() || !pair.has_value()) continue;
    Value v = ValueFromMessage(pair.value());
    // A null result leaves an entry already stored under the key as it was; a setting cannot be
    // erased this way.
    if (!v.isNull()) (*out)[pair.key()] = std::move(v);
  }
}

void AuthenticateRequestToValues(const Vorn::Message::AuthenticateRequest& request, Value::Object* out) {
  if (out == nullptr) return;
  // A field absent from the request leaves its key in the map untouched, while one that is present
  // is stored even when empty.
  if (request.has_username()) (*out)["username"] = Value(request.username());
  if (request.has_password()) (*out)["password"] = Value(request.password());
  if (request.has_app_key()) (*out)["app_key"] = Value(request.app_key());
  if (request.has_version()) (*out)["version"] = Value(static_cast<unsigned>(request.version()));
}
