"""A registry reached through dravik-bridge over a link the test runs (exec:): the module's
calls, interface queries and failures go through the bridge as they go to the registry itself,
with no new API."""

import os
import stat

import pytest

import dravik
from dravik import Parcel, StatusError


@pytest.fixture
def linked(registry, tmp_path):
    script = tmp_path / "bridge.sh"
    script.write_text(f"#!/bin/sh\nREGISTRY_SOCKET='{registry.socket}' exec '{os.environ['DRAVIK_BRIDGE']}'\n")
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


def test_an_object_of_this_process_is_refused_before_it_is_sent(registry, linked):
    from services import Echo
    through = dravik.ServiceManager.at(linked)
    with pytest.raises(StatusError) as raised:
        through.register("ws.echo", Echo())
    assert raised.value.status == dravik.BAD_VALUE
    assert "ws.echo" not in registry.manager.list()
    # The link is as it was.
    assert through.list() == registry.manager.list()
