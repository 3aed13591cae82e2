// The engine alone, through a fake transport that records what it is asked: no socket, no
// thread, so each rule of the router and of request execution shows in what went out.
#include "platform/ipc/Engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"

namespace platform {
namespace {

class FakeConnection final : public Connection {
public:
    FakeConnection(uint64_t id, uid_t uid, pid_t pid, std::string address = {})
        : Connection(id), mAddress(std::move(address)) {
        mPeer = PeerCredentials{uid, pid};
        mState.store(State::Connected);
    }
    const std::string& address() const noexcept override { return mAddress; }
    void end() { mState.store(State::Dead); }

private:
    const std::string mAddress;
};

// A handle the fake made for an address of its own kind.
class FakeHandle final : public IBinder {
public:
    FakeHandle(std::string where, uint64_t which) : address(std::move(where)), id(which) {}
    status_t sendTransaction(uint32_t, const Parcel&, Parcel*, uint32_t) override { return DEAD_OBJECT; }
    const std::string address;
    const uint64_t id;
};

struct FakeTransport final : Transport {
    struct Sent {
        uint64_t connection;
        Frame frame;
    };
    std::vector<Sent> sent;
    std::vector<std::pair<uint64_t, status_t>> closed;
    std::vector<Incoming> submitted;
    std::vector<uint64_t> resumed, ended, pinned;
    std::vector<std::string> announcements, refusals, logs;
    bool pool = true;
    int opened = 0;
    const std::string own = "@fake-own";

    status_t sendBytes(const sp<Connection>& connection, std::string& bytes) override {
        // Whole frames only: the engine never splits one.
        while (!bytes.empty()) {
            const uint32_t length = frameLength(bytes.data());
            Frame frame;
            EXPECT_EQ(decodeFramePayload(bytes.data() + 4, length, &frame), OK);
            sent.push_back({connection->id(), std::move(frame)});
            bytes.erase(0, 4 + length);
        }
        return OK;
    }
    void closeConnection(const sp<Connection>& connection, status_t status, std::string_view,
                         const std::string&) override {
        closed.emplace_back(connection->id(), status);
    }
    bool serving() const noexcept override { return pool; }
    void submit(Incoming&& item, Incoming*) override { submitted.push_back(std::move(item)); }
    void resume(const sp<Connection>& connection) override { resumed.push_back(connection->id()); }
    void disconnected(const sp<Connection>& connection) override { ended.push_back(connection->id()); }
    void announced(const sp<Connection>&, std::string address) override { announcements.push_back(address); }
    void pin(Connection& connection) override { pinned.push_back(connection.id()); }
    const std::string& ownAddress() const noexcept override { return own; }
    status_t openOwnAddress() override {
        ++opened;
        return OK;
    }
    bool isObjectAddress(const std::string& address) const override { return address.rfind("@fake", 0) == 0; }
    sp<IBinder> handleFor(const std::string& address, uint64_t id) override { return make<FakeHandle>(address, id); }
    bool referenceOf(IBinder& object, std::string* address, uint64_t* id) override {
        auto* handle = dynamic_cast<FakeHandle*>(&object);
        if (!handle) return false;
        *address = handle->address;
        *id = handle->id;
        return true;
    }
    void logAbout(const Connection&, std::string_view, const std::string& line) override { logs.push_back(line); }
    void refused(const Connection&, const std::string& line) override { refusals.push_back(line); }
};

// Answers with the caller it was told of and the first value of the request.
class Echo final : public LocalObject {
public:
    Echo() : LocalObject(String16("test.IEcho")) {}

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t, const CallerIdentity& caller) override {
        if (code == 9) throw std::runtime_error("broken");
        int32_t value = 0;
        data.readInt32(&value);
        reply->writeInt32(value);
        reply->writeInt32(static_cast<int32_t>(caller.uid));
        reply->writeInt32(static_cast<int32_t>(caller.pid));
        reply->writeInt32(static_cast<int32_t>(caller.connection));
        return code == 7 ? BAD_VALUE : OK;
    }
};

Frame request(uint64_t callId, uint64_t object, uint32_t code, int32_t value) {
    Parcel data;
    data.writeInt32(value);
    Frame frame;
    frame.kind = FrameKind::Request;
    frame.callId = callId;
    frame.object = object;
    frame.code = code;
    frame.data = data.data();
    return frame;
}

std::vector<int32_t> values(const Frame& reply) {
    Parcel parcel;
    EXPECT_EQ(parcel.setData(reply.data, {}), OK);
    std::vector<int32_t> out;
    for (int32_t value = 0; parcel.readInt32(&value) == OK;) out.push_back(value);
    return out;
}

class EngineTest : public ::testing::Test {
protected:
    FakeTransport transport;
    Engine engine{transport, {1, 2}};
    sp<FakeConnection> peer = make<FakeConnection>(42u, 1000u, 4242);

    // Routes a request and serves what the pool was given, as a pool thread would.
    void routeAndServe(Frame frame) {
        engine.route(peer, std::move(frame), nullptr);
        std::vector<Incoming> work;
        work.swap(transport.submitted);
        for (Incoming& item : work) engine.execute(item);
    }
};

TEST_F(EngineTest, RequestsAreServedAndAnsweredOverTheirConnection) {
    engine.objects().publishAt(5, make<Echo>());
    struct Case {
        const char* what;
        uint64_t object;
        uint32_t code;
        status_t status;
        std::vector<int32_t> values;
        size_t refusals;
        size_t logs;
    };
    const Case cases[] = {
        {"served", 5, 1, OK, {17, 1000, 4242, 42}, 0, 0},
        {"the handler's own status travels", 5, 7, BAD_VALUE, {17, 1000, 4242, 42}, 0, 0},
        {"a handler that throws", 5, 9, UNKNOWN_ERROR, {}, 0, 1},
        {"no such object", 6, 1, DEAD_OBJECT, {}, 1, 0},
    };
    uint64_t callId = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport.sent.clear();
        transport.refusals.clear();
        transport.logs.clear();
        routeAndServe(request(++callId, c.object, c.code, 17));
        ASSERT_EQ(transport.sent.size(), 1u);
        const FakeTransport::Sent& answer = transport.sent[0];
        EXPECT_EQ(answer.connection, 42u);
        EXPECT_EQ(answer.frame.kind, FrameKind::Reply);
        EXPECT_EQ(answer.frame.callId, callId);
        EXPECT_EQ(answer.frame.status, c.status);
        EXPECT_EQ(values(answer.frame), c.values);
        EXPECT_EQ(transport.refusals.size(), c.refusals);
        EXPECT_EQ(transport.logs.size(), c.logs);
    }
    // Every request was answered: none is left counted against the peer.
    EXPECT_EQ(peer->mInflight.load(), 0u);
    EXPECT_TRUE(transport.closed.empty());
}

TEST_F(EngineTest, APeerPastItsUnansweredRequestsIsPausedResumedOnceAndEndedAfterItsLast) {
    engine.objects().publishAt(5, make<Echo>());
    for (uint64_t call = 1; call <= kMaxInflight; ++call) {
        EXPECT_EQ(peer->mPausedInflight.load(), false) << "paused before request " << call;
        engine.route(peer, request(call, 5, 1, 0), nullptr);
    }
    EXPECT_TRUE(peer->mPausedInflight.load());
    ASSERT_EQ(transport.submitted.size(), kMaxInflight);

    // The peer goes while its requests wait: none of them runs, and its end is told only once
    // the last of them is done with.
    peer->end();
    for (size_t index = 0; index < kMaxInflight; ++index) {
        const size_t left = kMaxInflight - index;
        EXPECT_EQ(transport.resumed.size(), left <= kResumeInflight ? 1u : 0u) << left << " left";
        EXPECT_TRUE(transport.ended.empty()) << left << " left";
        engine.execute(transport.submitted[index]);
    }
    EXPECT_EQ(transport.resumed, std::vector<uint64_t>{42});
    EXPECT_EQ(transport.ended, std::vector<uint64_t>{42});
    EXPECT_TRUE(transport.sent.empty()) << "a gone peer's requests are not answered";
}

TEST_F(EngineTest, FramesThatAreNotRequestsGoWhereTheirKindSays) {
    // Not serving: nothing here can be called, and the request is answered at once.
    transport.pool = false;
    engine.route(peer, request(1, 5, 1, 0), nullptr);
    ASSERT_EQ(transport.sent.size(), 1u);
    EXPECT_EQ(transport.sent[0].frame.status, DEAD_OBJECT);
    EXPECT_TRUE(transport.submitted.empty());
    EXPECT_EQ(peer->mInflight.load(), 0u);

    Frame hello;
    hello.kind = FrameKind::Hello;
    hello.address = "@fake-peer";
    engine.route(peer, std::move(hello), nullptr);
    EXPECT_EQ(transport.announcements, std::vector<std::string>{"@fake-peer"});

    for (status_t why : {OK, TOO_MANY_PEERS}) {
        Frame goodbye;
        goodbye.kind = FrameKind::Goodbye;
        goodbye.status = why;
        engine.route(peer, std::move(goodbye), nullptr);
    }
    using Closed = std::pair<uint64_t, status_t>;
    EXPECT_EQ(transport.closed, (std::vector<Closed>{{42, DEAD_OBJECT}, {42, TOO_MANY_PEERS}}));
}

TEST_F(EngineTest, AReplyReachesOnlyTheCallerWhoseCallWentOutOnItsConnection) {
    sp<FakeConnection> other = make<FakeConnection>(43u, 1000u, 4242);
    Waiter waiter;
    waiter.channel = peer.get();
    engine.calls().enter(waiter);
    Frame reply;
    reply.kind = FrameKind::Reply;
    reply.callId = waiter.callId;
    reply.data = "x";
    Frame forged = reply;
    engine.route(other, std::move(forged), nullptr);
    EXPECT_FALSE(engine.calls().takeTurn(waiter).finished) << "a reply from another connection";
    engine.route(peer, std::move(reply), nullptr);
    const CallTable::Turn turn = engine.calls().takeTurn(waiter);
    EXPECT_TRUE(turn.finished);
    EXPECT_EQ(turn.result, OK);
    EXPECT_EQ(waiter.reply.data, "x");
    engine.calls().leave(waiter);
}

TEST_F(EngineTest, ReferencesTravelAsAddressAndIdAndComeBackAsTheSameObjects) {
    sp<LocalObject> local = make<Echo>();
    Parcel parcel;
    parcel.writeStrongBinder(local);
    parcel.writeStrongBinder(make<FakeHandle>("@fake-elsewhere", 3u));
    std::vector<WireObject> flat;
    ASSERT_EQ(engine.flattenReferences(parcel, peer.get(), &flat), OK);
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat[0].address, transport.own);
    EXPECT_EQ(flat[1].address, "@fake-elsewhere");
    EXPECT_EQ(flat[1].id, 3u);
    EXPECT_EQ(transport.opened, 1);
    EXPECT_EQ(transport.pinned, std::vector<uint64_t>{42}) << "the peer may keep our object: its connection stays";

    std::vector<sp<IBinder>> objects;
    ASSERT_EQ(engine.unflattenReferences(flat, &objects), OK);
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].get(), local.get());
    auto* handle = dynamic_cast<FakeHandle*>(objects[1].get());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->id, 3u);

    // Neither an address that serves no objects nor an id nobody published comes back.
    std::vector<WireObject> stranger{{"/run/not-an-endpoint", 1}};
    EXPECT_EQ(engine.unflattenReferences(stranger, &objects), BAD_PARCEL);
    std::vector<WireObject> unknown{{transport.own, flat[0].id + 1}};
    EXPECT_EQ(engine.unflattenReferences(unknown, &objects), BAD_PARCEL);
    Parcel unfit;
    unfit.writeStrongBinder(make<FakeHandle>("/run/not-an-endpoint", 1u));
    EXPECT_EQ(engine.flattenReferences(unfit, nullptr, &flat), BAD_VALUE);
}

}  // namespace
}  // namespace platform
