// Counted references: an object derived from RefBase lives while at least one sp<T> holds it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace platform {

class RefBase {
public:
    void incStrong() const noexcept { mStrong.fetch_add(1, std::memory_order_relaxed); }
    // The last release frees the object; acquire/release ordering makes every write made
    // through other references visible to the destructor.
    void decStrong() const noexcept {
        if (mStrong.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t strongCount() const noexcept { return mStrong.load(std::memory_order_relaxed); }

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

protected:
    RefBase() = default;
    virtual ~RefBase() = default;

private:
    mutable std::atomic<int32_t> mStrong{0};
};

template <typename T>
class sp {
public:
    sp() noexcept = default;
    sp(std::nullptr_t) noexcept {}
    sp(T* object) noexcept : mPtr(object) { acquire(); }
    sp(const sp& other) noexcept : mPtr(other.mPtr) { acquire(); }
    sp(sp&& other) noexcept : mPtr(std::exchange(other.mPtr, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) noexcept : mPtr(other.get()) { acquire(); }
    template <typename U>
    sp(sp<U>&& other) noexcept : mPtr(other.release()) {}
    ~sp() { releaseRef(); }

    sp& operator=(const sp& other) noexcept {
        sp copy(other);
        swap(copy);
        return *this;
    }
    sp& operator=(sp&& other) noexcept {
        sp moved(std::move(other));
        swap(moved);
        return *this;
    }
    sp& operator=(std::nullptr_t) noexcept {
        clear();
        return *this;
    }

    void clear() noexcept {
        releaseRef();
        mPtr = nullptr;
    }
    void swap(sp& other) noexcept { std::swap(mPtr, other.mPtr); }

    T* get() const noexcept { return mPtr; }
    T* operator->() const noexcept { return mPtr; }
    T& operator*() const noexcept { return *mPtr; }
    explicit operator bool() const noexcept { return mPtr != nullptr; }

    // Hands the reference over to the caller without releasing it; for converting moves only.
    T* release() noexcept { return std::exchange(mPtr, nullptr); }

    friend bool operator==(const sp& a, std::nullptr_t) noexcept { return a.mPtr == nullptr; }

private:
    void acquire() const noexcept {
        if (mPtr) mPtr->incStrong();
    }
    void releaseRef() const noexcept {
        if (mPtr) mPtr->decStrong();
    }

    T* mPtr = nullptr;
};

// Between references of related types too (a handle and the object behind it), without
// making a converted temporary of either.
template <typename T, typename U>
bool operator==(const sp<T>& a, const sp<U>& b) noexcept {
    return a.get() == b.get();
}

template <typename T, typename... Args>
sp<T> make(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace platform
