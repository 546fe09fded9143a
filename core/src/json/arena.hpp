// Arenas: the memory of JSON values.
//
// Values made for one call are bump-allocated in that call's arena and all
// released together when the call returns, so building a large value costs
// no per-node allocation and dropping it costs nothing per node. Arenas
// stack per thread: a call (or a callback that re-enters the module during
// a call) pushes an `ArenaScope`, new values go to the arena on top, and
// popping releases only what that scope made. Below every scope lies the
// thread's base arena, used by code that runs outside any call (unit tests,
// module set-up); it lives as long as the thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvara::json {

// Work to do when an arena is released, before its memory goes: how a host
// keeps the objects alive that the arena's values point into. A hook is
// owned by whoever made it; `release` must dispose of it.
struct ArenaHook {
    void (*release)(ArenaHook*) noexcept = nullptr;
    ArenaHook* next = nullptr;
};

class Arena {
public:
    Arena() noexcept = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // `bytes` of memory aligned to 8, valid until this arena is destroyed.
    void* allocate(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t{7};
        if (static_cast<std::size_t>(end_ - cur_) < bytes) return allocate_slow(bytes);
        void* p = cur_;
        cur_ += bytes;
        return p;
    }
    // Gives back the most recent allocation when it is the last one made,
    // so that a container growing at the top of the arena grows in place.
    bool try_extend(void* p, std::size_t old_bytes, std::size_t new_bytes) noexcept {
        old_bytes = (old_bytes + 7) & ~std::size_t{7};
        new_bytes = (new_bytes + 7) & ~std::size_t{7};
        char* c = static_cast<char*>(p);
        if (c + old_bytes != cur_ || static_cast<std::size_t>(end_ - c) < new_bytes) return false;
        cur_ = c + new_bytes;
        return true;
    }

    // Hooks run newest first when the arena is released.
    void add_hook(ArenaHook* hook) noexcept {
        hook->next = hooks_;
        hooks_ = hook;
    }
    // The hook this arena holds with that release function, if any.
    ArenaHook* find_hook(void (*release)(ArenaHook*) noexcept) const noexcept {
        for (ArenaHook* h = hooks_; h; h = h->next)
            if (h->release == release) return h;
        return nullptr;
    }
    // True for the arena of an ArenaScope (a call's), which goes when the
    // scope ends; false for a thread's base arena and a stored value's.
    bool scoped() const noexcept { return spare_slot_ != nullptr; }

private:
    friend class ArenaScope;
    void* allocate_slow(std::size_t bytes);
    struct Chunk {
        Chunk* next;
        std::size_t size;
    };
    char* cur_ = nullptr;
    char* end_ = nullptr;
    Chunk* chunks_ = nullptr;
    std::size_t next_size_ = 0;
    void** spare_slot_ = nullptr;  // the thread's spare first chunk (call arenas only)
    ArenaHook* hooks_ = nullptr;
};

// The arena on top of this thread's stack.
Arena& current_arena() noexcept;

// Pushes a fresh arena for the lifetime of the scope. Scopes nest strictly.
class ArenaScope {
public:
    ArenaScope() noexcept;
    ~ArenaScope();
    ArenaScope(const ArenaScope&) = delete;
    ArenaScope& operator=(const ArenaScope&) = delete;
    Arena& arena() noexcept { return arena_; }

private:
    Arena arena_;
    Arena* previous_;
};

// Makes `arena` the top for the lifetime of the scope (used to build a
// value directly into an arena that is not a call's).
class ArenaRedirect {
public:
    explicit ArenaRedirect(Arena& arena) noexcept;
    ~ArenaRedirect();
    ArenaRedirect(const ArenaRedirect&) = delete;
    ArenaRedirect& operator=(const ArenaRedirect&) = delete;

private:
    Arena* previous_;
};

}  // namespace kelvara::json
