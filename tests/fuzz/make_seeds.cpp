// Writes the seed inputs of the frame, parcel and registry fuzzers from the encoders themselves, so that
// the seeds follow the wire format whenever it changes:
//   cmake --build --preset release --target fuzz_make_seeds && build/release/tests/fuzz_make_seeds tests/fuzz/corpus
// Only files named seed-* are replaced; the crash-* inputs beside them are kept.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"
#include "platform/unix/LinkFrame.h"

using namespace platform;

namespace {

struct Seed {
    std::string name;
    std::string bytes;
};

Parcel parcelOf(std::initializer_list<std::pair<char, std::string>> values) {
    Parcel parcel;
    for (const auto& [type, text] : values) {
        if (type == 'i') {
            parcel.writeInt32(std::stoi(text));
        } else if (type == 't') {
            parcel.writeInterfaceToken(String16(text.c_str()));
        } else {
            parcel.writeString16(String16(text.data(), text.size()));
        }
    }
    return parcel;
}

bool frameSeed(FrameKind kind, uint64_t object, uint32_t code, uint32_t flags, const Parcel& data,
               const std::string& name, std::vector<Seed>* out, std::vector<WireObject> objects = {}) {
    Frame frame;
    frame.kind = kind;
    frame.callId = 1;
    frame.chain = kind == FrameKind::Request ? 2 : 0;
    frame.object = object;
    frame.code = code;
    frame.flags = flags;
    frame.data = data.data();
    frame.objects = std::move(objects);
    std::string bytes;
    if (encodeFrame(frame, &bytes) != OK || bytes.size() < 4) return false;
    // The fuzzer takes what follows the length word, as the reader hands it on.
    out->push_back({name, bytes.substr(4)});
    return true;
}

bool writeSeeds(const std::filesystem::path& folder, const std::vector<Seed>& seeds) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().starts_with("seed-")) std::filesystem::remove(entry.path(), error);
    }
    for (const Seed& seed : seeds) {
        std::ofstream file(folder / ("seed-" + seed.name), std::ios::binary | std::ios::trunc);
        file << seed.bytes;
        if (!file) return false;
    }
    return !error;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];

    std::vector<Seed> frames;
    bool good = true;
    good &= frameSeed(FrameKind::Request, 0, REGISTRY_LOOKUP, 0, parcelOf({{'s', "svc"}}), "lookup", &frames);
    good &= frameSeed(FrameKind::Request, 0, REGISTRY_LIST, 0, parcelOf({{'i', "0"}, {'i', "0"}}), "list", &frames);
    good &= frameSeed(FrameKind::Request, 0, REGISTRY_ADD, 0, parcelOf({{'s', "caf\xC3\xA9 \xF0\x9F\x98\x80"}}),
                      "add-name-only", &frames);
    good &= frameSeed(FrameKind::Request, 0, REGISTRY_REMOVE, 0, parcelOf({{'s', "svc"}}), "unregister", &frames);
    good &= frameSeed(FrameKind::Request, 7, INTERFACE_QUERY_CODE, 0, Parcel(), "interface-query", &frames);
    good &= frameSeed(FrameKind::Request, 3, 12, 1, parcelOf({{'t', "I.Echo"}, {'i', "-5"}, {'s', "text"}}),
                      "call-oneway", &frames);
    good &= frameSeed(FrameKind::Reply, 0, 0, 0, parcelOf({{'i', "2"}, {'s', "one"}, {'s', "two"}, {'i', "-1"},
                                                           {'i', "-1"}}),
                      "list-reply", &frames);
    good &= frameSeed(FrameKind::Reply, 0, 0, 0, Parcel(), "empty-reply", &frames);
    // References in the address form an endpoint has: pid, uid, start time and nonce, at the
    // shortest and the longest each field can be.
    const Parcel withObject = [] {
        Parcel parcel;
        parcel.writeString16(String16("svc"));
        static const sp<IBinder> object = make<LocalObject>(String16("seed.I"));
        parcel.writeStrongBinder(object);
        return parcel;
    }();
    good &= frameSeed(FrameKind::Request, 0, REGISTRY_ADD, 0, withObject, "add-with-reference", &frames,
                      {{makeEndpointAddress({1, 0, 0}, 0), 1}});
    good &= frameSeed(FrameKind::Reply, 0, 0, 0, withObject, "lookup-reply-with-reference", &frames,
                      {{makeEndpointAddress({2147483647u, 4294967294u, UINT64_MAX}, UINT64_MAX), UINT64_MAX}});
    // The frames that carry no parcel: the hello a connecting side sends, a goodbye, and the
    // ping a caller sends while it waits, with its pong.
    for (const auto& [kind, name] : {std::pair{FrameKind::Hello, "hello"}, std::pair{FrameKind::Goodbye, "goodbye"},
                                     std::pair{FrameKind::Ping, "ping"}, std::pair{FrameKind::Pong, "pong"}}) {
        Frame frame;
        frame.kind = kind;
        frame.callId = 0x0A0B0C0D0E0F1011ull;
        frame.address = makeEndpointAddress({4321, 1000, 987654}, 0x0123456789abcdefull);
        frame.status = PERMISSION_DENIED;
        std::string bytes;
        good &= encodeFrame(frame, &bytes) == OK;
        frames.push_back({name, bytes.substr(4)});
    }

    // The parcel fuzzer's first byte is the number of references beside the bytes.
    std::vector<Seed> parcels;
    auto parcelSeed = [&](const std::string& name, char references, const Parcel& parcel) {
        parcels.push_back({name, std::string(1, references) + parcel.data()});
    };
    parcelSeed("values", 0, parcelOf({{'i', "7"}, {'s', "hi"}, {'t', "I.x"}, {'i', "-2147483648"}}));
    parcelSeed("empty-string", 0, parcelOf({{'s', ""}}));
    parcelSeed("long-string", 0, parcelOf({{'s', std::string(300, 'x')}}));
    parcelSeed("empty", 0, Parcel());

    // The registry fuzzer's requests: a first byte (its top bit starts positions near the end),
    // then for each request a header byte (code in bits 0-1: lookup, list, add, interface;
    // bit 2 a non-root uid; bit 3 the second connection; bits 4-5 references; bit 7 an
    // unregistration whatever bits 0-1 say), a length byte and the parcel.
    std::vector<Seed> sessions;
    auto request = [](uint8_t header, const Parcel& parcel) {
        std::string bytes(1, static_cast<char>(header));
        bytes += static_cast<char>(parcel.data().size() < 255 ? parcel.data().size() : 255);
        return bytes + parcel.data().substr(0, 255);
    };
    auto withReference = [](const char* name) {
        Parcel parcel;
        parcel.writeString16(String16(name));
        static const sp<IBinder> reference = make<LocalObject>(String16("seed.I"));
        parcel.writeStrongBinder(reference);
        return parcel;
    };
    const Parcel start = parcelOf({{'i', "0"}, {'i', "0"}});
    sessions.push_back({"add-lookup-list", std::string(1, '\0') + request(0x12, withReference("svc")) +
                                               request(0x00, parcelOf({{'s', "svc"}})) + request(0x01, start)});
    sessions.push_back({"takeover-and-drop", std::string(1, '\0') + request(0x12, withReference("taken")) +
                                                 request(0x1e, withReference("taken")) + request(0x1a, withReference("b"))});
    sessions.push_back({"control-characters", std::string(1, '\0') + request(0x12, withReference("x\n1\tforged")) +
                                                  request(0x12, withReference("del\x7f")) + request(0x01, start)});
    std::string quota(1, '\x80');
    for (int i = 0; i < 10; ++i) quota += request(0x16, withReference(std::string("q").append(std::to_string(i)).c_str()));
    sessions.push_back({"quota-near-the-last-positions", quota + request(0x01, start)});
    const Parcel svc = parcelOf({{'s', "svc"}}), b = parcelOf({{'s', "b"}});
    sessions.push_back({"unregister-own-and-another", std::string(1, '\0') + request(0x16, withReference("svc")) +
                                                          request(0x1e, withReference("b")) + request(0x8c, svc) +
                                                          request(0x8c, b) + request(0x1e, withReference("b")) +
                                                          request(0x88, svc) + request(0x84, parcelOf({{'i', "1"}})) +
                                                          request(0x01, start)});
    sessions.push_back({"malformed", std::string(1, '\0') + request(0x02, parcelOf({{'i', "3"}})) +
                                         request(0x01, parcelOf({{'s', "0"}})) + request(0x00, Parcel())});

    // A link as a bridge reads it (the first byte: how the rest is cut into reads): a hello, a
    // call with a deadline of its own and one without, a release.
    std::vector<Seed> links;
    {
        auto linkFrame = [](LinkFrame frame) {
            std::string bytes;
            appendLinkFrame(frame, &bytes);
            return bytes;
        };
        LinkFrame hello;
        hello.kind = LinkKind::Hello;
        hello.version = LINK_VERSION;
        hello.timeoutMs = 5000;
        LinkFrame call;
        call.kind = LinkKind::Call;
        call.callId = 1;
        call.code = INTERFACE_QUERY_CODE;
        LinkFrame lookup = call;
        lookup.callId = 2;
        lookup.code = REGISTRY_LOOKUP;
        lookup.timeoutMs = 300;
        lookup.data = parcelOf({{'s', "demo.echo"}}).data();
        LinkFrame reply;
        reply.kind = LinkKind::Reply;
        reply.callId = 2;
        reply.status = DEAD_OBJECT;
        reply.objects = {7, 8};
        LinkFrame release;
        release.kind = LinkKind::Release;
        release.object = 7;
        links.push_back({"session", std::string(1, '\x07') + linkFrame(hello) + linkFrame(call) + linkFrame(lookup) +
                                        linkFrame(release)});
        links.push_back({"reply-whole", std::string(1, '\x3f') + linkFrame(reply)});
        links.push_back({"length-past-the-bound", std::string(1, '\0') + std::string("\xff\xff\xff\x7f\x02", 5)});
    }

    good &= writeSeeds(root / "fuzz_link", links);
    good &= writeSeeds(root / "fuzz_registry", sessions);
    good &= writeSeeds(root / "fuzz_frame", frames);
    good &= writeSeeds(root / "fuzz_parcel", parcels);
    if (!good) {
        std::fprintf(stderr, "%s: could not make or write every seed under %s\n", argv[0], argv[1]);
        return 1;
    }
    std::printf("%zu frame, %zu parcel and %zu registry seeds in %s\n", frames.size(), parcels.size(), sessions.size(),
                argv[1]);
    return 0;
}
