// The link's frames byte for byte: each kind as it is written, and every way a payload can be
// wrong refused, so that a bridge or a workstation never acts on a frame it half understood.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/unix/LinkFrame.h"
#include "tests/unit/Bytes.h"

namespace platform {
namespace {

using testbytes::bytes;
using testbytes::hex;

LinkFrame call() {
    LinkFrame frame;
    frame.kind = LinkKind::Call;
    frame.callId = 2;
    frame.object = 5;
    frame.code = 0x5F4E5446;
    frame.data = "ab";
    frame.objects = {7};
    return frame;
}

TEST(LinkFrameTest, EachKindIsWrittenAsItsLayoutSays) {
    LinkFrame hello;
    hello.kind = LinkKind::Hello;
    hello.version = 1;
    hello.timeoutMs = 300;
    LinkFrame timed = call();
    timed.timeoutMs = 40;
    LinkFrame reply;
    reply.kind = LinkKind::Reply;
    reply.callId = 2;
    reply.status = DEAD_OBJECT;
    LinkFrame release;
    release.kind = LinkKind::Release;
    release.object = 9;
    const std::pair<LinkFrame, const char*> table[] = {
        {hello, "0d000000 01 01000000 2c01000000000000"},
        {call(), "2c000000 02 0200000000000000 0500000000000000 46544e5f 00000000 00 02000000 6162 01000000 0700000000000000"},
        {timed, "34000000 02 0200000000000000 0500000000000000 46544e5f 00000000 01 2800000000000000 02000000 6162 01000000 0700000000000000"},
        {reply, "15000000 03 0200000000000000 e0ffffff 00000000 00000000"},
        {release, "09000000 04 0900000000000000"},
    };
    for (const auto& [frame, expected] : table) {
        std::string out;
        ASSERT_EQ(appendLinkFrame(frame, &out), OK);
        EXPECT_EQ(hex(out), hex(bytes(expected)));
        LinkReader reader;
        reader.append(out.data(), out.size());
        LinkFrame back;
        ASSERT_EQ(reader.next(&back), OK);
        std::string again;
        ASSERT_EQ(appendLinkFrame(back, &again), OK);
        EXPECT_EQ(hex(again), hex(out));
        EXPECT_EQ(reader.next(&back), NOT_ENOUGH_DATA);
    }
}

TEST(LinkFrameTest, AMalformedPayloadIsRefused) {
    const char* table[] = {
        "",                                               // no kind
        "09",                                             // a kind there is none of
        "01 010000",                                      // a version cut short
        "01 01000000 2c0100",                             // a deadline cut short
        "01 01000000 ffffffffffffffff",                   // a deadline past any
        "04 0900000000000000 00",                         // a byte after the frame
        "04 09000000",                                    // an object cut short
        "02 0200000000000000 0500000000000000 46544e5f 00000000 02 00000000 00000000",  // a flag of 2
        "02 0200000000000000 0500000000000000 46544e5f 00000000 00 05000000 6162 00000000",  // data cut short
        "02 0200000000000000 0500000000000000 46544e5f 00000000 00 00000000 02000000 0700000000000000",  // objects short
        "03 0200000000000000 e0ffffff 01001000",          // more data than a transaction holds
    };
    for (const char* payload : table) {
        SCOPED_TRACE(payload);
        const std::string in = bytes(payload);
        LinkFrame frame;
        EXPECT_EQ(decodeLinkPayload(in.data(), in.size(), &frame), BAD_PARCEL);
    }
}

TEST(LinkFrameTest, AReaderTakesFramesAsTheyComeAndStaysBrokenAfterBadBytes) {
    std::string two;
    appendLinkFrame(call(), &two);
    appendLinkFrame(call(), &two);
    LinkReader reader;
    LinkFrame frame;
    // A byte at a time: nothing until a frame is whole.
    size_t frames = 0;
    for (char c : two) {
        reader.append(&c, 1);
        const status_t status = reader.next(&frame);
        if (status == OK) ++frames;
        else EXPECT_EQ(status, NOT_ENOUGH_DATA);
    }
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(reader.buffered(), 0u);

    for (const char* bad : {"00000000", "41001000 02"}) {  // a length of none, one past the bound
        LinkReader broken;
        const std::string in = bytes(bad) + two;
        broken.append(in.data(), in.size());
        EXPECT_EQ(broken.next(&frame), BAD_PARCEL) << bad;
        EXPECT_EQ(broken.next(&frame), BAD_PARCEL) << bad;  // and nothing after it is taken
    }
}

// What a trace of the link is shown: each whole frame once, as it came, a malformed one too
// (its bytes are what a reader of the trace needs), never a part of one, nor bytes that are no
// frame at all.
TEST(LinkFrameTest, AWatchSeesEachWholeFrameAsItCame) {
    std::string good;
    appendLinkFrame(call(), &good);
    const std::string malformed = bytes("02000000 0909");  // kind 9
    const std::string in = good + good + malformed + good;
    LinkReader reader;
    std::vector<std::string> seen;
    reader.watch([&](const char* bytesIn, size_t length) { seen.emplace_back(bytesIn, length); });
    LinkFrame frame;
    // Split where it hurts: inside the length word, inside the body.
    size_t at = 0;
    for (const size_t cut : {size_t{2}, good.size() + 7, in.size()}) {
        reader.append(in.data() + at, cut - at);
        at = cut;
        while (reader.next(&frame) == OK) {
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{good, good, malformed}));
    LinkReader none;
    none.watch([&](const char* bytesIn, size_t length) { seen.emplace_back(bytesIn, length); });
    const std::string noFrame = bytes("00000000") + good;
    none.append(noFrame.data(), noFrame.size());
    EXPECT_EQ(none.next(&frame), BAD_PARCEL);
    EXPECT_EQ(seen.size(), 3u);
}

TEST(LinkFrameTest, WhatNoFrameCarriesIsRefusedBeforeAByteIsWritten) {
    LinkFrame big = call();
    big.data.assign(MAX_TRANSACTION_SIZE + 1, 'x');
    std::string out = "kept";
    EXPECT_EQ(appendLinkFrame(big, &out), TOO_LARGE);
    EXPECT_EQ(out, "kept");
}

}  // namespace
}  // namespace platform
