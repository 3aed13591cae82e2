// Where each frame that arrives goes: a reply to its waiter, a request of one of our chains to
// the thread that waits in it, any other request to the pool; a hello and a goodbye to the
// channel itself.
#include "platform/unix/IpcProcess.h"

namespace platform {

void IpcProcess::route(const sp<Channel>& channel, Frame&& frame, Incoming* mine) {
    channel->mFramesIn.fetch_add(1, std::memory_order_relaxed);
    if (channel->mSilent.load(std::memory_order_relaxed)) channel->mSilent.store(false, std::memory_order_relaxed);
    switch (frame.kind) {
        case FrameKind::Reply:
            // A reply to nobody (its caller gave up at its deadline) is dropped.
            mCalls.complete(channel.get(), frame);
            return;
        case FrameKind::Request: {
            if (frame.chain != 0 && mCalls.joinChain(channel, frame)) return;
            // The rest of what the peer sent stays unread until some of this is answered.
            if (channel->mInflight.fetch_add(1, std::memory_order_acq_rel) + 1 >= kMaxInflight) {
                channel->mPausedInflight.store(true, std::memory_order_release);
            }
            if (!mPool) {
                // Nothing of ours has ever left this process, so nothing here can be called.
                answer(channel, frame.callId, DEAD_OBJECT);
                return;
            }
            submit(Incoming{channel, std::move(frame)}, mine);
            return;
        }
        case FrameKind::Hello: {
            // An accepted peer says where it serves. It is believed only when the address was
            // made for the peer's own pid, and then our calls to that address use this channel.
            if (channel->initiated()) return;
            if (!isEndpointAddress(frame.address) || frame.address == mEndpointAddress ||
                endpointPid(frame.address) != static_cast<uint32_t>(channel->mPeer.pid)) {
                return;
            }
            {
                std::lock_guard<std::mutex> guard(channel->mLock);
                if (!channel->mAddress.empty()) return;
                channel->mAddress = std::move(frame.address);
            }
            mChannels.announced(channel);
            return;
        }
        case FrameKind::Goodbye:
            // The peer turned us away and says why; everyone waiting on it gets that status.
            closeChannel(channel, frame.status == OK ? DEAD_OBJECT : frame.status, {}, {});
            return;
    }
}

}  // namespace platform
