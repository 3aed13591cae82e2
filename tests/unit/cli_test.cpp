// The front end: options, dispatch, the usage text, check, and the missing service manager.
#include "tests/unit/ToolHarness.h"

namespace dravik::test {
namespace {

const std::string kUsage = USAGE;
const std::string kListing =
    "Found 2 services:\n"
    "0\tfoo: [org.example.IFoo]\n"
    "1\tcaf?: [org.example.ICafe]\n";

sp<platform::ServiceRegistry> twoServices() {
    return registryOf({{"foo", make<EchoObject>("org.example.IFoo")},
                       {"caf\xC3\xA9", make<EchoObject>("org.example.ICafe")}});
}

TEST(CommandLine, Table) {
    const std::vector<Row> rows = {
        {{}, kUsage, "", 0},
        {{"-h"}, kUsage, "", 0},
        {{"-?"}, kUsage, "", 0},
        {{"-x"}, kUsage, "dravik: invalid option -- 'x'\n", 0},
        {{"-hx"}, kUsage, "dravik: invalid option -- 'x'\n", 0},
        {{"-h", "list"}, kUsage, "", 0},
        {{"-?", "check", "foo"}, kUsage, "", 0},
        {{"-x", "list"}, kUsage, "dravik: invalid option -- 'x'\n", 0},
        {{"--"}, kUsage, "", 0},
        {{"--", "list"}, kListing, "", 0},
        {{"frob"}, kUsage, "dravik: Unknown command frob\n", 10},
        {{"LIST"}, kUsage, "dravik: Unknown command LIST\n", 10},
        {{"checks", "foo"}, kUsage, "dravik: Unknown command checks\n", 10},
        {{""}, kUsage, "dravik: Unknown command \n", 10},
        {{"-"}, kUsage, "dravik: Unknown command -\n", 10},
        {{"list"}, kListing, "", 0},
        {{"list", "-h"}, kListing, "", 0},
        {{"check"}, kUsage, "dravik: No service specified for check\n", 10},
        {{"check", "foo"}, "Service foo: found\n", "", 0},
        {{"check", "nosuch"}, "Service nosuch: not found\n", "", 0},
        {{"check", "foo", "bar"}, "Service foo: found\n", "", 0},
        {{"check", "nosuch", "foo"}, "Service nosuch: not found\n", "", 0},
        {{"check", "-h"}, "Service -h: not found\n", "", 0},
        {{"check", "caf\xC3\xA9"}, "Service caf\xC3\xA9: found\n", "", 0},
        // Invalid UTF-8 looks up U+FFFD, which is not registered, and is echoed as typed.
        {{"check", "caf\xE9"}, "Service caf\xE9: not found\n", "", 0},
        {{"check", ""}, "Service : not found\n", "", 0},
    };
    // One process, one row after another: getopt's state must not leak from one run into the
    // next (a rejected option, a cluster, an end-of-options marker).
    const sp<platform::ServiceRegistry> registry = twoServices();
    for (const Row& row : rows) {
        SCOPED_TRACE(describe(row.args));
        expectRow(registry, row);
    }
}

TEST(CommandLine, WithoutServiceManagerOnlyTheDiagnostic) {
    const std::string message = "dravik: Unable to get default service manager!\n";
    const std::vector<std::vector<std::string>> lines = {
        {}, {"-h"}, {"-x"}, {"frob"}, {"list"}, {"check", "foo"}, {"call", "foo", "1"}};
    for (const auto& args : lines) {
        SCOPED_TRACE(describe(args));
        expectRow(nullptr, Row{args, "", message, 20});
    }
}

TEST(CommandLine, EmptyArgumentVectorShowsUsage) {
    // A program can be started with no argv[0] at all; there is nothing to scan then.
    for (int round = 0; round < 2; ++round) {
        const RunResult result = runToolWithArgv(twoServices(), {});
        EXPECT_EQ(result.out, kUsage);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.status, 0);
    }
}

TEST(CommandLine, CheckLooksUpTheNameAndSendsNothing) {
    const sp<EchoObject> foo = make<EchoObject>("org.example.IFoo");
    const sp<RecordingBinder> recorder = make<RecordingBinder>(foo);
    const RunResult result = runTool(registryOf({{"foo", recorder}}), {"check", "foo"});
    EXPECT_EQ(result.out, "Service foo: found\n");
    EXPECT_TRUE(recorder->seen.empty());
}

TEST(CommandLine, UsageIsOneWrite) {
    const RunResult result = runTool(twoServices(), {});
    EXPECT_EQ(result.outWrites, std::vector<std::string>{kUsage});
}

TEST(CommandLine, StandardOutputIsFlushedBeforeTheRun) {
    // What the host left in stdio's buffer must reach the descriptor before the tool's own
    // unbuffered writes can overtake it, also on the path that ends with status 20.
    for (const bool reachable : {false, true}) {
        SCOPED_TRACE(reachable ? "registry" : "no registry");
        platform::installDefaultServiceManager(reachable ? sp<platform::ServiceManager>(twoServices())
                                                         : nullptr);
        RecordingOutput out;
        RecordingOutput err;
        std::string name = "dravik";
        char* argv[] = {name.data(), nullptr};
        {
            FdCapture fd1(STDOUT_FILENO);
            FdCapture fd2(STDERR_FILENO);
            platform::redirectStandardStreams(&out, &err);
            std::fputs("pending", stdout);
            EXPECT_EQ(fd1.peek(), "");  // still in the buffer, so the check below means something
            const int status = runDravik(1, argv);
            EXPECT_EQ(fd1.peek(), "pending");
            platform::redirectStandardStreams(nullptr, nullptr);
            EXPECT_EQ(status, reachable ? 0 : 20);
        }
        platform::clearDefaultServiceManager();
    }
}

}  // namespace
}  // namespace dravik::test
