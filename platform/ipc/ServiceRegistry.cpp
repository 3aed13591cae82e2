#include "platform/ipc/ServiceRegistry.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/Trust.h"

namespace platform {

namespace {

// A page of a listing stays well inside one transaction, whatever the names.
constexpr size_t kListPageBytes = MAX_TRANSACTION_SIZE / 2;

std::string describe(const CallerIdentity& caller) {
    return "pid " + std::to_string(caller.pid) + " uid " + std::to_string(caller.uid);
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

std::string quoteForLog(const String16& text) {
    std::string out = "\"";
    // A 16-bit unit gives at most a backslash, a u, four digits and the final zero, seven bytes in
    // all.
    char escape[8];
    for (char16_t unit : text.units()) {
        if (unit >= 0x20 && unit < 0x7F && unit != u'"' && unit != u'\\') {
            out.push_back(static_cast<char>(unit));
        } else {
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
            out += escape;
        }
    }
    out += "\"";
    return out;
}

// Returns the reason a name is refused, or nothing when it is acceptable. The length limit applies
// to the UTF-8 form, which is counted here without converting: U+0041 counts 1, U+00E9 counts 2,
// U+20AC counts 3 and a surrogate pair 4.
std::optional<std::string> checkServiceName(const String16& name) {
    const std::u16string& units = name.units();
    size_t bytes = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit < 0x20 || unit == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "%04X", static_cast<unsigned>(unit));
            return std::string("a name with the control character U+") + code;
        }
        if (isHighSurrogate(unit) && i + 1 < units.size() && isLowSurrogate(units[i + 1])) {
            bytes += 4;
            // The pair is one character, so its second half is skipped; otherwise the next round
            // would take it for a lone surrogate.
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            return std::string("a name that is not well-formed text (a lone surrogate)");
        } else {
            bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        }
        // Stops at the limit, so a huge name costs no more to refuse than a slightly long one.
        // What follows is not examined, and the name is refused for its length.
        if (bytes > MAX_SERVICE_NAME_BYTES) break;
    }
    if (bytes == 0 || bytes > MAX_SERVICE_NAME_BYTES) {
        return "a name of " + std::string(bytes > MAX_SERVICE_NAME_BYTES ? "more than 1024" : "0") +
               " bytes (1 to 1024 allowed)";
    }
    return std::nullopt;
}

ServiceRegistry::ServiceRegistry(uint64_t firstPosition) : mNextSequence(firstPosition), mSelfUid(::geteuid()) {}

status_t ServiceRegistry::lookupService(const String16& name, sp<IBinder>* service) {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    auto found = mByName.find(std::u16string_view(name.units()));
    if (found == mByName.end()) {
        *service = nullptr;
        return NAME_NOT_FOUND;
    }
    *service = found->second->service;
    return OK;
}

status_t ServiceRegistry::listServiceNames(Vector<String16>* out) {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    Vector<String16> names;
    names.reserve(mEntries.size());
    for (const auto& [sequence, entry] : mEntries) names.add(entry.name);
    *out = std::move(names);
    return OK;
}

Vector<String16> ServiceRegistry::listPage(uint64_t position, size_t maxBytes, uint64_t* next) {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    Vector<String16> names;
    size_t bytes = 0;
    *next = LIST_END;
    for (auto it = mEntries.lower_bound(position); it != mEntries.end(); ++it) {
        const size_t cost = it->second.name.size() * 2 + 8;
        if (!names.isEmpty() && bytes + cost > maxBytes) {
            *next = it->first;
            break;
        }
        bytes += cost;
        names.add(it->second.name);
    }
    return names;
}

status_t ServiceRegistry::addService(const String16& name, const sp<IBinder>& service) {
    return addService(name, service, thisProcessAsCaller());
}

status_t ServiceRegistry::addService(const String16& name, const sp<IBinder>& service,
                                     const CallerIdentity& caller, std::string* refusal) {
    auto refuse = [&](status_t status, std::string_view kind, const std::string& why) {
        log(kind, why);
        if (refusal) *refusal = why;
        return status;
    };
    if (std::optional<std::string> bad = checkServiceName(name)) {
        return refuse(BAD_VALUE, "refused", "refused " + *bad + " from " + describe(caller));
    }
    if (!service) {
        return refuse(BAD_VALUE, "refused",
                      "refused " + quoteForLog(name) + " from " + describe(caller) + ": no object given");
    }
    const uint64_t rules = mRulesChanged.load(std::memory_order_acquire);
    if (caller.connection != 0 && mOwnershipCheck) {
        if (std::optional<std::string> denied = mOwnershipCheck(name, caller)) {
            return refuse(PERMISSION_DENIED, "denied",
                          "refused " + quoteForLog(name) + " from " + describe(caller) + ": " + *denied);
        }
    }
    // The entry and its index slot are made before the lock, so that registrations, which take
    // it one at a time, hold it for no allocation and one look in the index: under it they are
    // linked in, or let go after it when the name is not new or is refused.
    EntryNode entryNode = makeEntry(name, service, caller.connection);
    NameNode nameNode = makeNameSlot(entryNode.mapped());
    std::unique_lock<ReadMostlyLock> guard(mLock);
    // The rules changed since the check, and dropDenied() may have walked past where this name
    // goes: checked again by the new ones.
    if (mRulesChanged.load(std::memory_order_relaxed) != rules) {
        guard.unlock();
        return addService(name, service, caller, refusal);
    }
    auto claimed = mByName.insert(std::move(nameNode));
    const auto slotOfName = claimed.position;
    if (!claimed.inserted) {
        nameNode = std::move(claimed.node);  // let go with the other, once the lock is
        Entry& held = *slotOfName->second;
        if (held.connection != caller.connection) {
            const std::string holder = describe(ownerOf(held.connection));
            guard.unlock();
            return refuse(ALREADY_EXISTS, "refused",
                          "refused " + quoteForLog(name) + " from " + describe(caller) + ": held by " + holder);
        }
        // The old reference is let go outside the lock: a remote one may have work to do.
        sp<IBinder> old = std::move(held.service);
        held.service = service;
        guard.unlock();
        if (mLog) log("register", "registered " + quoteForLog(name) + " again for " + describe(caller));
        return OK;
    }
    Holder* holder = nullptr;
    const size_t cost = nameCost(name);
    if (caller.connection != 0) {
        // Not a structured binding: the lambda below captures it, which not every compiler takes.
        const auto emplaced = mByConnection.try_emplace(caller.connection);
        const auto slot = emplaced.first;
        holder = &slot->second;
        if (emplaced.second) holder->owner = caller;
        // A holder made for a refusal alone would outlive it, and so would the name's slot.
        auto refuseQuota = [&](const std::string& why) {
            if (holder->names.empty()) mByConnection.erase(slot);
            mByName.erase(slotOfName);
            guard.unlock();
            return refuse(QUOTA_EXCEEDED, "quota", "refused " + quoteForLog(name) + " from " + describe(caller) + ": " + why);
        };
        if (holder->names.size() >= mMaxNamesPerConnection) {
            return refuseQuota("its connection holds " + std::to_string(mMaxNamesPerConnection) +
                               " names, the most one connection may hold");
        }
        // A connection's names are charged to the user it was opened by, the one its names are
        // given back to when it ends, whoever the kernel says sent this request.
        const uid_t payer = holder->owner.uid;
        const bool trusted = isTrustedUid(payer, mSelfUid);
        const size_t budget = trusted ? mBudgets.trusted : mBudgets.perUid;
        auto owned = mBytesByUid.find(payer);
        const size_t mine = owned == mBytesByUid.end() ? 0 : owned->second;
        if (cost > budget || mine > budget - cost) {
            return refuseQuota("its " + std::string(trusted ? "(trusted) " : "") + "user holds " + std::to_string(mine) +
                               " bytes of names, and this one would take it past its " + std::to_string(budget));
        }
        // The trusted and the rest each have an account of their own: the rest together are held
        // to their share and each of them to its fair part of it, the trusted together to what is
        // kept for them, so that neither takes the other's room; and everyone to the total.
        const size_t share = untrustedShare(mBudgets.total, mBudgets.trusted);
        const size_t trustedHeld = mBytesTotal - std::min(mBytesTotal, mUntrustedBytes);
        if (!trusted && (cost > share || mUntrustedBytes > share - cost)) {
            return refuseQuota("users not trusted together hold " + std::to_string(mUntrustedBytes) +
                               " bytes of names, and this one would take them past the " + std::to_string(share) +
                               " left to them");
        }
        if (!trusted) {
            const size_t others = otherUntrustedHolders(mBytesByUid, payer, mSelfUid);
            const size_t fair = fairPart(share - mUntrustedBytes + mine, others);
            if (mine + cost > fair) {
                return refuseQuota("its user holds " + std::to_string(mine) +
                                   " bytes of names, and this one would take it past its fair part, " +
                                   std::to_string(fair) + ", of what is left to users not trusted beside the " +
                                   std::to_string(others) + " others that hold some");
            }
        }
        if (cost > mBudgets.total || mBytesTotal > mBudgets.total - cost) {
            return refuseQuota("every user together holds " + std::to_string(mBytesTotal) +
                               " bytes of names, and this one would take them past " + std::to_string(mBudgets.total));
        }
        const size_t kept = mBudgets.total - share;
        if (trusted && (cost > kept || trustedHeld > kept - cost)) {
            return refuseQuota("the trusted users together hold " + std::to_string(trustedHeld) +
                               " bytes of names, and this one would take them past the " + std::to_string(kept) +
                               " kept for them");
        }
    }
    if (mNextSequence == LIST_END) {  // past 2^64 - 1 registrations: not in the life of any machine
        mByName.erase(slotOfName);
        guard.unlock();
        return refuse(NO_MEMORY, "refused", "refused " + quoteForLog(name) + ": no listing positions left");
    }
    const uint64_t sequence = mNextSequence++;
    if (caller.connection == 0) mLocalOwner = caller;
    entryNode.key() = sequence;
    Entry& entry = entryNode.mapped();
    entry.sequence = sequence;
    mEntries.insert(mEntries.end(), std::move(entryNode));
    if (holder) {
        // The per-connection limit is at most 2^24, so a slot fits 32 bits.
        entry.slot = static_cast<uint32_t>(holder->names.size());
        holder->names.push_back(sequence);
        holder->bytes += cost;
        mBytesByUid[holder->owner.uid] += cost;
        mBytesTotal += cost;
        if (!isTrustedUid(holder->owner.uid, mSelfUid)) mUntrustedBytes += cost;
    }
    guard.unlock();
    if (mLog) log("register", "registered " + quoteForLog(name) + " for " + describe(caller));
    return OK;
}

ServiceRegistry::EntryNode ServiceRegistry::makeEntry(const String16& name, const sp<IBinder>& service,
                                                      uint64_t connection) {
    std::map<uint64_t, Entry> made;
    return made.extract(made.emplace(0, Entry{name, service, connection, 0}).first);
}

ServiceRegistry::NameNode ServiceRegistry::makeNameSlot(Entry& entry) {
    // Kept by each thread, so that a slot costs one allocation, not one for a table of buckets too.
    thread_local std::unordered_map<std::u16string_view, Entry*> made;
    return made.extract(made.emplace(std::u16string_view(entry.name.units()), &entry).first);
}

size_t ServiceRegistry::dropDenied() {
    if (!mOwnershipCheck) return 0;
    {
        std::lock_guard<ReadMostlyLock> guard(mLock);
        mRulesChanged.fetch_add(1, std::memory_order_release);
    }
    // A batch at a time, each copied under the read lock and checked outside it, so that neither
    // a check nor the copy of every name holds the registry up.
    constexpr size_t kBatch = 1024;
    struct Held {
        uint64_t sequence;
        uint64_t connection;
        String16 name;
        CallerIdentity owner;
        std::string why;
        bool dropped = false;
    };
    size_t dropped = 0;
    uint64_t from = 0;
    bool more = true;
    while (more) {
        std::vector<Held> batch;
        {
            std::shared_lock<ReadMostlyLock> guard(mLock);
            auto it = mEntries.lower_bound(from);
            for (size_t seen = 0; it != mEntries.end() && seen < kBatch; ++it, ++seen) {
                if (it->second.connection == 0) continue;
                batch.push_back(Held{it->first, it->second.connection, it->second.name, ownerOf(it->second.connection), {}});
            }
            more = it != mEntries.end();
            if (more) from = it->first;
        }
        std::erase_if(batch, [this](Held& held) {
            std::optional<std::string> denied = mOwnershipCheck(held.name, held.owner);
            if (denied) held.why = std::move(*denied);
            return !denied;
        });
        if (batch.empty()) continue;
        std::vector<Entry> gone;
        gone.reserve(batch.size());
        {
            std::lock_guard<ReadMostlyLock> guard(mLock);
            for (Held& held : batch) {
                auto entry = mEntries.find(held.sequence);
                // Gone meanwhile, with its connection or unregistered: nothing to drop.
                if (entry == mEntries.end() || entry->second.connection != held.connection) continue;
                held.dropped = true;
                gone.push_back(takeLocked(entry));
            }
        }
        dropped += gone.size();
        // Logged, and the references let go, outside the lock.
        if (mLog) {
            for (const Held& held : batch) {
                if (held.dropped) log("drop", "dropped " + quoteForLog(held.name) + " of " + describe(held.owner) + ": " + held.why);
            }
        }
    }
    return dropped;
}

// Call with mLock held, and use the result only while it is held. Any nonzero connection found in
// an entry has a holder record, so at() finds it.
const CallerIdentity& ServiceRegistry::ownerOf(uint64_t connection) const {
    if (connection == 0) return mLocalOwner;
    return mByConnection.at(connection).owner;
}

status_t ServiceRegistry::unregisterService(const String16& name) {
    return unregisterService(name, thisProcessAsCaller());
}

status_t ServiceRegistry::unregisterService(const String16& name, const CallerIdentity& caller,
                                            std::string* refusal) {
    Entry dropped;
    CallerIdentity owner;
    {
        std::unique_lock<ReadMostlyLock> guard(mLock);
        auto found = mByName.find(std::u16string_view(name.units()));
        if (found == mByName.end()) return NAME_NOT_FOUND;
        Entry& held = *found->second;
        owner = ownerOf(held.connection);
        // Root may clear up after anyone, and this process holds the registry; everyone else
        // only what its own connection registered, as the end of that connection would.
        if (held.connection != caller.connection && caller.uid != 0 && caller.connection != 0) {
            guard.unlock();
            const std::string why = "refused to unregister " + quoteForLog(name) + " from " + describe(caller) +
                                    ": held by " + describe(owner);
            log("denied", why);
            if (refusal) *refusal = why;
            return PERMISSION_DENIED;
        }
        dropped = takeLocked(mEntries.find(held.sequence));
    }
    // Logged, and the reference let go, outside the lock.
    if (mLog) log("drop", "dropped " + quoteForLog(name) + " of " + describe(owner) + ": unregistered by " + describe(caller));
    return OK;
}

ServiceRegistry::Entry ServiceRegistry::takeLocked(std::map<uint64_t, Entry>::iterator entry) {
    Entry& held = entry->second;
    if (held.connection != 0) {
        auto holder = mByConnection.find(held.connection);
        if (holder != mByConnection.end()) {
            std::vector<uint64_t>& names = holder->second.names;
            // The last of its names takes this one's place (which may be its own).
            const uint32_t slot = held.slot;
            names[slot] = names.back();
            mEntries.find(names[slot])->second.slot = slot;
            names.pop_back();
            const size_t cost = nameCost(held.name);
            holder->second.bytes -= std::min(holder->second.bytes, cost);
            releaseBytes(holder->second.owner.uid, cost);
            if (names.empty()) mByConnection.erase(holder);
        }
    }
    mByName.erase(std::u16string_view(held.name.units()));
    Entry taken = std::move(held);
    mEntries.erase(entry);
    return taken;
}

void ServiceRegistry::releaseBytes(uid_t uid, size_t bytes) {
    if (bytes == 0) return;
    auto owned = mBytesByUid.find(uid);
    if (owned != mBytesByUid.end() && (owned->second -= std::min(owned->second, bytes)) == 0) mBytesByUid.erase(owned);
    mBytesTotal -= std::min(mBytesTotal, bytes);
    if (!isTrustedUid(uid, mSelfUid)) mUntrustedBytes -= std::min(mUntrustedBytes, bytes);
}

bool ServiceRegistry::holdsNames(uint64_t connection) {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    auto found = mByConnection.find(connection);
    return found != mByConnection.end() && !found->second.names.empty();
}

size_t ServiceRegistry::dropConnection(uint64_t connection) {
    if (connection == 0) return 0;
    {
        // Most connections only look names up: their end takes no writer's lock, which would
        // hold up every lookup of every thread. A connection is dropped once its requests are
        // done, so it registers nothing more meanwhile.
        std::shared_lock<ReadMostlyLock> guard(mLock);
        if (mByConnection.find(connection) == mByConnection.end()) return 0;
    }
    std::vector<Entry> dropped;
    CallerIdentity owner;
    {
        std::lock_guard<ReadMostlyLock> guard(mLock);
        auto found = mByConnection.find(connection);
        if (found == mByConnection.end()) return 0;
        owner = found->second.owner;
        // In registration order, which unregistrations have shuffled, so that the log tells them so.
        std::vector<uint64_t> sequences = std::move(found->second.names);
        std::sort(sequences.begin(), sequences.end());
        dropped.reserve(sequences.size());
        for (uint64_t sequence : sequences) {
            auto entry = mEntries.find(sequence);
            if (entry == mEntries.end()) continue;
            mByName.erase(std::u16string_view(entry->second.name.units()));
            dropped.push_back(std::move(entry->second));
            mEntries.erase(entry);
        }
        releaseBytes(owner.uid, found->second.bytes);
        mByConnection.erase(found);
        // Buckets do not shrink by themselves: after a large drop they would keep the memory
        // of names long gone.
        if (mByName.bucket_count() > 1024 && mByName.size() < mByName.bucket_count() / 8) mByName.rehash(0);
        if (mByConnection.bucket_count() > 1024 && mByConnection.size() < mByConnection.bucket_count() / 8) {
            mByConnection.rehash(0);
        }
    }
    // Logged, and the references let go, outside the lock, so lookups go on meanwhile.
    if (mLog) {
        for (const Entry& entry : dropped) {
            log("drop", "dropped " + quoteForLog(entry.name) + " of " + describe(owner) + ": its connection ended");
        }
    }
    return dropped.size();
}

void ServiceRegistry::setMaxNamesPerConnection(size_t limit) {
    std::lock_guard<ReadMostlyLock> guard(mLock);
    mMaxNamesPerConnection = limit;
}

size_t ServiceRegistry::maxNamesPerConnection() {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    return mMaxNamesPerConnection;
}

void ServiceRegistry::setNameBudgets(NameBudgets budgets) {
    std::lock_guard<ReadMostlyLock> guard(mLock);
    mBudgets = budgets;
}

size_t ServiceRegistry::bytesHeldBy(uid_t uid) {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    auto found = mBytesByUid.find(uid);
    return found == mBytesByUid.end() ? 0 : found->second;
}

size_t ServiceRegistry::bytesHeld() {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    return mBytesTotal;
}

size_t ServiceRegistry::size() {
    std::shared_lock<ReadMostlyLock> guard(mLock);
    return mEntries.size();
}

RegistryObject::RegistryObject(sp<ServiceRegistry> registry, Log log, ServedByCaller servedByCaller)
    : LocalObject(String16(REGISTRY_DESCRIPTOR)),
      mRegistry(std::move(registry)),
      mLog(std::move(log)),
      mServedByCaller(std::move(servedByCaller)) {
    // The daemon's registry tells its operator about registrations through the same log.
    if (mLog) mRegistry->setLog(mLog);
}

// Decides whether the caller may offer this reference. A null one passes, because addService()
// refuses it with a clearer status.
status_t RegistryObject::checkServer(const String16& name, const sp<IBinder>& service,
                                     const CallerIdentity& caller) {
    // Root, and this process itself, may register any reference.
    if (!mServedByCaller || !service || caller.uid == 0 || caller.connection == 0) return OK;
    // An object of this process cannot be served by the remote registrant, so it is refused
    // without asking the callback.
    if (!service->localObject() && mServedByCaller(service, caller)) return OK;
    if (mLog) {
        mLog("refused", "refused " + quoteForLog(name) + " from " + describe(caller) +
                            ": the reference is not served by the registrant's own process");
    }
    return PERMISSION_DENIED;
}

status_t RegistryObject::onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t,
                                    const CallerIdentity& caller) {
    auto bad = [&](const char* what) {
        if (mLog) mLog("malformed", std::string("refused a malformed ") + what + " request from " + describe(caller));
        return BAD_PARCEL;
    };
    switch (code) {
        case REGISTRY_LOOKUP: {
            String16 name;
            if (data.readString16(&name) != OK) return bad("lookup");
            return reply->writeStrongBinder(mRegistry->lookupService(name));
        }
        case REGISTRY_LIST: {
            int32_t low = 0, high = 0;
            if (data.readInt32(&low) != OK) return bad("list");
            if (data.dataPosition() < data.dataSize() && data.readInt32(&high) != OK) return bad("list");
            const uint64_t position =
                uint64_t{static_cast<uint32_t>(high)} << 32 | uint64_t{static_cast<uint32_t>(low)};
            uint64_t next = LIST_END;
            Vector<String16> names;
            if (position != LIST_END) names = mRegistry->listPage(position, kListPageBytes, &next);
            reply->writeInt32(static_cast<int32_t>(names.size()));
            for (const String16& name : names) reply->writeString16(name);
            reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next)));
            return reply->writeInt32(static_cast<int32_t>(static_cast<uint32_t>(next >> 32)));
        }
        case REGISTRY_REMOVE: {
            String16 name;
            if (data.readString16(&name) != OK) return bad("unregistration");
            return mRegistry->unregisterService(name, caller);
        }
        case REGISTRY_ADD: {
            String16 name;
            sp<IBinder> service;
            if (data.readString16(&name) != OK || data.readStrongBinder(&service) != OK) {
                return bad("registration");
            }
            // The name is checked first, so that a bad name is refused as such whoever serves it.
            if (checkServiceName(name)) return mRegistry->addService(name, service, caller);
            if (status_t status = checkServer(name, service, caller); status != OK) return status;
            return mRegistry->addService(name, service, caller);
        }
        default:
            if (mLog) {
                mLog("malformed", "refused unknown transaction " + std::to_string(code) + " from " + describe(caller));
            }
            return UNKNOWN_TRANSACTION;
    }
}

}  // namespace platform
