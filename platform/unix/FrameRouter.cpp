// Where each frame that arrives goes: a reply to its waiter, a request to its chain or the pool.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

void IpcProcess::dispatchLocked(const sp<Channel>& channel, Frame&& frame, Incoming* mine) {
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    switch (frame.kind) {
        case FrameKind::Reply: {
            auto found = mCalls.find(frame.callId);
            // A reply to nobody (its caller gave up at its deadline) is dropped.
            if (found == mCalls.end() || found->second->channel != channel.get() || found->second->done) return;
            Waiter* waiter = found->second;
            waiter->reply = std::move(frame);
            waiter->done = true;
            waiter->cv.notify_one();
            return;
        }
        case FrameKind::Request: {
            // The rest of what the peer sent stays in its socket until some of this is answered.
            if (++channel->mInflight >= kMaxInflight) channel->mPaused = true;
            if (frame.chain != 0) {
                if (auto found = mChains.find(frame.chain); found != mChains.end()) {
                    found->second->nested.push_back(Incoming{channel, std::move(frame)});
                    found->second->cv.notify_one();
                    return;
                }
            }
            if (mine && !mine->channel) {
                *mine = Incoming{channel, std::move(frame)};
                return;
            }
            if (mPool) {
                queueWorkLocked(Incoming{channel, std::move(frame)});
                return;
            }
            // Nothing of ours has ever left this process, so nothing here can be called.
            Frame answer;
            answer.kind = FrameKind::Reply;
            answer.callId = frame.callId;
            answer.status = DEAD_OBJECT;
            std::string bytes;
            appendFrame(answer, &bytes);
            send(*channel, bytes);
            channel->mInflight.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        case FrameKind::Hello: {
            // An accepted peer says where it serves. It is believed only when the address was
            // made for the peer's own pid, and then our calls to that address use this channel.
            if (channel->mInitiated || !channel->mAddress.empty()) return;
            if (!isEndpointAddress(frame.address) || frame.address == mEndpointAddress ||
                endpointPid(frame.address) != static_cast<uint32_t>(channel->mPeer.pid)) {
                return;
            }
            channel->mAddress = frame.address;
            auto found = mByAddress.find(frame.address);
            if (found == mByAddress.end() || found->second->mState == Channel::State::Dead) {
                mByAddress[frame.address] = channel;
            }
            return;
        }
        case FrameKind::Goodbye:
            // The peer turned us away and says why; everyone waiting on it gets that status.
            closeChannelLocked(channel, frame.status == OK ? DEAD_OBJECT : frame.status, {}, {});
            return;
    }
    (void)listener;
}


}  // namespace platform
