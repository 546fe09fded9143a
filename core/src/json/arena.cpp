// Arena chunks and the per-thread arena stack.
//
// Chunks double from 4 KiB up to 1 MiB, so a small call touches one chunk and
// a large result a few dozen. Allocations larger than a chunk get a chunk of
// their own.
#include "json/arena.hpp"

#include <cstdlib>
#include <new>
#include <utility>

namespace kelvara::json {

namespace {

constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kMaxChunk = std::size_t{1} << 20;

// Most calls need no more than the first chunk. Each thread keeps one freed
// first-size chunk for the next call, so a small call allocates nothing. The
// sanitizer build frees every chunk, so that a use after release is caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepSpare = false;
#else
constexpr bool kKeepSpare = true;
#endif

struct ThreadArenas {
    Arena base;
    Arena* top = &base;
    void* spare = nullptr;
    ~ThreadArenas() { std::free(spare); }
};

ThreadArenas& thread_arenas() noexcept {
    thread_local ThreadArenas arenas;
    return arenas;
}

}  // namespace

Arena::~Arena() {
    while (hooks_) {
        ArenaHook* next = hooks_->next;
        hooks_->release(hooks_);
        hooks_ = next;
    }
    while (chunks_) {
        Chunk* next = chunks_->next;
        if (kKeepSpare && spare_slot_ && chunks_->size == kFirstChunk && !*spare_slot_) *spare_slot_ = chunks_;
        else std::free(chunks_);
        chunks_ = next;
    }
}

void* Arena::allocate_slow(std::size_t bytes) {
    std::size_t size = next_size_ ? next_size_ : kFirstChunk;
    if (next_size_ < kMaxChunk) next_size_ = size * 2;
    const std::size_t header = (sizeof(Chunk) + 7) & ~std::size_t{7};
    if (size < bytes + header) size = bytes + header;
    Chunk* chunk = nullptr;
    if (spare_slot_ && size == kFirstChunk && *spare_slot_) chunk = static_cast<Chunk*>(std::exchange(*spare_slot_, nullptr));
    else chunk = static_cast<Chunk*>(std::malloc(size));
    if (!chunk) throw std::bad_alloc();
    chunk->next = chunks_;
    chunk->size = size;
    chunks_ = chunk;
    char* start = reinterpret_cast<char*>(chunk) + header;
    char* stop = reinterpret_cast<char*>(chunk) + size;
    // A chunk sized for one large allocation leaves the current chunk's tail
    // in use for the small ones that follow.
    if (static_cast<std::size_t>(stop - start) - bytes < static_cast<std::size_t>(end_ - cur_)) return start;
    cur_ = start + bytes;
    end_ = stop;
    return start;
}

Arena& current_arena() noexcept { return *thread_arenas().top; }

ArenaScope::ArenaScope() noexcept {
    ThreadArenas& t = thread_arenas();
    arena_.spare_slot_ = &t.spare;
    previous_ = t.top;
    t.top = &arena_;
}

ArenaScope::~ArenaScope() { thread_arenas().top = previous_; }

ArenaRedirect::ArenaRedirect(Arena& arena) noexcept {
    ThreadArenas& t = thread_arenas();
    previous_ = t.top;
    t.top = &arena;
}

ArenaRedirect::~ArenaRedirect() { thread_arenas().top = previous_; }

}  // namespace kelvara::json
