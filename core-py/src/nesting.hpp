// How deep Registry methods may nest on one thread.
//
// A synchronous compute callback runs inside a method and may call methods
// of the same Registry (or another), which may run the callback again. Each
// such level puts frames of the binding and the core on the native stack,
// between two Python frames, and the interpreter's recursion limit counts
// only the Python ones: a recursion that plain Python would stop with
// RecursionError would run off the thread's stack instead. So every method
// entry is one more level of the interpreter's own recursion accounting, and
// nesting is also capped outright per thread, whatever the recursion limit.
// A level takes up to about 5 KiB of stack in a release build and 20 KiB
// under AddressSanitizer (a callback at the deepest relation level): the
// cap keeps all levels within a quarter of the usual 8 MiB thread stack even
// there. Either way the caller, like the interpreter, gets RecursionError.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvara::py {

class NestingGuard {
public:
    // Raises RecursionError when the interpreter's limit is reached or when
    // kMaxDepth methods already run on this thread.
    NestingGuard() {
        if (depth_ >= kMaxDepth) {
            PyErr_SetString(PyExc_RecursionError, kMessage);
            throw nanobind::python_error();
        }
        if (Py_EnterRecursiveCall(kWhere)) throw nanobind::python_error();
        ++depth_;
    }
    ~NestingGuard() {
        --depth_;
        Py_LeaveRecursiveCall();
    }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

    static constexpr int kMaxDepth = 100;

private:
    static constexpr const char* kWhere = " while calling a Registry method";
    static constexpr const char* kMessage = "maximum recursion depth exceeded while calling a Registry method";
    static inline thread_local int depth_ = 0;
};

}  // namespace kelvara::py
