// Runs the whole tool inside the test process against an in-process registry, capturing every
// byte it writes, and the small service objects the tool's tests call.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli/Run.h"
#include "platform/base/String16.h"
#include "platform/base/TextOutput.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/ipc/ServiceRegistry.h"
#include "tests/common/UsageText.h"

namespace dravik::test {

using platform::make;
using platform::Parcel;
using platform::sp;
using platform::status_t;
using platform::String16;

// Keeps every write apart, and what each flush would send, so that a test can see how output
// was cut into writes and where the tool asked for it to be out. It can be told to fail from
// a given flush on, as a descriptor that cannot be written does.
class RecordingOutput final : public platform::TextOutput {
public:
    void writeText(const char* bytes, size_t length) override {
        if (mError != 0) return;
        mWrites.emplace_back(bytes, length);
        mText.append(bytes, length);
    }
    void flush() override {
        if (mError != 0 || mFlushed == mText.size()) return;
        if (mFlushes.size() == mFailAtFlush) {
            mError = mFailure;
            mText.resize(mFlushed);
            return;
        }
        mFlushes.push_back(mText.substr(mFlushed));
        mFlushed = mText.size();
    }
    int error() const noexcept override { return mError; }
    // The flush of this index (from 0) and every write after it fail with `error`.
    void failAtFlush(size_t index, int error) {
        mFailAtFlush = index;
        mFailure = error;
    }
    // What went through the stream, and the part of it that has been flushed.
    const std::string& text() const noexcept { return mText; }
    std::string flushedText() const { return mText.substr(0, mFlushed); }
    const std::vector<std::string>& writes() const noexcept { return mWrites; }
    const std::vector<std::string>& flushes() const noexcept { return mFlushes; }

private:
    std::string mText;
    std::vector<std::string> mWrites;
    std::vector<std::string> mFlushes;
    size_t mFlushed = 0;
    size_t mFailAtFlush = SIZE_MAX;
    int mFailure = 0;
    int mError = 0;
};

// What aout holds while a run is going on; for objects that look at it mid-run.
inline const RecordingOutput* liveStandardOutput = nullptr;

// Points a file descriptor at a temporary file until finish(), which gives back what it got.
// Output that bypasses aout/aerr (getopt's own diagnostic, or a stray printf) lands here.
class FdCapture {
public:
    explicit FdCapture(int fd) : mFd(fd) {
        std::fflush(nullptr);
        mFile = std::tmpfile();
        mSaved = ::dup(fd);
        if (mFile == nullptr || mSaved < 0 || ::dup2(::fileno(mFile), fd) < 0) {
            ADD_FAILURE() << "cannot capture fd " << fd;
        }
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    ~FdCapture() { finish(); }

    // What has reached the descriptor so far, without flushing anything.
    std::string peek() const {
        std::string text;
        if (mFile == nullptr) return text;
        char buffer[4096];
        ssize_t got;
        while ((got = ::pread(::fileno(mFile), buffer, sizeof buffer, static_cast<off_t>(text.size()))) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        return text;
    }

    std::string finish() {
        std::string text;
        if (mSaved < 0) return text;
        std::fflush(nullptr);
        ::dup2(mSaved, mFd);
        ::close(mSaved);
        mSaved = -1;
        if (mFile != nullptr) {
            std::rewind(mFile);
            char buffer[4096];
            size_t got;
            while ((got = std::fread(buffer, 1, sizeof buffer, mFile)) > 0) text.append(buffer, got);
            std::fclose(mFile);
            mFile = nullptr;
        }
        return text;
    }

private:
    int mFd;
    int mSaved = -1;
    std::FILE* mFile = nullptr;
};

struct RunResult {
    std::string out;
    std::string err;
    int status = -1;
    std::vector<std::string> outWrites;
    // What each flush of standard output sent: the writes a gathering descriptor gets.
    std::vector<std::string> outFlushes;
};

// A standard output that fails at the flush of this index (from 0) with this errno.
struct OutputFailure {
    size_t atFlush;
    int error;
};

// Runs the entry with exactly this argument vector (argv[0] included) against `registry`
// (null stands for an unreachable one), and restores the streams, descriptors and the
// default registry afterwards. Standard output and error are what reached the descriptors
// followed by what went through aout and aerr.
inline RunResult runToolWithArgv(sp<platform::ServiceManager> registry,
                                 const std::vector<std::string>& words,
                                 const OutputFailure* outputFailure = nullptr) {
    std::vector<std::string> storage = words;
    std::vector<char*> argv;
    for (std::string& word : storage) argv.push_back(word.data());
    argv.push_back(nullptr);

    RunResult result;
    RecordingOutput out;
    RecordingOutput err;
    if (outputFailure) out.failAtFlush(outputFailure->atFlush, outputFailure->error);
    platform::installDefaultServiceManager(std::move(registry));
    {
        FdCapture fd1(STDOUT_FILENO);
        FdCapture fd2(STDERR_FILENO);
        platform::redirectStandardStreams(&out, &err);
        liveStandardOutput = &out;
        result.status = runDravik(static_cast<int>(storage.size()), argv.data());
        liveStandardOutput = nullptr;
        platform::redirectStandardStreams(nullptr, nullptr);
        result.err = fd2.finish();
        result.out = fd1.finish();
    }
    platform::clearDefaultServiceManager();

    result.out += out.text();
    result.err += err.text();
    result.outWrites = out.writes();
    result.outFlushes = out.flushes();
    for (size_t i = 0; i < storage.size(); ++i) {
        EXPECT_EQ(argv[i], storage[i].data()) << "argv[" << i << "] was replaced";
        EXPECT_EQ(storage[i], words[i]) << "argv[" << i << "] was written to";
    }
    return result;
}

// The usual command line: the program name, then `args`.
inline RunResult runTool(sp<platform::ServiceManager> registry, const std::vector<std::string>& args,
                         const OutputFailure* outputFailure = nullptr) {
    std::vector<std::string> words{"dravik"};
    words.insert(words.end(), args.begin(), args.end());
    return runToolWithArgv(std::move(registry), words, outputFailure);
}

// Every value of a parcel from its start, one word each: `i32 7`, `s16 "hi"`, `token "N"`,
// `null`, `binder`; strings as UTF-8 between quotes, unescaped. Reads a copy, so the
// parcel's own position does not move.
inline std::vector<std::string> valuesOf(const Parcel& parcel) {
    Parcel reader = parcel;
    reader.setDataPosition(0);
    std::vector<std::string> values;
    platform::ValueType type;
    while (reader.nextType(&type) == platform::OK) {
        status_t status = platform::BAD_TYPE;
        switch (type) {
            case platform::ValueType::Int32: {
                int32_t value = 0;
                status = reader.readInt32(&value);
                values.push_back("i32 " + std::to_string(value));
                break;
            }
            case platform::ValueType::String16: {
                String16 value;
                status = reader.readString16(&value);
                values.push_back("s16 \"" + value.toUtf8() + "\"");
                break;
            }
            case platform::ValueType::InterfaceToken: {
                String16 value;
                status = reader.readInterfaceToken(&value);
                values.push_back("token \"" + value.toUtf8() + "\"");
                break;
            }
            case platform::ValueType::NullBinder:
            case platform::ValueType::Binder: {
                sp<platform::IBinder> object;
                status = reader.readStrongBinder(&object);
                values.push_back(object ? "binder" : "null");
                break;
            }
        }
        if (status != platform::OK) {
            ADD_FAILURE() << "unreadable value in " << parcel.toString();
            break;
        }
    }
    return values;
}

struct Transaction {
    uint32_t code = 0;
    uint32_t flags = 0;
    std::vector<std::string> values;
    Parcel request;
};

// Records every request its handler gets and answers with the values it received. The
// interface query is answered by the framework from the descriptor and never shows here.
class EchoObject : public platform::LocalObject {
public:
    explicit EchoObject(const char* descriptor) : LocalObject(String16(descriptor)) {}
    std::vector<Transaction> received;

protected:
    status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                        const platform::CallerIdentity&) override {
        received.push_back(Transaction{code, flags, valuesOf(data), data});
        *reply = data;
        return platform::OK;
    }
};

// Registered, but refuses the interface query, with a string in the reply all the same.
class MuteObject final : public EchoObject {
public:
    MuteObject() : EchoObject("org.example.IMute") {}

protected:
    status_t onInterfaceQuery(Parcel* reply) override {
        reply->writeString16(String16("org.example.IMute"));
        return platform::PERMISSION_DENIED;
    }
};

// Answers the interface query with an empty name.
class BlankObject final : public EchoObject {
public:
    BlankObject() : EchoObject("") {}
};

// Answers every transaction with a string and an error status.
class FailingObject final : public platform::LocalObject {
public:
    static constexpr status_t STATUS = platform::BAD_VALUE;
    // A service's own failure codes may be positive as well as negative.
    explicit FailingObject(status_t status = STATUS) : LocalObject(String16("org.example.IFail")), mStatus(status) {}

protected:
    status_t onTransact(uint32_t, Parcel&, Parcel* reply, uint32_t, const platform::CallerIdentity&) override {
        reply->writeString16(String16("refused"));
        return mStatus;
    }

private:
    const status_t mStatus;
};

// Stands in front of another object and records every transaction that passes, the
// interface query included, which a LocalObject gives its handler no sight of.
class RecordingBinder final : public platform::IBinder {
public:
    explicit RecordingBinder(sp<platform::IBinder> target) : mTarget(std::move(target)) {}
    std::vector<Transaction> seen;

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        seen.push_back(Transaction{code, flags, valuesOf(data), data});
        return mTarget->sendTransaction(code, data, reply, flags);
    }

private:
    sp<platform::IBinder> mTarget;
};

// A registry that says exactly what it is told: listed names need not resolve, which is how a
// service that went away between the listing and the lookup looks; and it can stop answering,
// as a registry that died or was stopped does.
class FixedServiceManager final : public platform::ServiceManager {
public:
    std::vector<std::pair<std::string, sp<platform::IBinder>>> entries;  // null: listed, not found
    status_t listFailure = platform::OK;
    // Lookups answer this many times, then fail with `lookupFailure`; negative: always answer.
    int lookupsAnswered = -1;
    status_t lookupFailure = platform::DEAD_OBJECT;

    using platform::ServiceManager::listServiceNames;
    using platform::ServiceManager::lookupService;

    // Every lookup asked of it.
    int lookups = 0;

    status_t lookupService(const String16& name, sp<platform::IBinder>* found) override {
        *found = nullptr;
        ++lookups;
        if (lookupsAnswered == 0) return lookupFailure;
        if (lookupsAnswered > 0) --lookupsAnswered;
        for (const auto& [entryName, service] : entries) {
            if (String16(entryName.c_str()) == name) {
                *found = service;
                return service ? platform::OK : platform::NAME_NOT_FOUND;
            }
        }
        return platform::NAME_NOT_FOUND;
    }
    status_t listServiceNames(platform::Vector<String16>* names) override {
        if (listFailure != platform::OK) return listFailure;
        platform::Vector<String16> all;
        for (const auto& entry : entries) all.add(String16(entry.first.c_str()));
        *names = std::move(all);
        return platform::OK;
    }
    status_t addService(const String16&, const sp<platform::IBinder>&) override {
        return platform::PERMISSION_DENIED;
    }
    status_t unregisterService(const String16&) override { return platform::PERMISSION_DENIED; }
};

inline sp<platform::ServiceRegistry> registryOf(
    std::initializer_list<std::pair<const char*, sp<platform::IBinder>>> services) {
    sp<platform::ServiceRegistry> registry = platform::make<platform::ServiceRegistry>();
    for (const auto& [name, service] : services) {
        EXPECT_EQ(registry->addService(String16(name), service), platform::OK) << name;
    }
    return registry;
}

// One row of a command-line table.
struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

// Runs a row twice, since a second run in the same process must not differ from the first.
inline void expectRow(const sp<platform::ServiceManager>& registry, const Row& row) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("run " + std::to_string(round + 1));
        const RunResult result = runTool(registry, row.args);
        EXPECT_EQ(result.out, row.out);
        EXPECT_EQ(result.err, row.err);
        EXPECT_EQ(result.status, row.status);
    }
}

inline std::string describe(const std::vector<std::string>& args) {
    std::string text = "dravik";
    for (const std::string& arg : args) text += " '" + arg + "'";
    return text;
}

}  // namespace dravik::test
