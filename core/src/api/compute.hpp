// Host methods of computed fields: write completion, dependency injection
// and the finalisation of query results.
//
// The methods that may run synchronous computes take the host's callbacks;
// without them a model with synchronous computes fails with the
// missing-callback message.
#pragma once

#include "api/state.hpp"
#include "env/fn_registry.hpp"

#include <functional>
#include <string_view>

namespace kelvara::api {

// Documents streamed through one operation, so a binding can convert them
// one by one while each is hot in cache. The stream keeps the results.
class ItemStream {
public:
    virtual ~ItemStream() = default;
    // Hands every document to `process` and takes it back. With `stream`
    // each is converted, processed and taken back before the next is
    // touched; that suits only a `process` that runs no host code, since a
    // later document may still fail to convert (its error then wins over
    // one of `process`). Otherwise every document is converted first.
    virtual void for_each(const std::function<void(Json&)>& process, bool stream) = 0;
    // Converts every document and drops it, raising the first conversion
    // error: an operation that fails before its documents were looked at
    // reports a bad document first, like a bad argument of any method.
    virtual void check() = 0;
};

// The document completed with defaults and synchronous computes.
Json apply_write_defaults(const State& state, std::string_view model, Json doc, const env::FnRegistry* callbacks);
// {"ast", "injectInfo", "relDeps"}: the query's AST with the relation
// dependencies of the asynchronous computes injected, and the record of it.
Json inject_depends(const State& state, std::string_view gql);
// {"items": [...]} with what the record says was injected removed.
Json strip_dep_injected(const Json& inject_info, JsonArray items);
// {"doc": ...}: one document post-processed for one selection.
Json process_node(const State& state, std::string_view gql, Json doc, const Context* ctx,
                  const env::FnRegistry* callbacks);
// The asynchronous computes of the model the caller is to receive.
Json async_fn_refs(const State& state, std::string_view model, const Context* ctx);
// The first finalisation phase over streamed items; {"fnRefs": [...]}.
Json prepare_query(const State& state, const Json& postprocess, ItemStream& items, const Context* ctx,
                   const env::FnRegistry* callbacks);
// {"items": [...]} with the injected dependency data removed.
Json strip_query(const Json& postprocess, JsonArray items);

}  // namespace kelvara::api
