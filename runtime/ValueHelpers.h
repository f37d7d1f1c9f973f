// Helpers on values for the system's own code. Not part of the client
// library's interface: its installed headers hold Value alone.
#pragma once

#include <string>
#include <string_view>

#include "runtime/Value.h"

// When `target` holds an object, sets its member `key` to a copy of `v` and
// returns true; otherwise returns false and changes nothing.
bool SetMember(Value& target, const std::string& key, const Value& v);

// True when the compact JSON texts of `a` and `b` differ. This is the store's
// notion of a change: the int 5 and the double 5.0 are equal, the int 1 and
// the string "1" differ, doubles equal to six significant digits are equal.
bool ValuesDiffer(const Value& a, const Value& b);

// True when `v` holds, at any depth, a double that is infinite or NaN.
bool HasNonFiniteNumber(const Value& v);

// Decodes UTF-8 into UTF-16. Decoding stops at the first malformed byte (a
// stray continuation byte, an interrupted sequence, a byte F8-FF or a code
// point above 10FFFF); the units decoded so far are the result. A sequence
// still open at the end is dropped. Overlong forms and surrogate code points
// are not rejected.
std::u16string Utf8ToUtf16(std::string_view text);
