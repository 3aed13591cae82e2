// The example services that servicehost hosts: peers with known, sometimes deliberately bad,
// behaviour, for the demo, for end-to-end tests and for anyone writing a client.
#pragma once

#include <chrono>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"

namespace servicekit {

// Answers with int32 code, int32 flags, then a copy of every value of the request in order
// (interface token included), status OK, so a caller sees exactly what it sent.
platform::status_t echoRequest(uint32_t code, uint32_t flags, platform::Parcel& data, platform::Parcel* reply);

class EchoService : public platform::LocalObject {
public:
    explicit EchoService(platform::String16 descriptor) : LocalObject(std::move(descriptor)) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;
};

// Refuses the interface query with a non-zero status, yet puts the interface name in the reply,
// which callers must ignore. Echoes everything else.
class MuteService final : public EchoService {
public:
    // The status the query is refused with.
    static constexpr platform::status_t QUERY_STATUS = platform::UNKNOWN_TRANSACTION;

    explicit MuteService(platform::String16 interface) : EchoService(std::move(interface)) {}

protected:
    platform::status_t onInterfaceQuery(platform::Parcel* reply) override;
};

// Fails every transaction other than the interface query with a fixed non-zero status, and a
// reply that still holds data (int32 code, then a string), so that a caller that prints replies
// shows both.
class FailingService final : public platform::LocalObject {
public:
    static constexpr const char* REPLY_TEXT = "failed on purpose";

    FailingService(platform::String16 interface, platform::status_t status)
        : LocalObject(std::move(interface)), mStatus(status) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;

private:
    const platform::status_t mStatus;
};

// Waits before every answer, the interface query's too; otherwise an echo. A stop of the host
// cuts the wait short.
class SlowService final : public EchoService {
public:
    SlowService(platform::String16 interface, std::chrono::milliseconds delay)
        : EchoService(std::move(interface)), mDelay(delay) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;
    platform::status_t onInterfaceQuery(platform::Parcel* reply) override;

private:
    const std::chrono::milliseconds mDelay;
};

// Answers the interface query, then kills its whole process with SIGKILL on the first other
// transaction: no reply, no cleanup, as a crash would.
class CrashingService final : public EchoService {
public:
    explicit CrashingService(platform::String16 interface) : EchoService(std::move(interface)) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;
};

// Answers the interface query, and throws std::runtime_error out of its handler on every other
// transaction: for the caller's and the transport's handling of a service that throws.
class ThrowingService final : public platform::LocalObject {
public:
    explicit ThrowingService(platform::String16 interface) : LocalObject(std::move(interface)) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;
};

// Calls back and forth between processes: the request holds (after the token) int32 depth and
// a reference to a peer. With depth > 0 and a peer, it calls the peer with the same code and
// (its own token, depth - 1, a reference to itself), then answers int32 depth followed by every
// value of the peer's reply; otherwise it answers int32 depth. Two of them in two processes make
// a chain that re-enters each process while its earlier calls are still waiting.
class BounceService final : public platform::LocalObject {
public:
    // Deeper chains are refused with BAD_VALUE: each hop holds a handler in some process until
    // the chain unwinds, so the depth is a cost a caller must not be able to raise without limit.
    static constexpr int32_t MAX_DEPTH = 64;

    explicit BounceService(platform::String16 interface) : LocalObject(std::move(interface)) {}

protected:
    platform::status_t onTransact(uint32_t code, platform::Parcel& data, platform::Parcel* reply,
                                  uint32_t flags, const platform::CallerIdentity& caller) override;
};

}  // namespace servicekit
