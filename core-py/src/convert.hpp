// Python <-> JSON value conversion, one recursive pass each way.
//
// py_to_json accepts exactly None, bool, int, float, str, list, tuple and
// dict (and their subclasses) and raises TypeError otherwise; json_to_py
// returns plain Python objects, dicts iterating in the byte order of keys.
#pragma once

#include "json/json.hpp"
#include "permission/context.hpp"

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvara::convert {

namespace nb = nanobind;

// Raises (as a C++ exception nanobind translates) TypeError for unsupported
// values, or the interpreter's own error (a failing str(), an unencodable str).
Json py_to_json(nb::handle obj);

// Puts the format's own key strings in the shared table; called once at import.
void init_known_keys();

// Never fails for a well-formed value, short of the interpreter running out of memory.
nb::object json_to_py(const Json& value);
// The same, consuming the value: nodes are released as they are converted.
nb::object to_py(Json&& value);

// The interned str of `s`: a key made once per call and compared by
// identity in the dicts it is looked up in.
nb::object interned(std::string_view s);

// A sequence of str (a tuple is copied first, so the elements cannot change
// under the walk). A str, bytes, or anything that is not a sequence of str
// raises TypeError.
std::vector<std::string> names_from(nb::handle obj);

// None (or omitted) is no context; any other value is converted, and a value
// that is not a JSON object is no context too.
std::optional<permission::Context> ctx_from(nb::handle obj);

}  // namespace kelvara::convert
