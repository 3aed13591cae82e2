// The registry itself: the names, the references behind them and who registered them. It serves
// in-process hosts directly and remote peers through RegistryObject, which the daemon hosts.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

#include "platform/base/ReadMostlyLock.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"

namespace platform {

inline constexpr size_t MAX_SERVICE_NAME_BYTES = 1024;
inline constexpr size_t DEFAULT_MAX_NAMES_PER_CONNECTION = 10000;

// What a name costs the registry beside its text: its entry, its index slots and the reference
// behind it, measured at about 290 bytes a short name; charged to its registrant's user.
inline constexpr size_t NAME_ENTRY_BYTES = 256;
inline size_t nameCost(const String16& name) { return NAME_ENTRY_BYTES + name.size() * sizeof(char16_t); }

// Bytes of names each user may make the registry hold: a user other than root and the
// registry's own, root and the registry's own user each, and every user together. Users not
// trusted leave room in the total for one trusted user's budget (at most half of it), and each
// holds at most its fair part of what is left to them; the trusted together hold at most that
// room. 10,000 names of the longest kind fit a user's budget; those of a whole device, root's.
struct NameBudgets {
    size_t perUid = size_t{32} << 20;
    size_t trusted = size_t{128} << 20;
    size_t total = size_t{256} << 20;
};

// A listing position past every name: the end of a listing.
inline constexpr uint64_t LIST_END = ~uint64_t{0};

// What the registry tells its operator: a short kind ("register", "drop", "refused", "denied",
// "quota", "malformed") and one line without its end of line.
using RegistryLog = std::function<void(std::string_view kind, const std::string& line)>;

// Why a name is refused, or nullopt for a good one: 1 to MAX_SERVICE_NAME_BYTES bytes of
// UTF-8 (well-formed UTF-16 here) without a control character, so that no name can break a
// line of a listing or of a log.
std::optional<std::string> checkServiceName(const String16& name);

class ServiceRegistry : public ServiceManager {
public:
    // `firstPosition` lets a test see positions that a daemon reaches only after billions of
    // registrations.
    explicit ServiceRegistry(uint64_t firstPosition = 0);

    using ServiceManager::listServiceNames;
    using ServiceManager::lookupService;
    status_t lookupService(const String16& name, sp<IBinder>* service) override;
    status_t listServiceNames(Vector<String16>* names) override;
    status_t addService(const String16& name, const sp<IBinder>& service) override;
    // On behalf of this process (connection 0), which holds the registry and so may take any name.
    status_t unregisterService(const String16& name) override;

    // Registers on behalf of a caller. A name belongs to the connection that registered it:
    // another connection is refused ALREADY_EXISTS whatever its pid, and the owner registering
    // it again replaces the reference and keeps its place. A connection holds at most
    // maxNamesPerConnection() names (QUOTA_EXCEEDED past it); this process (connection 0) has
    // no quota.
    status_t addService(const String16& name, const sp<IBinder>& service, const CallerIdentity& caller,
                        std::string* refusal = nullptr);

    // Unregisters on behalf of a caller: the connection that holds the name, root, or this
    // process may; another is refused PERMISSION_DENIED (with the reason in `refusal`), and a
    // name not registered is NAME_NOT_FOUND. The name's bytes go back to the uid they were
    // charged to and its place to its connection's count; a later registration of it, by
    // anyone, is a new one at the end of the listing.
    status_t unregisterService(const String16& name, const CallerIdentity& caller, std::string* refusal = nullptr);

    // Names from `position` on in registration order, at most `maxBytes` of them as UTF-16,
    // and the position to continue from (LIST_END when there are no more). Positions are
    // 64-bit and never reused, so they do not run out in the life of a daemon.
    Vector<String16> listPage(uint64_t position, size_t maxBytes, uint64_t* next);

    // Drops every name registered over that connection, because its process went away. Costs
    // the names of that connection, not a walk over every name.
    size_t dropConnection(uint64_t connection);
    // Whether names registered over that connection are held: its end would drop them.
    bool holdsNames(uint64_t connection);

    void setMaxNamesPerConnection(size_t limit);
    size_t maxNamesPerConnection();
    void setNameBudgets(NameBudgets budgets);
    // Bytes of names charged to `uid`, and to every user together.
    size_t bytesHeldBy(uid_t uid);
    size_t bytesHeld();

    // Who may own which name: nullopt when `caller` may register `name`, else the reason (the
    // rule that denies it). Asked before anything else about a new registration; set before
    // the registry is shared, and safe to call from many threads at once.
    using OwnershipCheck = std::function<std::optional<std::string>(const String16& name, const CallerIdentity& caller)>;
    void setOwnershipCheck(OwnershipCheck check) { mOwnershipCheck = std::move(check); }

    // Drops every name whose holder the ownership check now denies, once the rules behind it
    // changed, so that the name's rightful owner can register it: one "drop" line each, with the
    // reason. This process's own names are not checked, as at registration. Lookups go on
    // meanwhile, and a registration checked by the rules of before is checked again.
    size_t dropDenied();

    // One line per registration and per dropped name; set before the registry is shared.
    void setLog(RegistryLog log) { mLog = std::move(log); }

    size_t size();

private:
    // A name costs its entry and index slots; who registered it is kept once per connection.
    struct Entry {
        String16 name;
        sp<IBinder> service;
        uint64_t connection = 0;
        uint64_t sequence = 0;  // its key in mEntries
        uint32_t slot = 0;      // its place in its holder's `names`, so that it leaves at once
    };
    void log(std::string_view kind, const std::string& line) const {
        if (mLog) mLog(kind, line);
    }

    // Lookups and listings, by far the most of what it does, read it side by side.
    ReadMostlyLock mLock;
    // Keyed by registration sequence, so iteration gives registration order; a replaced name
    // keeps its place. Map nodes never move, so the index below points into them.
    std::map<uint64_t, Entry> mEntries;
    std::unordered_map<std::u16string_view, Entry*> mByName;
    struct Holder {
        CallerIdentity owner;
        std::vector<uint64_t> names;  // in no order once a name was unregistered
        size_t bytes = 0;             // charged to the owner's uid
    };
    std::unordered_map<uint64_t, Holder> mByConnection;
    // An entry and its slot in mByName, made outside the lock and linked in under it. Nodes
    // do not move when they are linked in: the slot's key stays the entry's name.
    using EntryNode = std::map<uint64_t, Entry>::node_type;
    using NameNode = std::unordered_map<std::u16string_view, Entry*>::node_type;
    static EntryNode makeEntry(const String16& name, const sp<IBinder>& service, uint64_t connection);
    static NameNode makeNameSlot(Entry& entry);
    // Gives `bytes` of the owner's back to its uid and to the total; under mLock.
    void releaseBytes(uid_t uid, size_t bytes);
    // Takes one name out, with its place in its holder's names and what it was charged; the
    // entry is handed back so that its reference is let go outside the lock. Under mLock.
    Entry takeLocked(std::map<uint64_t, Entry>::iterator entry);
    CallerIdentity mLocalOwner;  // of the names registered from this process (connection 0)
    const CallerIdentity& ownerOf(uint64_t connection) const;
    uint64_t mNextSequence;
    size_t mMaxNamesPerConnection = DEFAULT_MAX_NAMES_PER_CONNECTION;
    NameBudgets mBudgets;
    std::unordered_map<uid_t, size_t> mBytesByUid;
    size_t mBytesTotal = 0;
    size_t mUntrustedBytes = 0;  // of mBytesTotal, what users not trusted hold
    const uid_t mSelfUid;
    OwnershipCheck mOwnershipCheck;
    // Counts calls of dropDenied(), changed under mLock: a registration whose check came before
    // one checks again.
    std::atomic<uint64_t> mRulesChanged{0};
    RegistryLog mLog;
};

// The registry as an object that answers the registry's transactions:
//
//   REGISTRY_LOOKUP  request: s16 name.  reply: the reference, or null.
//   REGISTRY_ADD     request: s16 name, reference.  reply: empty; the status says how it went.
//   REGISTRY_REMOVE  request: s16 name.  reply: empty; the status says how it went (OK,
//                    NAME_NOT_FOUND, PERMISSION_DENIED for a name of another connection).
//   REGISTRY_LIST    request: i32 low, i32 high: the unsigned 64-bit position to list from,
//                    split in two (0 and 0 for the start).
//                    reply: i32 count, count x s16 name, i32 next low, i32 next high; next is
//                    all ones (-1 and -1) when the listing is done.
//
// A list request of the low word alone is read with a high word of 0, which is what a client
// of the former 32-bit positions means.
class RegistryObject : public LocalObject {
public:
    using Log = RegistryLog;
    // Whether `service` is served by the process that `caller` came from; asks nobody.
    using ServedByCaller = std::function<bool(const sp<IBinder>& service, const CallerIdentity& caller)>;

    // Without `servedByCaller` any caller may register any reference (the registry serves one
    // process). With it, a peer may register only objects its own process serves, and root any;
    // everything else is refused PERMISSION_DENIED. The check never connects anywhere, so no
    // registrant can make the registry wait on a process of its choosing.
    RegistryObject(sp<ServiceRegistry> registry, Log log, ServedByCaller servedByCaller = nullptr);

    const sp<ServiceRegistry>& registry() const noexcept { return mRegistry; }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const CallerIdentity& caller) override;

private:
    status_t checkServer(const String16& name, const sp<IBinder>& service, const CallerIdentity& caller);

    sp<ServiceRegistry> mRegistry;
    Log mLog;
    ServedByCaller mServedByCaller;
};

inline constexpr const char* REGISTRY_DESCRIPTOR = "platform.IServiceRegistry";

// Quotes a value for a log line: printable ASCII as is, everything else escaped, so that a
// hostile name cannot forge log lines.
std::string quoteForLog(const String16& text);

}  // namespace platform
