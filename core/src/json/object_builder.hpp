// Objects laid out member by member from members already in byte order.
//
// A host conversion sorts the members of a mapping itself (and remembers the
// order of keys it has met before), so searching for each member's place, as
// JsonObject's own inserts do, would only repeat that work. The builder puts
// the members straight into a new object of the size it was given.
#pragma once

#include "json/json.hpp"

#include <cstdint>
#include <cstring>
#include <new>

namespace kelvara::json {

class ObjectBuilder {
public:
    // Room for `capacity` members in `arena`; no more may be put in.
    ObjectBuilder(Arena& arena, std::size_t capacity) : rep_(detail::new_object_rep(arena, capacity)) {}
    ObjectBuilder(const ObjectBuilder&) = delete;
    ObjectBuilder& operator=(const ObjectBuilder&) = delete;

    std::size_t size() const noexcept { return rep_->size; }

    // Moves a member in after the others; its key must sort after theirs.
    // The key's bytes must live as long as the arena (json::copy_string).
    void push(JsonMember&& m) noexcept {
        new (rep_->members() + rep_->size) JsonMember{m.first, std::move(m.second)};
        ++rep_->size;
    }
    // As push, except that a key equal to the last one replaces that member:
    // of two keys a host renders alike, the later wins.
    void push_or_replace(JsonMember&& m) noexcept {
        if (rep_->size > 0 && rep_->members()[rep_->size - 1].first == m.first) --rep_->size;
        push(std::move(m));
    }
    // Moves in `n` members whose keys ascend, after the others; each leaves
    // null behind.
    void push_all(JsonMember* members, std::size_t n) noexcept {
        std::memcpy(static_cast<void*>(rep_->members() + rep_->size), members, n * sizeof(JsonMember));
        for (std::size_t i = 0; i < n; ++i) new (&members[i].second) Json();
        rep_->size += static_cast<std::uint32_t>(n);
    }

    // The order in which the host gave the keys (see JsonObject::given):
    // given[i] is the place in byte order of the i-th key given. One entry
    // per member, in memory that lives as long as the object's arena; it may
    // be shared by objects with the same keys.
    void given_order(const std::uint32_t* given) noexcept { rep_->given = given; }

    // The object, with the members put in so far.
    Json finish() noexcept {
        JsonObject o;
        o.rep_ = rep_;
        return Json(std::move(o));
    }

private:
    detail::ObjectRep* rep_;
};

}  // namespace kelvara::json
