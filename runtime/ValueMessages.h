// Conversions between the configuration Value and the wire messages that
// carry settings: a message Value holds one typed slot (or none for null),
// ConfigSettings a list of key and value pairs. The service uses them for
// settings requests, configuration events and authentication; the client
// library for its configuration handle and requests.
//
// Value has no float or long double kind: a float slot read from the wire
// becomes a double, and every floating value is written to the double slot.
// Objects never travel.
//
// Threading: pure functions; the caller owns the values and messages.
#pragma once

#include <cstdint>

#include "messages/MessageIO.h"
#include "runtime/Value.h"

// The kind code of a value, which selects its message slot:
// 1 bool, 2 int (sint32), 3 unsigned int, 4 64-bit signed (sint64),
// 5 64-bit unsigned, 7 double, 9 string, 10 array; 0 for null and objects.
// (6 float and 8 long double name kinds a Value never holds.)
int32_t ValueTypeCode(const Value& v);

// Writes `v` into the slot of its kind code. An array adds one array_value
// element per member, in order, each filled the same way (a null or object
// member gives an element with no slot). Kind 0 leaves `out` empty; a null
// `out` does nothing. Slots already set in `out` are not cleared.
void FillValueMessage(const Value& v, Vorn::Message::Value* out);

// The value of a message: the first slot present in the order bool, int,
// int64, uint, uint64, string, float (as a double), double; else, when
// array_value has elements, an array of the converted elements without the
// ones that convert to null; else null (an empty array gives null too).
Value ValueFromMessage(const Vorn::Message::Value& message);

// Appends one KeyValue per member of `values` whose kind code is above 0,
// in ascending key order. A null `out` does nothing.
void FillConfigSettings(const Value::Object& values, Vorn::Message::ConfigSettings* out);

// For every pair of `settings` that has a key and a value, in message order,
// stores the converted value under the key unless it is null; a later pair
// replaces an earlier one of the same key. A null `out` does nothing.
void ConfigSettingsToValues(const Vorn::Message::ConfigSettings& settings, Value::Object* out);

// Stores the fields present in the request: "username", "password" and
// "app_key" as strings, "version" as an unsigned int. A null `out` does
// nothing.
void AuthenticateRequestToValues(const Vorn::Message::AuthenticateRequest& request, Value::Object* out);
