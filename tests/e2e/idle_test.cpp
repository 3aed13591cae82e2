// A registry daemon and a service host at rest: no thread of theirs is woken while nothing
// happens, and the threads a burst of clients made them start are given back once it is over.
// Wake-ups are counted as the kernel counts them: the context switches of every thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <map>
#include <string>
#include <sys/types.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/base/String16.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/IpcProcess.h"
#include "tests/e2e/Harness.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Idle = Session;

// Context switches of each thread `pid` has now, voluntary and not, by thread id: a thread that
// sleeps throughout adds none.
std::map<std::string, long> switchesByThread(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::map<std::string, long> counts;
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return counts;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        std::string line;
        long total = 0;
        while (std::getline(status, line)) {
            for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
                if (line.rfind(key, 0) == 0) total += std::stol(line.substr(std::string(key).size()));
            }
        }
        counts[entry->d_name] = total;
    }
    ::closedir(folder);
    return counts;
}

// Wake-ups between two looks: what each thread there at both added, all a new thread did, and
// one for each thread that ended (it was woken to end).
long wakeUps(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    long total = 0;
    for (const auto& [thread, count] : after) {
        auto was = before.find(thread);
        total += was == before.end() ? std::max(count, 1L) : count - was->second;
    }
    for (const auto& [thread, count] : before) total += after.count(thread) == 0;
    return total;
}

long threads(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    long count = 0;
    DIR* folder = ::opendir(tasks.c_str());
    if (!folder) return -1;
    while (const dirent* entry = ::readdir(folder)) count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count;
}

// The epoll instances among `pid`'s descriptors.
long epollInstances(pid_t pid) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    long count = 0;
    DIR* folder = ::opendir(fds.c_str());
    if (!folder) return -1;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.') continue;
        char target[64] = {};
        const ssize_t length = ::readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        count += length > 0 && std::string(target, static_cast<size_t>(length)) == "anon_inode:[eventpoll]";
    }
    ::closedir(folder);
    return count;
}

// Waits, up to `bound`, until none of `pids` is woken for two seconds, longer than a thread
// the load no longer needs waits before it goes: what their start or the last client left them
// to do is done. Past the bound, whatever wakes them is measured.
void settle(const std::vector<pid_t>& pids, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<std::map<std::string, long>> last;
    for (pid_t pid : pids) last.push_back(switchesByThread(pid));
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2000ms);
        bool quiet = true;
        for (size_t i = 0; i < pids.size(); ++i) {
            std::map<std::string, long> now = switchesByThread(pids[i]);
            quiet = quiet && wakeUps(last[i], now) == 0;
            last[i] = std::move(now);
        }
        if (quiet) return;
    }
}

// Waits up to `bound` for `pid` to have at most `count` of what `look` counts; the count then.
long atMostWithin(long (*look)(pid_t), pid_t pid, long count, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    long now = look(pid);
    while (now > count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        now = look(pid);
    }
    return now;
}

// Nothing is pending in either: no summary held, no peer that could stall before its limit (30
// s) is near, no thread beyond the load (those a tool's call started are gone before the look
// begins). So no timer is armed, and nothing at all wakes them: the count allowed is 0.
TEST_F(Idle, AnIdleRegistryAndHostAreNeverWoken) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's own thread in each process wakes about ten times a second";
#endif
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "demo.I"}));
    EXPECT_EQ(dravik({"call", "svc", "1"}).waitStatus, 0);
    const pid_t registry = registryPid();
    const pid_t host = hostPid(0);
    settle({registry, host}, 10000ms);
    const auto registryBefore = switchesByThread(registry);
    const auto hostBefore = switchesByThread(host);
    std::this_thread::sleep_for(3000ms);
    EXPECT_EQ(wakeUps(registryBefore, switchesByThread(registry)), 0)
        << "wake-ups of registryd's " << threads(registry) << " threads in 3 s at rest";
    EXPECT_EQ(wakeUps(hostBefore, switchesByThread(host)), 0)
        << "wake-ups of servicehost's " << threads(host) << " threads in 3 s at rest";
}

// A registry thread is started for a peer accepted while no thread waits, and a host's
// handlers grow while its calls wait: thirty-two clients that look names up at once for a
// second, then sixty-four tools, eight of them at once on a slow service, leave both with more
// threads than at rest, and the registry with more epoll instances (one for each shard its
// peers filled); a second after the last has gone, those are given back (the bound is five
// times what that takes on an idle machine, the reader's two seconds).
TEST_F(Idle, ThreadsAndEpollInstancesABurstMadeAreGivenBackOnceItIsOver) {
    constexpr int kLookers = 32;
    constexpr int kClients = 64;
    constexpr int kSlowAtOnce = 8;
    ASSERT_TRUE(startRegistry());
    ASSERT_TRUE(startHost({"echo", "svc", "demo.I", "slow", "slow", "demo.S", "300"}));
    const pid_t registry = registryPid();
    const pid_t host = hostPid(0);
    settle({registry, host}, 10000ms);
    const long registryAtRest = threads(registry);
    const long hostAtRest = threads(host);
    const long registryEpollsAtRest = epollInstances(registry);

    std::atomic<bool> stop{false};
    std::atomic<long> lookups{0};
    std::vector<std::thread> lookers;
    for (int i = 0; i < kLookers; ++i) {
        lookers.emplace_back([&, socket = registrySocket()] {
            const platform::sp<platform::IpcProcess> process = platform::IpcProcess::create(platform::IpcSettings{});
            if (const platform::sp<platform::ServiceManager> names = process->serviceManagerAt(socket)) {
                while (!stop.load()) lookups += names->lookupService(platform::String16("svc")) != nullptr;
            }
            process->shutdown();
        });
    }
    long registryBusy = 0;
    long registryEpollsBusy = 0;
    for (auto until = std::chrono::steady_clock::now() + 1000ms; std::chrono::steady_clock::now() < until;) {
        registryBusy = std::max(registryBusy, threads(registry));
        registryEpollsBusy = std::max(registryEpollsBusy, epollInstances(registry));
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    for (std::thread& looker : lookers) looker.join();
    EXPECT_GT(lookups.load(), 0);

    std::vector<Child> running;
    for (int i = 0; i < kClients; ++i) {
        running.push_back(startDravik(i < kSlowAtOnce ? std::vector<std::string>{"call", "slow", "1"}
                                                      : std::vector<std::string>{"call", "svc", "1"}));
    }
    std::this_thread::sleep_for(150ms);
    const long hostBusy = threads(host);
    for (Child& child : running) {
        EXPECT_EQ(child.finish(std::chrono::steady_clock::now() + RUN_BOUND).waitStatus, 0);
    }
    EXPECT_GT(registryBusy, registryAtRest) << "the burst started no registry thread: it shows nothing";
    EXPECT_GT(hostBusy, hostAtRest) << "the burst started no handler thread: it shows nothing";
    EXPECT_GT(registryEpollsBusy, registryEpollsAtRest) << "the burst made no epoll instance: it shows nothing";

    EXPECT_LE(atMostWithin(threads, registry, registryAtRest, 10000ms), registryAtRest)
        << "registryd kept threads after the burst (" << registryBusy << " during it)";
    EXPECT_LE(atMostWithin(threads, host, hostAtRest, 10000ms), hostAtRest)
        << "servicehost kept threads after the burst (" << hostBusy << " during it)";
    EXPECT_LE(atMostWithin(epollInstances, registry, registryEpollsAtRest, 10000ms), registryEpollsAtRest)
        << "registryd kept epoll instances after the burst (" << registryEpollsBusy << " during it)";
}

}  // namespace
}  // namespace e2e
