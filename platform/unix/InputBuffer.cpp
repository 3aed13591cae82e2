#include "platform/unix/InputBuffer.h"

#include <algorithm>
#include <cstring>

#include "platform/ipc/SpareBuffers.h"

namespace platform {

namespace {

// Room kept from an earlier frame is taken for one of about its size alone: what a frame being
// assembled holds is its own length, and a page at most beyond.
std::string keptFor(size_t bytes) { return spare::take(bytes, (bytes + 4095) / 4096 * 4096); }

}  // namespace

char* InputBuffer::room(size_t count) {
    const size_t held = size();
    if (capacity() - mEnd < count) {
        if (capacity() - held >= count) {
            // Moved up once for a frame's rest: the frames before it were taken.
            std::memmove(mBytes.data(), data(), held);
        } else {
            // A large frame's room, kept from the last one when there is one: only a block
            // never used before is written (zeroed) before the socket writes it. Held to its
            // size, just what it needs: a kept block would have it hold up to a page more.
            std::string block = mExact ? std::string() : keptFor(held + count);
            block.resize(std::max(block.capacity(), held + count));
            if (held > 0) std::memcpy(block.data(), data(), held);
            mBytes.swap(block);
            spare::keep(block);
        }
        mBegin = 0;
        mEnd = held;
    }
    return mBytes.data() + mEnd;
}

char* InputBuffer::roomToward(size_t count, size_t least) {
    const size_t held = size();
    if (capacity() - held >= count) return room(count);
    std::string block = keptFor(held + count);
    if (block.capacity() >= held + count) {
        block.resize(block.capacity());
        if (held > 0) std::memcpy(block.data(), data(), held);
        mBytes.swap(block);
        spare::keep(block);
        mBegin = 0;
        mEnd = held;
        return mBytes.data() + mEnd;
    }
    return room(std::min(count, std::max(held, least)));
}

void InputBuffer::append(const char* bytes, size_t count) {
    if (count == 0) return;
    if (roomLeft() < count) room(mExact ? count : std::max(count, capacity()));
    std::memcpy(mBytes.data() + mEnd, bytes, count);
    mEnd += count;
}

void InputBuffer::consume(size_t count) noexcept {
    mBegin += std::min(count, size());
    if (mBegin == mEnd) {
        mBegin = mEnd = 0;
        mExact = false;
    }
}

void InputBuffer::release() noexcept {
    if (!spare::keep(mBytes)) std::string().swap(mBytes);
    mBegin = mEnd = 0;
    mExact = false;
}

void InputBuffer::fitExactly(bool fromNowOn) {
    const size_t held = size();
    if (mBytes.capacity() > held) {
        std::string block;
        block.reserve(held);
        block.assign(data(), held);
        mBytes.swap(block);
        if (!spare::keep(block)) std::string().swap(block);
        mBegin = 0;
        mEnd = held;
    }
    if (fromNowOn) mExact = held > 0;
}

}  // namespace platform
