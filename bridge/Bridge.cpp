#include "bridge/Bridge.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/LinkClient.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkPeer.h"
#include "platform/unix/LinkTrace.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/unix/Socket.h"

namespace bridge {

namespace {

using platform::IBinder;
using platform::LINK_RECEIVERS_OBJECT;
using platform::LinkFrame;
using platform::LinkKind;
using platform::Parcel;
using platform::sp;
using platform::status_t;

class BridgeLink;

// A workstation object on the device: an object of the bridge's process, so that the device's
// peers reach it at the bridge's own endpoint and the registry takes it as one the bridge
// serves; each call on it, the interface query too, is made on the workstation's object.
class WorkstationObject final : public platform::LocalObject {
public:
    WorkstationObject(std::weak_ptr<BridgeLink> link, const BridgeLink* of, uint64_t id)
        : LocalObject(platform::String16()), mLink(std::move(link)), mOf(of), mId(id) {}

    const BridgeLink* link() const noexcept { return mOf; }
    uint64_t id() const noexcept { return mId; }

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const platform::CallerIdentity&) override {
        return forward(code, data, reply, flags);
    }
    status_t onInterfaceQuery(Parcel* reply) override { return forward(platform::INTERFACE_QUERY_CODE, Parcel(), reply, 0); }

private:
    status_t forward(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    const std::weak_ptr<BridgeLink> mLink;
    const BridgeLink* const mOf;
    const uint64_t mId;
};

// The bridge's end of the link: the device objects it handed the workstation, by the ids it
// gave them (a fresh one each time, taken back by a release), and its stand-ins for the
// workstation's objects, by the workstation's ids, kept for the session.
class BridgeLink final : public platform::LinkPeer {
public:
    BridgeLink(int in, int out) : LinkPeer(in, out) {}

    using LinkPeer::buffered;
    using LinkPeer::setTimeout;

    // The process whose calls the session's are; shut down as the link ends, so that the calls
    // in flight on the device end at once.
    void setProcess(sp<platform::IpcProcess> process) {
        std::lock_guard<std::mutex> guard(mLock);
        mProcess = std::move(process);
    }

    void setRegistry(sp<IBinder> registry) {
        std::lock_guard<std::mutex> guard(mLock);
        mExports[0] = std::move(registry);
    }

    // After the session: nothing is held for the workstation any more.
    void clear() {
        std::unordered_map<uint64_t, sp<IBinder>> exports;
        std::unordered_map<uint64_t, sp<WorkstationObject>> imports;
        sp<platform::IpcProcess> process;
        std::lock_guard<std::mutex> guard(mLock);
        exports.swap(mExports);
        imports.swap(mImports);
        process.swap(mProcess);
    }

protected:
    status_t flatten(const Parcel& parcel, std::vector<uint64_t>* ids) override {
        ids->clear();
        std::lock_guard<std::mutex> guard(mLock);
        size_t handing = 0;
        for (const sp<IBinder>& item : parcel.objects()) {
            auto* standIn = dynamic_cast<WorkstationObject*>(item.get());
            if (!standIn || standIn->link() != this) ++handing;
        }
        if (handing > MAX_SESSION_OBJECTS - mExports.size()) return platform::NO_MEMORY;
        for (const sp<IBinder>& item : parcel.objects()) {
            auto* standIn = dynamic_cast<WorkstationObject*>(item.get());
            if (standIn && standIn->link() == this) {
                // Back to its own side: the workstation's object itself.
                ids->push_back(standIn->id() | LINK_RECEIVERS_OBJECT);
                continue;
            }
            const uint64_t id = ++mLastId;
            mExports[id] = item;
            ids->push_back(id);
        }
        return platform::OK;
    }

    status_t unflatten(const std::vector<uint64_t>& ids, std::vector<sp<IBinder>>* objects) override {
        objects->clear();
        std::lock_guard<std::mutex> guard(mLock);
        for (uint64_t id : ids) {
            if (id & LINK_RECEIVERS_OBJECT) {
                auto found = mExports.find(id & ~LINK_RECEIVERS_OBJECT);
                if (found == mExports.end() || !found->second) return platform::DEAD_OBJECT;
                objects->push_back(found->second);
                continue;
            }
            auto known = mImports.find(id);
            if (known == mImports.end()) {
                if (mImports.size() >= MAX_SESSION_PROXIES) return platform::NO_MEMORY;
                auto self = std::static_pointer_cast<BridgeLink>(shared_from_this());
                known = mImports.emplace(id, sp<WorkstationObject>(new WorkstationObject(self, this, id))).first;
            }
            objects->push_back(known->second);
        }
        return platform::OK;
    }

    status_t serve(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                   int64_t timeoutMs) override {
        sp<IBinder> target;
        {
            std::lock_guard<std::mutex> guard(mLock);
            auto found = mExports.find(object);
            if (found != mExports.end()) target = found->second;
        }
        if (!target) return platform::DEAD_OBJECT;
        return timeoutMs >= 0 ? target->sendTransaction(code, data, reply, flags, {std::chrono::milliseconds(timeoutMs)})
                              : target->sendTransaction(code, data, reply, flags);
    }

    void ended() override {
        sp<platform::IpcProcess> process;
        {
            std::lock_guard<std::mutex> guard(mLock);
            process = mProcess;
        }
        if (process) process->shutdown();
    }

    void released(uint64_t object) override {
        if (object == 0) return;
        sp<IBinder> gone;
        std::lock_guard<std::mutex> guard(mLock);
        auto found = mExports.find(object);
        if (found == mExports.end()) return;
        gone = std::move(found->second);
        mExports.erase(found);
    }

private:
    std::mutex mLock;
    sp<platform::IpcProcess> mProcess;
    std::unordered_map<uint64_t, sp<IBinder>> mExports;
    std::unordered_map<uint64_t, sp<WorkstationObject>> mImports;
    uint64_t mLastId = 0;
};

status_t WorkstationObject::forward(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    std::shared_ptr<BridgeLink> link = mLink.lock();
    if (!link) return platform::DEAD_OBJECT;
    return link->call(mId, code, data, reply, flags, {});
}

}  // namespace

int runSession(int in, int out, std::string* error) {
    auto link = std::make_shared<BridgeLink>(in, out);
    LinkFrame hello;
    const status_t heard = link->readFrame(&hello, std::nullopt);
    if (heard == platform::DEAD_OBJECT) {
        if (link->buffered() == 0) return 0;
        *error = "the link ended in the middle of a frame";
        return 1;
    }
    if (heard != platform::OK) {
        *error = "the link sent bytes that are no frame";
        return 1;
    }
    if (hello.kind != LinkKind::Hello || hello.version != platform::LINK_VERSION) {
        *error = "the link did not start with a hello this bridge speaks";
        return 1;
    }
    // The workstation's deadline is the one every device call of this session has, so that a
    // slow service costs and reports there what it would on the device.
    platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
    if (hello.timeoutMs >= 0) {
        settings.timeout = std::min(std::chrono::milliseconds(hello.timeoutMs), platform::MAX_IPC_TIMEOUT);
    }
    link->setTimeout(settings.timeout);
    sp<platform::IpcProcess> process = platform::IpcProcess::create(settings);
    // The trace is the process's, made after the hello (whose deadline it takes): the hello is
    // recorded in it first. Its peer is what the stream comes from when that is a socket (sshd,
    // a forwarder, the workstation's own process), else nobody known.
    platform::PeerCredentials peer;
    if (!platform::peerCredentials(in, &peer)) peer = {};
    link->setTrace(platform::LinkTrace(process->trace(), peer));
    link->setProcess(process);
    const std::string address = platform::defaultRegistryAddress();
    // Not asked yet: the workstation's first call asks it, and learns what it would here.
    link->setRegistry(platform::isLinkAddress(address)
                          ? platform::linkRegistryAt(address, settings, nullptr, process->trace())
                          : process->remoteObject(address, 0));
    LinkFrame reply;
    reply.kind = LinkKind::Hello;
    reply.version = platform::LINK_VERSION;
    int status = 0;
    if (link->writeFrame(reply, std::nullopt) != platform::OK) {
        *error = "the link could not be written";
        status = 1;
    } else if (link->serveUntilEnd(error) != platform::OK) {
        status = 1;
    }
    // Calls in flight on the device fail now, the registry drops what was registered through
    // this session, and the stand-ins go with the process's objects.
    link->close();
    process->shutdown();
    link->waitForServingThreads();
    link->clear();
    return status;
}

}  // namespace bridge
