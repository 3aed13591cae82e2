#include "platform/ipc/LocalObject.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <vector>

#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"

namespace platform {
namespace {

// Records what its handler saw and answers with the code and the first value it could read.
class Recorder : public LocalObject {
public:
    Recorder() : LocalObject(String16("test.IRecorder")) {}

    struct Seen {
        uint32_t code;
        uint32_t flags;
        size_t position;
        std::string request;
        CallerIdentity caller;
    };
    std::vector<Seen> seen;

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const CallerIdentity& caller) override {
        seen.push_back({code, flags, data.dataPosition(), data.toString(), caller});
        reply->writeInt32(static_cast<int32_t>(code));
        int32_t first = 0;
        // Reading moves only the handler's copy.
        if (data.readInt32(&first) == OK) reply->writeInt32(first);
        return code == 7 ? BAD_VALUE : OK;
    }
};

// Misbehaves on the query on purpose, as a service may.
class Mute : public LocalObject {
public:
    Mute() : LocalObject(String16("test.IMute")) {}

protected:
    status_t onInterfaceQuery(Parcel* reply) override {
        reply->writeString16(String16("ignored"));
        return PERMISSION_DENIED;
    }
};

TEST(LocalObjectTest, FrameworkAnswersTheInterfaceQuery) {
    const sp<Recorder> object = make<Recorder>();
    for (bool withRequestData : {false, true}) {
        Parcel request, reply;
        if (withRequestData) request.writeInt32(1);
        reply.writeInt32(99);  // a reply comes back holding only the answer
        EXPECT_EQ(object->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
        EXPECT_EQ(reply.toString(), "Parcel(s16 \"test.IRecorder\")");
        EXPECT_EQ(reply.dataPosition(), 0u);
        EXPECT_EQ(reply.readString16(), object->descriptor());
    }
    EXPECT_TRUE(object->seen.empty());

    // Even an object that overrides nothing at all answers it.
    const sp<LocalObject> plain = make<LocalObject>(String16("test.IPlain"));
    Parcel request, reply;
    EXPECT_EQ(plain->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), OK);
    EXPECT_EQ(reply.readString16(), String16("test.IPlain"));
}

TEST(LocalObjectTest, InterfaceQueryCanBeOverridden) {
    const sp<Mute> object = make<Mute>();
    Parcel request, reply;
    EXPECT_EQ(object->sendTransaction(INTERFACE_QUERY_CODE, request, &reply), PERMISSION_DENIED);
    EXPECT_EQ(reply.readString16(), String16("ignored"));
}

TEST(LocalObjectTest, OtherCodesReachTheHandler) {
    const sp<Recorder> object = make<Recorder>();
    const uint32_t codes[] = {0, 1, 7, INTERFACE_QUERY_CODE - 1, INTERFACE_QUERY_CODE + 1, 0xFFFFFFFF};
    for (uint32_t code : codes) {
        SCOPED_TRACE(code);
        Parcel request, reply;
        request.writeInt32(-3);
        const status_t status = object->sendTransaction(code, request, &reply, 0x10);
        EXPECT_EQ(status, code == 7 ? BAD_VALUE : OK);
        ASSERT_FALSE(object->seen.empty());
        EXPECT_EQ(object->seen.back().code, code);
        EXPECT_EQ(object->seen.back().flags, 0x10u);
        int32_t echoedCode = 0, first = 0;
        ASSERT_EQ(reply.readInt32(&echoedCode), OK);
        ASSERT_EQ(reply.readInt32(&first), OK);
        EXPECT_EQ(static_cast<uint32_t>(echoedCode), code);
        EXPECT_EQ(first, -3);
    }
    EXPECT_EQ(object->seen.size(), std::size(codes));
}

TEST(LocalObjectTest, DefaultHandlerGivesUnknownTransaction) {
    const sp<LocalObject> plain = make<LocalObject>(String16("test.IPlain"));
    Parcel request, reply;
    request.writeInt32(1);
    EXPECT_EQ(plain->sendTransaction(1, request, &reply), UNKNOWN_TRANSACTION);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(plain->sendTransaction(2, request, nullptr), UNKNOWN_TRANSACTION);
}

TEST(LocalObjectTest, HandlerGetsACopyFromTheStartAndTheCallersParcelStays) {
    const sp<Recorder> object = make<Recorder>();
    Parcel request;
    request.writeInt32(11);
    request.writeInt32(22);
    int32_t skipped;
    ASSERT_EQ(request.readInt32(&skipped), OK);  // the caller has read into its own parcel
    Parcel reply;
    ASSERT_EQ(object->sendTransaction(5, request, &reply), OK);
    ASSERT_EQ(object->seen.size(), 1u);
    EXPECT_EQ(object->seen[0].position, 0u);
    EXPECT_EQ(object->seen[0].request, "Parcel(i32 11 (0x0000000b), i32 22 (0x00000016))");
    EXPECT_EQ(request.dataPosition(), 5u);
    EXPECT_EQ(reply.toString(), "Parcel(i32 5 (0x00000005), i32 11 (0x0000000b))");
    EXPECT_EQ(reply.dataPosition(), 0u);
}

TEST(LocalObjectTest, NullReplyAndCallerInThisProcess) {
    const sp<Recorder> object = make<Recorder>();
    Parcel request;
    EXPECT_EQ(object->sendTransaction(3, request, nullptr), OK);
    ASSERT_EQ(object->seen.size(), 1u);
    EXPECT_EQ(object->seen[0].caller.uid, ::geteuid());
    EXPECT_EQ(object->seen[0].caller.pid, ::getpid());
    EXPECT_EQ(object->seen[0].caller.connection, 0u);

    // A caller named by the transport reaches the handler as given.
    Parcel reply;
    EXPECT_EQ(object->dispatch(4, request, &reply, 0, CallerIdentity{123, 456, 9}), OK);
    ASSERT_EQ(object->seen.size(), 2u);
    EXPECT_EQ(object->seen[1].caller.uid, 123u);
    EXPECT_EQ(object->seen[1].caller.pid, 456);
    EXPECT_EQ(object->seen[1].caller.connection, 9u);
}

TEST(LocalObjectTest, IsItsOwnLocalObject) {
    const sp<Recorder> object = make<Recorder>();
    const sp<IBinder> handle = object;
    EXPECT_EQ(handle->localObject(), object.get());
    EXPECT_EQ(asRemoteObject(handle), nullptr);
}

}  // namespace
}  // namespace platform
