#include "bridge/Bridge.h"

#include <cerrno>
#include <chrono>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/LinkClient.h"
#include "platform/unix/LinkFrame.h"
#include "platform/unix/LinkTrace.h"
#include "platform/unix/RegistryAddress.h"
#include "platform/unix/Socket.h"

namespace bridge {

namespace {

using platform::IBinder;
using platform::LinkFrame;
using platform::LinkKind;
using platform::Parcel;
using platform::sp;
using platform::status_t;

class Session {
public:
    Session(int in, int out) : mIn(in), mOut(out) {
        // The trace is the process's, made after the hello (whose deadline it takes): what came
        // before is kept for it.
        mReader.watch([this](const char* bytes, size_t length) {
            if (mTrace.tracing()) {
                mTrace.received(bytes, length);
            } else if (!mProcess) {
                mBeforeTrace.append(bytes, length);
            }
        });
    }

    int run(std::string* error) {
        LinkFrame hello;
        if (!read(&hello, error)) return error->empty() ? 0 : 1;
        if (hello.kind != LinkKind::Hello || hello.version != platform::LINK_VERSION) {
            *error = "the link did not start with a hello this bridge speaks";
            return 1;
        }
        // The workstation's deadline is the one every device call of this session has, so that
        // a slow service costs and reports there what it would on the device.
        platform::IpcSettings settings = platform::IpcSettings::fromEnvironment();
        if (hello.timeoutMs >= 0) {
            settings.timeout = std::min(std::chrono::milliseconds(hello.timeoutMs), platform::MAX_IPC_TIMEOUT);
        }
        mProcess = platform::IpcProcess::create(settings);
        // Its peer is what the stream comes from when that is a socket (sshd, a forwarder, the
        // workstation's own process), else nobody known.
        platform::PeerCredentials peer;
        if (!platform::peerCredentials(mIn, &peer)) peer = {};
        mTrace = platform::LinkTrace(mProcess->trace(), peer);
        mTrace.received(mBeforeTrace.data(), mBeforeTrace.size());
        mBeforeTrace.clear();
        const std::string address = platform::defaultRegistryAddress();
        // Not asked yet: the workstation's first call asks it, and learns what it would here.
        mObjects[0] = platform::isLinkAddress(address)
                          ? platform::linkRegistryAt(address, settings, nullptr, mProcess->trace())
                          : mProcess->remoteObject(address, 0);
        LinkFrame reply;
        reply.kind = LinkKind::Hello;
        reply.version = platform::LINK_VERSION;
        if (!write(reply, error)) return 1;

        for (;;) {
            LinkFrame frame;
            if (!read(&frame, error)) return error->empty() ? 0 : 1;
            switch (frame.kind) {
                case LinkKind::Call:
                    if (!write(call(frame), error)) return 1;
                    break;
                case LinkKind::Release:
                    if (frame.object != 0) mObjects.erase(frame.object);
                    break;
                case LinkKind::Hello:
                case LinkKind::Reply:
                    *error = "the link sent a frame out of turn";
                    return 1;
            }
        }
    }

    ~Session() {
        mObjects.clear();
        if (mProcess) mProcess->shutdown();
    }

private:
    LinkFrame call(LinkFrame& frame) {
        LinkFrame reply;
        reply.kind = LinkKind::Reply;
        reply.callId = frame.callId;
        auto target = mObjects.find(frame.object);
        if (target == mObjects.end() || !target->second) {
            reply.status = platform::DEAD_OBJECT;
            return reply;
        }
        std::vector<sp<IBinder>> objects;
        for (uint64_t id : frame.objects) {
            auto object = mObjects.find(id);
            if (object == mObjects.end() || !object->second) {
                reply.status = platform::DEAD_OBJECT;
                return reply;
            }
            objects.push_back(object->second);
        }
        Parcel request, answer;
        if (request.setData(std::move(frame.data), std::move(objects)) != platform::OK) {
            reply.status = platform::BAD_PARCEL;
            return reply;
        }
        const sp<IBinder> object = target->second;
        reply.status = frame.timeoutMs >= 0
                           ? object->sendTransaction(frame.code, request, &answer, frame.flags,
                                                     {std::chrono::milliseconds(frame.timeoutMs)})
                           : object->sendTransaction(frame.code, request, &answer, frame.flags);
        if (answer.objects().size() > MAX_SESSION_OBJECTS - mObjects.size()) {
            reply.status = platform::NO_MEMORY;
            return reply;
        }
        for (const sp<IBinder>& handed : answer.objects()) {
            const uint64_t id = ++mLastId;
            mObjects[id] = handed;
            reply.objects.push_back(id);
        }
        reply.data = answer.data();
        return reply;
    }

    // False at the end of the link (`error` empty) or on bytes that are no frame.
    bool read(LinkFrame* frame, std::string* error) {
        for (;;) {
            const status_t status = mReader.next(frame);
            if (status == platform::OK) return true;
            if (status != platform::NOT_ENOUGH_DATA) {
                *error = "the link sent bytes that are no frame";
                return false;
            }
            char buffer[65536];
            const ssize_t got = ::read(mIn, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (mReader.buffered() > 0) *error = "the link ended in the middle of a frame";
                return false;
            }
            mReader.append(buffer, static_cast<size_t>(got));
        }
    }

    bool write(const LinkFrame& frame, std::string* error) {
        std::string bytes;
        if (platform::appendLinkFrame(frame, &bytes) != platform::OK) {
            // A device reply past what a link frame carries: the workstation is told so.
            LinkFrame refused;
            refused.kind = LinkKind::Reply;
            refused.callId = frame.callId;
            refused.status = platform::TOO_LARGE;
            bytes.clear();
            platform::appendLinkFrame(refused, &bytes);
        }
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t put = ::write(mOut, bytes.data() + at, bytes.size() - at);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                *error = "the link could not be written";
                return false;
            }
            at += static_cast<size_t>(put);
        }
        mTrace.sent(bytes.data(), bytes.size());
        return true;
    }

    const int mIn;
    const int mOut;
    platform::LinkReader mReader;
    sp<platform::IpcProcess> mProcess;
    platform::LinkTrace mTrace;
    std::string mBeforeTrace;
    std::unordered_map<uint64_t, sp<IBinder>> mObjects;
    uint64_t mLastId = 0;
};

}  // namespace

int runSession(int in, int out, std::string* error) {
    Session session(in, out);
    return session.run(error);
}

}  // namespace bridge
