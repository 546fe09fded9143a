// Hand-written overlays over drafted definitions.
//
// A catalogue cannot know role lists, computed fields, id prefixes or the
// names people give relations; the host keeps those in an overlay, an array
// of partial definitions matched to the drafts by name. Fields and relations
// merge entry by entry (an overlay entry replaces a whole spec), a few
// top-level members are replaced whole, and everything else in the overlay
// is ignored. Pure JSON work; it never fails.
#pragma once

#include "json/json.hpp"

namespace kelvara::dialect::overlay {

// The base definitions, each merged with the first overlay definition of its
// name, followed by the overlay definitions no base definition names.
Json merge_schema(const Json& base, const Json& overlay);

// `base` with `overlay` applied; a base that is not an object is returned as is.
Json merge_one(const Json& base, const Json& overlay);

}  // namespace kelvara::dialect::overlay
