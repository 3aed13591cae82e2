// The objects a process serves, by the ids peers know them by.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "platform/base/ReadMostlyLock.h"
#include "platform/ipc/LocalObject.h"

namespace platform {

class ObjectTable {
public:
    // The object's id, the same each time; the table holds it from then on.
    uint64_t publish(const sp<LocalObject>& object) {
        std::lock_guard<ReadMostlyLock> guard(mLock);
        auto found = mIds.find(object.get());
        if (found != mIds.end()) return found->second;
        const uint64_t id = mNextId++;
        mIds.emplace(object.get(), id);
        mById.emplace(id, object);
        return id;
    }
    void publishAt(uint64_t id, const sp<LocalObject>& object) {
        std::lock_guard<ReadMostlyLock> guard(mLock);
        mIds[object.get()] = id;
        mById[id] = object;
        if (id >= mNextId) mNextId = id + 1;
        mEpoch.fetch_add(1);
    }
    // Changes whenever an id may name another object than before, or none: what was found
    // under an older epoch may be stale.
    uint64_t epoch() const noexcept { return mEpoch.load(std::memory_order_acquire); }
    // Every request looks its target up: many threads at once, none holding the others up.
    sp<LocalObject> find(uint64_t id) {
        std::shared_lock<ReadMostlyLock> guard(mLock);
        auto found = mById.find(id);
        return found == mById.end() ? nullptr : found->second;
    }

    // Lets go of every object, at shutdown; ids are not reused.
    void clear() {
        std::unordered_map<LocalObject*, uint64_t> ids;
        std::map<uint64_t, sp<LocalObject>> byId;
        {
            std::lock_guard<ReadMostlyLock> guard(mLock);
            ids.swap(mIds);
            byId.swap(mById);
            mEpoch.fetch_add(1);
        }
    }

private:
    ReadMostlyLock mLock;
    std::unordered_map<LocalObject*, uint64_t> mIds;
    std::map<uint64_t, sp<LocalObject>> mById;
    uint64_t mNextId = 1;
    std::atomic<uint64_t> mEpoch{1};
};

}  // namespace platform
