// A growable array with the platform's names; the standard container does the work.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace platform {

// Forwards to one std::vector, whose rules hold here too: an add that outgrows the capacity moves
// the items, ending references and iterators taken earlier.
template <typename T>
class Vector {
public:
    size_t size() const noexcept { return mItems.size(); }
    bool isEmpty() const noexcept { return mItems.empty(); }
    // Unchecked, so the index must be below size().
    const T& operator[](size_t index) const { return mItems[index]; }
    T& operator[](size_t index) { return mItems[index]; }
    void add(const T& item) { mItems.push_back(item); }
    void add(T&& item) { mItems.push_back(std::move(item)); }
    void clear() noexcept { mItems.clear(); }
    void reserve(size_t count) { mItems.reserve(count); }

    // Iteration is read-only; items are changed through operator[].
    auto begin() const noexcept { return mItems.begin(); }
    auto end() const noexcept { return mItems.end(); }

private:
    std::vector<T> mItems;
};

}  // namespace platform
