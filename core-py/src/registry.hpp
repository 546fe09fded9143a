// The Python-visible Registry object: the core's state (models and
// switches), the table of synchronous compute callbacks with the bridge the
// core calls them through, and the borrow flag.
#pragma once

#include "api/state.hpp"
#include "borrow.hpp"
#include "fn_bridge.hpp"

namespace kelvara::py {

struct PyRegistry {
    api::State state;
    FnTable fns;
    PyFnBridge bridge{fns};  // reads `fns` as it is at each call
    BorrowFlag borrow;
};

}  // namespace kelvara::py
