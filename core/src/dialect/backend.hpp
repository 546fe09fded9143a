// The SQL backends under the dialect layer's own name. The type itself sits
// with the shared types, because data-source resolution names backends too.
#pragma once

#include "types/backend.hpp"

namespace kelvara::dialect {

using Backend = types::Backend;

}  // namespace kelvara::dialect
