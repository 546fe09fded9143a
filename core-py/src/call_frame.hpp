// The one call frame every Registry method goes through:
// bind -> borrow -> convert -> call -> convert back (core errors are mapped
// to RuntimeError by the module's single exception translator).
//
// A method is written as a lambda over core-level argument types whose body
// is one call of the core API (core/src/api); method<A>() turns it into the
// Python-facing function. Argument wrappers below say how a Python object
// becomes a core value; plain C++ types (std::string_view, bool,
// std::int64_t, ...) are bound by nanobind directly, which raises the
// TypeError of a wrongly typed argument before anything else runs. Object
// parameters accept None (JSON null, absent, no context): each is declared
// with .none() where it is bound.
#pragma once

#include "api/compute.hpp"
#include "convert.hpp"
#include "nesting.hpp"
#include "rbac/decide.hpp"
#include "registry.hpp"
#include "types/profile.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <tuple>
#include <type_traits>
#include <utility>

namespace kelvara::py {

// Any convertible object; None or omitted becomes JSON null.
struct JsonArg {
    Json value;
    JsonArg(Json v) : value(std::move(v)) {}
    JsonArg(JsonArg&&) = default;
    ~JsonArg() { json::dispose(value); }
};
// Any convertible object; None or omitted is absent.
struct OptJsonArg {
    std::optional<Json> value;
    OptJsonArg() = default;
    OptJsonArg(Json v) : value(std::move(v)) {}
    OptJsonArg(OptJsonArg&&) = default;
    ~OptJsonArg() {
        if (value) json::dispose(*value);
    }
};
// A host `params` object: anything that is not a JSON object becomes {}.
struct ParamsArg {
    Json value;
    ParamsArg(Json v) : value(std::move(v)) {}
    ParamsArg(ParamsArg&&) = default;
    ~ParamsArg() { json::dispose(value); }
};
// The permission context: None, omitted or a non-object is no context.
struct CtxArg {
    std::optional<permission::Context> value;
    const permission::Context* get() const { return value ? &*value : nullptr; }
};
// A list of results: anything that does not convert to a JSON array is
// refused before the core runs rather than passed on in a shape the caller
// did not expect.
struct ListArg {
    JsonArray value;
};
// A profile name; an unknown one raises ValueError.
struct ProfileArg {
    types::Profile value;
};
// An RBAC action that restricts rows; any other name raises ValueError.
struct RowActionArg {
    rbac::Action value;
};

// The items of a result list (a list or a tuple), held as a snapshot of
// strong references so that nothing the caller does to its list during the
// call reaches the core. Each element is converted like any argument; the
// first one that does not convert fails the call with its TypeError (or
// RecursionError).
struct PyItems final : api::ItemStream {
    nb::object items;  // a tuple
    nb::list out;

    explicit PyItems(nb::object snapshot) : items(std::move(snapshot)) {}
    PyItems(PyItems&&) = default;

    Py_ssize_t size() const { return PyTuple_GET_SIZE(items.ptr()); }
    Json element(Py_ssize_t i) const { return convert::py_to_json(PyTuple_GET_ITEM(items.ptr(), i)); }

    void check() override { check_from(0); }

    // Fills `out` with the elements after process(element); the first
    // failure discards the new list.
    void for_each(const std::function<void(Json&)>& process, bool stream) override {
        const Py_ssize_t n = size();
        out = nb::steal<nb::list>(PyList_New(n));
        if (!out.is_valid()) throw nb::python_error();
        auto put = [&](Py_ssize_t i, Json& value) {
            process(value);
            PyList_SET_ITEM(out.ptr(), i, convert::to_py(std::move(value)).release().ptr());
        };
        if (stream) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                // Each streamed document is built and dropped in an arena of its own.
                json::ArenaScope arena;
                json::DisposingJson value(element(i));
                try {
                    put(i, value.value);
                } catch (...) {
                    check_from(i + 1);
                    throw;
                }
            }
            return;
        }
        json::DisposingJson all(Json::array());
        auto& values = all.value.get_ref<JsonArray&>();
        values.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) values.push_back(element(i));
        for (Py_ssize_t i = 0; i < n; ++i) put(i, values[static_cast<std::size_t>(i)]);
    }

    // The core's result object with the processed list added as "items".
    nb::object with_items(Json&& result) {
        nb::object dict = convert::to_py(std::move(result));
        dict["items"] = std::move(out);
        return dict;
    }

private:
    // Converts the elements from `from` on and drops them: only their errors matter.
    void check_from(Py_ssize_t from) const {
        for (Py_ssize_t i = from; i < size(); ++i) json::DisposingJson value(element(i));
    }
};

// A list of names: any sequence of str, but never a str itself (nor a
// subclass such as a StrEnum member, which would be split into letters).
struct NameList {
    std::vector<std::string> names;
};

template <class T>
struct PyParam {
    using type = T;
    static T from(T v) { return v; }
};
template <>
struct PyParam<JsonArg> {
    using type = nb::handle;
    static JsonArg from(nb::handle h) { return JsonArg(h.is_none() ? Json() : convert::py_to_json(h)); }
};
template <>
struct PyParam<OptJsonArg> {
    using type = nb::handle;
    static OptJsonArg from(nb::handle h) {
        if (h.is_none()) return {};
        return OptJsonArg(convert::py_to_json(h));
    }
};
template <>
struct PyParam<ParamsArg> {
    using type = nb::handle;
    static ParamsArg from(nb::handle h) {
        Json v = h.is_none() ? Json() : convert::py_to_json(h);
        return ParamsArg(v.is_object() ? std::move(v) : Json::object());
    }
};
template <>
struct PyParam<ListArg> {
    using type = nb::handle;
    static ListArg from(nb::handle h) {
        Json v = h.is_none() ? Json() : convert::py_to_json(h);
        if (!v.is_array()) {
            json::dispose(v);
            throw nb::type_error("items 必须是列表");
        }
        return {std::move(v.get_ref<JsonArray&>())};
    }
};
template <>
struct PyParam<PyItems> {
    using type = nb::handle;
    static PyItems from(nb::handle h) {
        if (!PyList_Check(h.ptr()) && !PyTuple_Check(h.ptr())) throw nb::type_error("items 必须是列表");
        nb::object snapshot = nb::steal(PySequence_Tuple(h.ptr()));
        if (!snapshot) throw nb::python_error();
        return PyItems(std::move(snapshot));
    }
};
template <>
struct PyParam<ProfileArg> {
    using type = std::string_view;
    static ProfileArg from(std::string_view name) {
        auto p = types::profile_from_str(name);
        if (!p) throw nb::value_error(("未知 profile: " + std::string(name) + "（仅 standard / text2query）").c_str());
        return {*p};
    }
};
template <>
struct PyParam<RowActionArg> {
    using type = std::string_view;
    static RowActionArg from(std::string_view name) {
        auto a = rbac::row_action_from_str(name);
        if (!a)
            throw nb::value_error(
                ("RBAC row_condition 的 action \"" + std::string(name) + "\" 非法（仅支持 read / update / remove）").c_str());
        return {*a};
    }
};
template <>
struct PyParam<NameList> {
    using type = nb::typed<nb::sequence, nb::str>;
    static NameList from(nb::handle h) { return {convert::names_from(h)}; }
};
template <>
struct PyParam<CtxArg> {
    using type = nb::handle;
    static CtxArg from(nb::handle h) { return {convert::ctx_from(h)}; }
};

// JSON results cross as plain Python objects (typed Any in the stubs); bool
// and str results are returned as such so the stubs show them.
inline nb::any result_to_py(Json&& v) { return nb::steal<nb::any>(convert::to_py(std::move(v)).release()); }
template <class T>
T result_to_py(T&& v) { return std::forward<T>(v); }

namespace detail {

template <Access A, class F, class R, class Self, class... Args>
auto make_method(F body) {
    return [body](PyRegistry& self, typename PyParam<std::decay_t<Args>>::type... py) {
        // First, so that a call too deeply nested (a callback re-entering)
        // fails before it touches anything.
        NestingGuard nesting;
        BorrowFlag::Guard guard(self.borrow, A);
        // Every value this call makes lives in this arena and goes with it;
        // the result is converted back before the scope ends.
        json::ArenaScope arena;
        // Braced initialisation converts the arguments left to right.
        std::tuple<std::decay_t<Args>...> args{PyParam<std::decay_t<Args>>::from(py)...};
        auto call = [&](auto&... a) -> R {
            if constexpr (A == Access::Shared) return body(std::as_const(self), std::move(a)...);
            else return body(self, std::move(a)...);
        };
        if constexpr (std::is_void_v<R>) std::apply(call, args);
        else return result_to_py(std::apply(call, args));
    };
}

template <class F>
struct signature;
template <class C, class R, class Self, class... Args>
struct signature<R (C::*)(Self, Args...) const> {
    template <Access A, class F>
    static auto make(F body) { return make_method<A, F, R, Self, Args...>(std::move(body)); }
};

}  // namespace detail

// Wraps a method body `(const PyRegistry&, args...) -> result` (or
// `PyRegistry&` for exclusive access) into the Python-facing function.
template <Access A, class F>
auto method(F body) {
    return detail::signature<decltype(&F::operator())>::template make<A>(std::move(body));
}

template <class F>
auto shared(F body) { return method<Access::Shared>(std::move(body)); }
template <class F>
auto exclusive(F body) { return method<Access::Exclusive>(std::move(body)); }

// Bound with the method groups in methods/*.cpp.
using RegistryClass = nb::class_<PyRegistry>;
void add_config(RegistryClass& cls);
void add_schema(RegistryClass& cls);
void add_perm(RegistryClass& cls);
void add_rbac(RegistryClass& cls);
void add_datasource(RegistryClass& cls);
void add_pipeline(RegistryClass& cls);
void add_plan(RegistryClass& cls);
void add_compute(RegistryClass& cls);
void add_dialect(RegistryClass& cls);
void add_federation(RegistryClass& cls);
void add_sql_tools(RegistryClass& cls);
void add_write(RegistryClass& cls);
void add_batch(RegistryClass& cls);

}  // namespace kelvara::py
