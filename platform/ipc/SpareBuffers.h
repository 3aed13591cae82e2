// Room for large frames and parcels, kept from one call to the next: the buffer of a frame or a
// parcel of more than KEPT_MIN bytes is kept here when its owner is done with it, and the next
// one that large takes it, instead of handing its pages back to the system and faulting fresh
// ones in for every call. At most KEPT_COUNT buffers of KEPT_MIN to KEPT_MAX bytes are kept in a
// process, whatever its channels and threads: a process that never carried a large parcel keeps
// nothing, one that did keeps at most KEPT_COUNT * KEPT_MAX bytes (about 4.2 MB).
//
// Keeping is only a saving: a taker or keeper that finds the lock held does without, so that
// nobody ever waits for it, and a forked child, whose lock may have been held by a thread it
// does not have, keeps and takes nothing rather than hang.
//
// Depends on nothing else of the platform; its lock takes no other inside it.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ipc/Status.h"

namespace platform::spare {

inline constexpr size_t KEPT_MIN = 64 * 1024;
// The largest frame with its length word, rounded up to whole pages.
inline constexpr size_t KEPT_MAX = ((size_t{MAX_TRANSACTION_SIZE} + 64 + 4 + 4095) / 4096) * 4096;
// A call keeps four such buffers in flight at most: the peer's frame, the parcel made of it,
// the reply parcel and its frame.
inline constexpr size_t KEPT_COUNT = 4;

// The kept buffer that fits best whose capacity is at least `bytes` and at most `atMost` (by
// default twice `bytes`, so that nothing holds far more room than it asked for), or an empty
// string when none is kept. Its size and bytes are whatever it held: the taker overwrites them.
std::string take(size_t bytes, size_t atMost = 0);
// Keeps `buffer`'s room when it is KEPT_MIN to KEPT_MAX bytes and there is a place for it (the
// smallest kept one makes way for a larger one): true, and `buffer` is left empty. False, and
// `buffer` is left as it was, otherwise.
bool keepLarge(std::string& buffer) noexcept;
inline bool keep(std::string& buffer) noexcept { return buffer.capacity() >= KEPT_MIN && keepLarge(buffer); }
// Makes room for `bytes` in all in `buffer`, keeping what it holds, from a kept buffer when it is
// that large; as std::string::reserve otherwise.
void reserveLarger(std::string& buffer, size_t bytes);
inline void reserve(std::string& buffer, size_t bytes) {
    if (bytes > buffer.capacity()) reserveLarger(buffer, bytes);
}

// What is kept now, and giving all of it back: for tests.
size_t keptCount() noexcept;
size_t keptBytes() noexcept;
void dropKept() noexcept;

}  // namespace platform::spare
