// The object both transport round-trip benchmarks call, the request they send, and the exact
// bytes the transport puts on the socket for it, which the raw floors send instead.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace bench {

inline constexpr uint64_t ANSWER_ID = 1;
inline constexpr uint32_t ANSWER_CODE = 1;
inline constexpr const char* ANSWER_INTERFACE = "bench.IAnswer";

// Answers with the code it was sent: a reply of one int32.
class Answer final : public platform::LocalObject {
public:
    Answer() : LocalObject(platform::String16(ANSWER_INTERFACE)) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel&, platform::Parcel* reply, uint32_t,
                                  const platform::CallerIdentity&) override {
        return reply->writeInt32(static_cast<int32_t>(code));
    }
};

// Interface token and an int32: the small request of every round trip measured.
inline platform::Parcel smallRequest() {
    platform::Parcel request;
    request.writeInterfaceToken(platform::String16(ANSWER_INTERFACE));
    request.writeInt32(7);
    return request;
}

inline std::string frameBytes(platform::FrameKind kind, const platform::Parcel& parcel) {
    platform::Frame frame;
    frame.kind = kind;
    frame.callId = 1;
    frame.chain = 1;
    frame.object = ANSWER_ID;
    frame.code = ANSWER_CODE;
    frame.data = parcel.data();
    std::string bytes;
    platform::encodeFrame(frame, &bytes);
    return bytes;
}

}  // namespace bench
