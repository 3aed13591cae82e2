"""A Python host under a small descriptor limit: it raises its soft limit to the hard one once it
serves, keeps descriptors in reserve, and a peer past what it keeps for connections is told so at
once instead of waiting in a backlog nobody takes it from."""

import errno
import os
import resource
import select
import socket
import struct
import sys
import time

import pytest

TOO_MANY_PEERS = -errno.EUSERS
GOODBYE = 4
CALL = 'Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token "test.IEcho", i32 7 (0x00000007))\n'


SERVICES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "services.py")


def spawn_limited(registry, soft, hard):
    """services.py's echo as py.echo, started under the descriptor limit (soft, hard)."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    return registry.spawn([sys.executable, SERVICES, "echo", "py.echo"], preexec_fn=set_limit)


def soft_limit_of(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return int(line.split()[3])
    raise AssertionError(f"no descriptor limit for {pid}")


def endpoint_of(pid):
    """The host's listening address, as the kernel lists it ("@ipc-ep.PID....")."""
    prefix = f"@ipc-ep.{pid}."
    with open("/proc/net/unix") as table:
        for line in table:
            fields = line.split()
            if len(fields) >= 8 and fields[-1].startswith(prefix):
                return "\0" + fields[-1][1:]
    raise AssertionError(f"no endpoint of {pid} in /proc/net/unix")


def open_idle(address, count):
    """`count` connections that send nothing; (admitted, told): those turned away are told
    TOO_MANY_PEERS as soon as they are taken from the backlog, counted once no more have heard
    anything for half a second."""
    held = []
    try:
        for _ in range(count):
            peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            held.append(peer)
            # Blocking, so that a connect waits while the backlog is full, for at most 5 s.
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", 5, 0))
            peer.connect(address)
    except BaseException:
        for peer in held:
            peer.close()
        raise
    heard, deadline = None, time.monotonic() + 10
    while True:
        time.sleep(0.5)
        readable = [peer for peer in held if select.select([peer], [], [], 0)[0]]
        if len(readable) == heard or time.monotonic() > deadline:
            break
        heard = len(readable)
    told = 0
    for peer in readable:
        frame = peer.recv(9, socket.MSG_WAITALL)
        if len(frame) == 9 and struct.unpack("<IBi", frame)[1:] == (GOODBYE, TOO_MANY_PEERS):
            told += 1
    return held, len(held) - len(readable), told


@pytest.fixture
def hard_4096():
    if os.geteuid() != 0 and resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 4096:
        pytest.skip("cannot give a child a hard descriptor limit of 4096")


def test_a_host_raises_its_soft_descriptor_limit_to_the_hard_one(registry, hard_4096):
    host = spawn_limited(registry, 128, 4096)
    assert soft_limit_of(host.pid) == 4096
    # More connections than the limit it was started with allows, and root is served beside them.
    held, admitted, told = open_idle(endpoint_of(host.pid), 200)
    try:
        assert (admitted, told) == (200, 0)
        started = time.monotonic()
        called = registry.dravik("call", "py.echo", "1", "i32", "7")
        assert (called.stdout, called.stderr, called.returncode) == (CALL, "", 0)
        assert time.monotonic() - started < 2.0
    finally:
        for peer in held:
            peer.close()


def test_connections_past_a_small_limit_less_its_reserve_are_told_at_once(registry):
    host = spawn_limited(registry, 128, 128)
    assert soft_limit_of(host.pid) == 128
    held, admitted, told = open_idle(endpoint_of(host.pid), 127)
    try:
        # Half the limit is kept in reserve: at most 64 connections, and the rest told so.
        assert 0 < admitted <= 64
        assert told == 127 - admitted
    finally:
        for peer in held:
            peer.close()
    # Once they are gone, the host serves again at once.
    deadline = time.monotonic() + 10
    while True:
        started = time.monotonic()
        called = registry.dravik("call", "py.echo", "1", "i32", "7", timeout=15)
        if called.returncode == 0 or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert (called.stdout, called.stderr, called.returncode) == (CALL, "", 0)
    assert time.monotonic() - started < 2.0
