// Ids that a peer cannot guess: call ids and chain ids are drawn from a 64-bit space by a keyed
// pseudo-random function (SipHash-2-4 of a counter under a secret key), so that one id seen
// tells nothing of the next, at the cost of a few dozen instructions and no system call.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace platform {

class IdSource {
public:
    // `key` comes from the system's random source once per process.
    explicit IdSource(std::array<uint64_t, 2> key) : mKey(key) {}

    // Never 0, which stands for "none" on the wire.
    uint64_t next() noexcept;

    // The keyed function itself, for tests against its published vectors.
    static uint64_t sipHash24(const std::array<uint64_t, 2>& key, uint64_t message) noexcept;

private:
    const std::array<uint64_t, 2> mKey;
    std::atomic<uint64_t> mCounter{0};
};

}  // namespace platform
