// `check` against a real registry daemon, and what the tool does when there is no registry.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using E2eCheck = Session;

TEST_F(E2eCheck, AnswersFromTheRegistryDaemon) {
    ASSERT_TRUE(startRegistry());
    // Names a shell would split or a parser might take for a kind: each is one word here.
    ASSERT_TRUE(startHost({"echo", "svc", "I", "echo", "caf\xc3\xa9 \xe2\x98\x95", "J", "mute", "a b:c", "K",
                           "blank", "echo"}));
    const std::vector<Expected> rows = {
        {{"check", "svc"}, "Service svc: found\n", "", 0},
        {{"check", "nosuch"}, "Service nosuch: not found\n", "", 0},
        {{"check", "caf\xc3\xa9 \xe2\x98\x95"}, "Service caf\xc3\xa9 \xe2\x98\x95: found\n", "", 0},
        {{"check", "cafe \xe2\x98\x95"}, "Service cafe \xe2\x98\x95: not found\n", "", 0},
        // Invalid UTF-8 is looked up as U+FFFD but echoed as the bytes that were typed.
        {{"check", "caf\xe9"}, "Service caf\xe9: not found\n", "", 0},
        {{"check", "a b:c"}, "Service a b:c: found\n", "", 0},
        {{"check", "echo"}, "Service echo: found\n", "", 0},
        {{"check", "SVC"}, "Service SVC: not found\n", "", 0},
        {{"check", ""}, "Service : not found\n", "", 0},
        {{"check", "svc", "nosuch", "-h"}, "Service svc: found\n", "", 0},
        {{"check", "nosuch", "svc"}, "Service nosuch: not found\n", "", 0},
        {{"check"}, USAGE, "dravik: No service specified for check\n", 10},
    };
    for (const Expected& row : rows) expectRun(row);
}

// Every command line ends the same way when the registry cannot be reached.
const std::vector<std::vector<std::string>> kAnyCommandLine = {
    {"check", "svc"}, {"list"}, {"call", "svc", "1", "i32", "2"}, {"-h"}, {}, {"frob"},
};

void expectNoRegistry(const Session& session, const std::string& address) {
    for (const auto& args : kAnyCommandLine) {
        expectOutcome(session.dravikAt(&address, args), Expected{args, "", NO_REGISTRY, 20});
    }
}

TEST_F(E2eCheck, NoRegistryAtAMissingPath) {
    expectNoRegistry(*this, folder() + "/nothing-here.sock");
}

TEST_F(E2eCheck, NoRegistryAtAFileThatIsNoSocket) {
    const std::string path = folder() + "/plain-file";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    expectNoRegistry(*this, path);
    expectNoRegistry(*this, folder());
}

TEST_F(E2eCheck, NoRegistryBehindAStaleSocket) {
    // A socket file whose listener has gone: connecting is refused.
    const std::string path = folder() + "/stale.sock";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ::close(fd);
    expectNoRegistry(*this, path);
}

TEST_F(E2eCheck, NoRegistryAfterTheDaemonStoppedAndItsHostsNoticeIt) {
    ASSERT_TRUE(startRegistry());
    size_t host = 0;
    ASSERT_TRUE(startHost({"echo", "svc", "I"}, &host));
    expectRun({{"check", "svc"}, "Service svc: found\n", "", 0});
    const int status = stopRegistry();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    expectNoRegistry(*this, registrySocket());
    // Its names went with the registry: the host says so and ends, for a supervisor to restart.
    int hostStatus = 0;
    ASSERT_TRUE(waitHostEnd(host, &hostStatus));
    EXPECT_TRUE(WIFEXITED(hostStatus) && WEXITSTATUS(hostStatus) == 1) << "wait status " << hostStatus;
    EXPECT_EQ(hostLogAfterStart(host), "servicehost: lost the registry at \"" + registrySocket() + "\": its names are gone with it\n");
}

}  // namespace
}  // namespace e2e
