/*
 * Turns a running counter into ids by hashing each count with SipHash under the object's key, so
 * threads may draw ids at once without a lock.
 */
#include "platform/ipc/IdSource.h"

namespace platform {

namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

}  // namespace

uint64_t IdSource::sipHash24(const std::array<uint64_t, 2>& key, uint64_t message) noexcept {
    SipState s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
               key[1] ^ 0x7465646279746573ull};
    // One 8-byte block, then the final block that carries the length (8) in its top byte.
    s.v3 ^= message;
    s.round();
    s.round();
    s.v0 ^= message;
    const uint64_t last = uint64_t{8} << 56;
    s.v3 ^= last;
    s.round();
    s.round();
    s.v0 ^= last;
    // Marks the switch from absorbing the message to finalization, so the four rounds that follow
    // start from a state no message word alone produces.
    s.v2 ^= 0xff;
    s.round();
    s.round();
    s.round();
    s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t IdSource::next() noexcept {
    for (;;) {
        // Relaxed order is enough: only the counter's own atomic step matters, since it gives
        // concurrent callers different inputs.
        const uint64_t id = sipHash24(mKey, mCounter.fetch_add(1, std::memory_order_relaxed));
        if (id != 0) return id;
    }
}

}  // namespace platform
