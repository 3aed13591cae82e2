/*
 * Pools large string buffers in one process-wide set of slots guarded by a mutex. take() swaps a
 * fitting buffer out to the caller, and keepLarge() swaps a finished one in, so ownership moves
 * without copying bytes. reserveLarger() joins the two: it grows a string into a pooled buffer and
 * offers the old room back. A slot counts as occupied by its capacity, not its size.
 */
#include "platform/ipc/SpareBuffers.h"

#include <array>
#include <mutex>

namespace platform::spare {

namespace {

struct Kept {
    std::mutex lock;
    std::array<std::string, KEPT_COUNT> buffers;  // an empty one is a free place
};

// Never destroyed, so that a parcel let go by a static destructor after it still finds it.
Kept& kept() noexcept {
    static Kept* const instance = new Kept;
    return *instance;
}

}  // namespace

std::string take(size_t bytes, size_t atMost) {
    std::string found;
    // With the default, take(100 KiB) accepts 100 to 200 KiB, while take(20 KiB) tops out at 40
    // KiB, below KEPT_MIN, and returns without touching the lock.
    if (atMost == 0) atMost = 2 * bytes;
    if (atMost < KEPT_MIN || bytes > KEPT_MAX) return found;
    Kept& k = kept();
    std::unique_lock<std::mutex> guard(k.lock, std::try_to_lock);
    if (!guard.owns_lock()) return found;
    std::string* best = nullptr;
    for (std::string& buffer : k.buffers) {
        const size_t room = buffer.capacity();
        if (room >= bytes && room <= atMost && (!best || room < best->capacity())) best = &buffer;
    }
    if (best) found.swap(*best);
    return found;
}

bool keepLarge(std::string& buffer) noexcept {
    const size_t room = buffer.capacity();
    if (room < KEPT_MIN || room > KEPT_MAX) return false;
    Kept& k = kept();
    std::string dropped;  // let go after the lock
    {
        std::unique_lock<std::mutex> guard(k.lock, std::try_to_lock);
        if (!guard.owns_lock()) return false;
        std::string* place = nullptr;
        for (std::string& slot : k.buffers) {
            if (slot.capacity() < KEPT_MIN) {
                place = &slot;
                break;
            }
            if (!place || slot.capacity() < place->capacity()) place = &slot;
        }
        // With 100, 200, 300 and 400 KiB kept, a 150 KiB buffer displaces the 100 KiB one, but
        // another of 100 KiB is refused.
        if (place->capacity() >= KEPT_MIN && place->capacity() >= room) return false;
        dropped.swap(*place);
        // The slot was emptied by the swap before, so the caller's buffer comes back empty.
        place->swap(buffer);
    }
    return true;
}

void reserveLarger(std::string& buffer, size_t bytes) {
    std::string larger = take(bytes);
    if (larger.capacity() < bytes) {
        buffer.reserve(bytes);
        return;
    }
    // Copied before the swap, because `buffer` still holds the only contents.
    larger.assign(buffer);
    buffer.swap(larger);
    keep(larger);
}

size_t keptCount() noexcept {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    size_t count = 0;
    for (const std::string& buffer : k.buffers) {
        if (buffer.capacity() >= KEPT_MIN) ++count;
    }
    return count;
}

size_t keptBytes() noexcept {
    Kept& k = kept();
    std::lock_guard<std::mutex> guard(k.lock);
    size_t bytes = 0;
    for (const std::string& buffer : k.buffers) bytes += buffer.capacity() >= KEPT_MIN ? buffer.capacity() : 0;
    return bytes;
}

void dropKept() noexcept {
    Kept& k = kept();
    // Declared outside the locked scope, so the memory is freed after the lock is released.
    std::array<std::string, KEPT_COUNT> dropped;
    {
        std::lock_guard<std::mutex> guard(k.lock);
        dropped.swap(k.buffers);
    }
}

}  // namespace platform::spare
