"""A call's own deadline (transact's timeout=): what it costs the caller and its peer, and that it
holds for an object of this process as for one elsewhere."""

import os
import threading
import time

import pytest

import dravik
from dravik import Parcel, StatusError


def descriptors(pid="self"):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_calls_with_distinct_timeouts_leave_descriptors_and_connections_flat(registry, spawn_servicehost):
    host = spawn_servicehost("echo", "cpp.echo", "demo.IEcho")
    echo = registry.manager.lookup("cpp.echo")
    # The channel is made and the host has served once, with a deadline and without.
    assert list(echo.transact(1, Parcel(1))) == [1, 0, 1]
    assert list(echo.transact(1, Parcel(2), timeout=5.0)) == [1, 0, 2]
    ours, theirs = descriptors(), descriptors(host.pid)
    for index in range(300):
        assert list(echo.transact(1, Parcel(index), timeout=1 + index / 1000)) == [1, 0, index]
    assert (descriptors(), descriptors(host.pid)) == (ours, theirs)


class Held(dravik.LocalObject):
    """Answers once the test lets it go (or after 30 s), and says when it has."""
    descriptor = "test.IHeld"

    def __init__(self):
        super().__init__()
        self.go = threading.Event()
        self.done = threading.Event()

    def on_transact(self, code, data, reply, flags):
        self.go.wait(30)
        reply.write(code)
        self.done.set()


@pytest.mark.parametrize("reached", ["itself", "through the registry"])
def test_a_timeout_to_an_object_of_this_process_is_honoured_and_its_handler_runs_on(registry, service_host,
                                                                                     reached):
    held = Held()
    target = held
    if reached == "through the registry":
        service_host.publish("py.held", held)
        target = registry.manager.lookup("py.held")
        assert target.is_local
    started = time.monotonic()
    with pytest.raises(StatusError) as raised:
        target.transact(3, timeout=0.5)
    elapsed = time.monotonic() - started
    assert raised.value.status == dravik.TIMED_OUT
    assert list(raised.value.reply) == []
    # Not before its deadline, and within five times it.
    assert 0.5 <= elapsed < 2.5, elapsed
    assert not held.done.is_set()
    held.go.set()
    assert held.done.wait(30)
    # Without a timeout the object answers on the caller's thread, as before.
    assert list(target.transact(4)) == [4]
    assert list(target.transact(5, timeout=5.0)) == [5]


def test_a_remote_call_keeps_its_own_timeout_whatever_the_process_default(registry, spawn_servicehost,
                                                                          monkeypatch):
    spawn_servicehost("slow", "cpp.slow", "demo.ISlow", "600", "echo", "cpp.echo", "demo.IEcho")
    # The process's own deadline (IPC_TIMEOUT_MS) is read when its platform starts.
    dravik.shutdown()
    monkeypatch.setenv("IPC_TIMEOUT_MS", "200")
    manager = dravik.ServiceManager.at(registry.socket)
    slow, echo = manager.lookup("cpp.slow"), manager.lookup("cpp.echo")
    # Longer than the process's: waited for.
    assert list(slow.transact(1, timeout=10.0)) == [1, 0]
    # Shorter than the service takes: given up...
    with pytest.raises(StatusError) as raised:
        slow.transact(1, timeout=0.1)
    assert raised.value.status == dravik.TIMED_OUT
    # ...which says nothing of the host under the process's deadline: its other service answers.
    assert list(echo.transact(2)) == [2, 0]
    # A call that names no deadline has the process's.
    with pytest.raises(StatusError) as raised:
        slow.transact(1)
    assert raised.value.status == dravik.TIMED_OUT



def test_a_forked_child_calls_over_its_own_connection_and_the_parent_calls_on(registry, spawn_servicehost):
    spawn_servicehost("slow", "cpp.slow", "demo.ISlow", "600", "echo", "cpp.echo", "demo.IEcho")
    slow, echo = registry.manager.lookup("cpp.slow"), registry.manager.lookup("cpp.echo")
    assert list(echo.transact(1, Parcel(1), timeout=5.0)) == [1, 0, 1]
    # The parent reads the channel for its slow call while the child calls: a child that wrote
    # on the channel it inherited would have its reply read by the parent.
    pending = {}
    reader = threading.Thread(target=lambda: pending.update(reply=list(slow.transact(1, timeout=5.0))))
    reader.start()
    time.sleep(0.1)
    child = os.fork()
    if child == 0:
        # Nothing of the test's may run here: the child says how its call went by its status.
        try:
            os._exit(0 if list(echo.transact(1, Parcel(2), timeout=5.0)) == [1, 0, 2] else 1)
        except BaseException:
            os._exit(2)
    _, status = os.waitpid(child, 0)
    reader.join(10)
    assert os.waitstatus_to_exitcode(status) == 0
    assert pending.get("reply") == [1, 0]
    assert list(echo.transact(1, Parcel(3), timeout=5.0)) == [1, 0, 3]
    assert list(echo.transact(1, Parcel(4))) == [1, 0, 4]
