// What a channel has received and not yet taken as frames: a block that the socket is read into
// straight, so that a large frame is copied once on its way in, by the kernel, into room for all
// of it kept from the last large frame (SpareBuffers.h), or room that grows with what came. The
// block's room is what a peer makes us hold (held()), and may be held to its bytes (fitExactly).
//
// Depends on SpareBuffers; Channel owns one, and only the channel's holder uses it.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class InputBuffer {
public:
    const char* data() const noexcept { return mBytes.data() + mBegin; }
    size_t size() const noexcept { return mEnd - mBegin; }
    bool empty() const noexcept { return mEnd == mBegin; }
    // The block's size, whatever part of it holds bytes.
    size_t capacity() const noexcept { return mBytes.size(); }
    // What the process holds for it: the block's whole allocation.
    size_t held() const noexcept { return mBytes.capacity(); }

    // Room for at least `count` bytes behind what it holds; what it holds moves to the front of
    // the block, or to a new block for what is held and `count` when the block is too small (a
    // kept one of up to a page more, else one of just that). Throws std::bad_alloc, and then
    // holds what it held.
    char* room(size_t count);
    // Room toward `count` more bytes of a frame under way: all of them when a kept block is that
    // large (it is memory the process holds already), else room for at least `least` and at
    // most what it holds again, so that a peer that announces a large frame and sends little of
    // it has us hold little more than it sent. Throws std::bad_alloc as room() does.
    char* roomToward(size_t count, size_t least);
    // Whatever room there is behind what it holds.
    size_t roomLeft() const noexcept { return mBytes.size() - mEnd; }
    // `count` bytes were written at room().
    void added(size_t count) noexcept { mEnd += count; }
    // Copies bytes in behind what it holds, its block at least doubled when it must grow.
    void append(const char* bytes, size_t count);
    // The first `count` bytes are taken.
    void consume(size_t count) noexcept;
    // The block goes back, or is kept for the next large frame; it holds nothing after.
    void release() noexcept;

    // Moves what it holds into a block of just its size (its own block kept for a later large
    // frame, or given back). `fromNowOn`: until it is empty it grows only by what each append
    // brings, for a peer whose frame would otherwise hold room past its budget, so that it holds
    // no more than it sent; else it grows as ever when more comes. Throws std::bad_alloc, and
    // then holds what it held as it held it.
    void fitExactly(bool fromNowOn = true);
    // Since fitExactly(): room() and append() take just what they are asked for, and the room
    // of a frame under way is to be asked for a read at a time (roomToward() is not for it).
    bool exact() const noexcept { return mExact; }

private:
    // The block is the whole string: bytes mBegin to mEnd are held, the rest is room.
    std::string mBytes;
    size_t mBegin = 0;
    size_t mEnd = 0;
    bool mExact = false;
};

}  // namespace platform
