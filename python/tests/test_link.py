"""A registry reached through dravik-bridge over a link the test runs (exec:): the module's
calls, interface queries and failures go through the bridge as they go to the registry itself,
with no new API."""

import gc
import os
import signal
import stat
import time

import pytest

import dravik
from dravik import Parcel, StatusError


@pytest.fixture
def linked(registry, tmp_path):
    script = tmp_path / "bridge.sh"
    script.write_text(f"#!/bin/sh\necho $$ > '{tmp_path / 'bridge.pid'}'\n"
                      f"REGISTRY_SOCKET='{registry.socket}' exec '{os.environ['DRAVIK_BRIDGE']}'\n")
    script.chmod(stat.S_IRWXU)
    return "exec:" + str(script)


def test_a_service_answers_through_the_link_as_it_does_directly(registry, spawn_servicehost, linked):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho", "mute", "cpp.mute", "demo.IMute")
    through = dravik.ServiceManager.at(linked)
    echo = through.lookup("cpp.echo")
    assert echo.interface() == registry.manager.lookup("cpp.echo").interface() == "demo.ICppEcho"
    assert list(echo.transact(9, Parcel(7, "hi", None))) == [9, 0, 7, "hi", None]
    assert list(echo.transact(9, Parcel(1), timeout=5.0)) == [9, 0, 1]
    # A service that answers no interface query fails it the same way both ways.
    failures = []
    for manager in (through, registry.manager):
        with pytest.raises(StatusError) as raised:
            manager.lookup("cpp.mute").interface()
        failures.append(raised.value.status)
    assert failures == [dravik.UNKNOWN_TRANSACTION] * 2
    assert sorted(through.list()) == sorted(registry.manager.list())


def test_a_link_not_set_up_is_a_registry_not_had(tmp_path):
    with pytest.raises(StatusError) as raised:
        dravik.ServiceManager.at("exec:" + str(tmp_path / "no-such-bridge"))
    assert raised.value.status == dravik.DEAD_OBJECT


def test_the_device_fixture_is_reached_only_through_its_bridge(device):
    device.spawn([os.environ["DRAVIK_SERVICEHOST"], "--socket", device.socket, "echo", "dev.echo", "demo.IDevEcho"])
    assert device.address.startswith("exec:")
    echo = device.manager.lookup("dev.echo")
    assert echo.interface() == "demo.IDevEcho"
    assert list(echo.transact(3, Parcel("x"))) == [3, 0, "x"]
    listed = device.dravik("list")
    assert (listed.stdout, listed.stderr, listed.returncode) == (
        "Found 1 services:\n0\tdev.echo: [demo.IDevEcho]\n", "", 0)
    # The service's endpoint is in the device's namespace: from here its registry's file is
    # reached, the service itself is not.
    direct = dravik.ServiceManager.at(device.socket).lookup("dev.echo")
    with pytest.raises(StatusError):
        direct.interface()


def test_an_object_of_this_process_is_served_on_the_far_side_until_the_link_ends(registry, linked):
    from services import Echo
    through = dravik.ServiceManager.at(linked)
    host = dravik.ServiceHost(through)
    mine = Echo()
    host.publish("ws.echo", mine)
    # The far side's own tool calls it, at the bridge's endpoint, as it calls any service there.
    called = registry.dravik("call", "ws.echo", "5", "i32", "7", "s16", "hi")
    assert (called.stdout, called.stderr, called.returncode) == (
        "Result: Parcel(i32 5 (0x00000005), i32 0 (0x00000000), token \"test.IEcho\", i32 7 (0x00000007), "
        "s16 \"hi\")\n", "", 0)
    assert registry.manager.lookup("ws.echo").interface() == "test.IEcho"
    # Sent back over the link, it is this process's object again.
    assert through.lookup("ws.echo") is mine
    # The platform ended without a word to the registry (no unregistering): the link ends, and
    # the names published over it go with it.
    del through
    dravik.shutdown()
    del host
    gc.collect()
    deadline = time.monotonic() + 20
    while registry.dravik("check", "ws.echo").stdout != "Service ws.echo: not found\n":
        assert time.monotonic() < deadline, registry.dravik("list").stdout
        time.sleep(0.05)


def test_a_chain_crosses_the_link_both_ways(registry, spawn_servicehost, linked):
    from services import Bounce
    spawn_servicehost("bounce", "far.bounce", "demo.IBounce")
    through = dravik.ServiceManager.at(linked)
    reply = through.lookup("far.bounce").transact(1, Parcel(dravik.InterfaceToken("demo.IBounce"), 8, Bounce()))
    assert list(reply) == [8, 7, 6, 5, 4, 3, 2, 1, 0]


def test_a_host_over_a_link_stops_serving_when_the_link_is_lost(registry, linked, tmp_path):
    from services import Echo
    host = dravik.ServiceHost(dravik.ServiceManager.at(linked))
    host.publish("ws.echo", Echo())
    assert registry.manager.lookup("ws.echo").interface() == "test.IEcho"
    os.kill(int((tmp_path / "bridge.pid").read_text()), signal.SIGKILL)
    assert host.serve_until_stopped(timeout=30) == 0
    deadline = time.monotonic() + 20
    while registry.dravik("check", "ws.echo").stdout != "Service ws.echo: not found\n":
        assert time.monotonic() < deadline, registry.dravik("list").stdout
        time.sleep(0.05)
