"""The private registry and the fixtures leave nothing behind: no process, no socket, no folder,
no descriptor, whether the test passed or failed."""

import gc
import json
import os
import signal
import sys
import textwrap

import pytest

import dravik
from services import Echo

pytest_plugins = ["pytester"]


def open_descriptors():
    return set(os.listdir("/proc/self/fd"))


def gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    return False


def test_a_private_registry_leaves_nothing_even_when_the_block_raises():
    with dravik.PrivateRegistry() as warm:  # the first use loads what stays loaded
        warm.manager.list()
    before = open_descriptors()
    handlers = (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM))
    with pytest.raises(RuntimeError, match="the test failed"):
        with dravik.PrivateRegistry() as private:
            host = dravik.ServiceHost(private.manager)
            host.publish("py.echo", Echo())
            child = private.spawn([os.environ["DRAVIK_SERVICEHOST"], "echo", "cpp.echo", "demo.IEcho"])
            assert private.dravik("list").stdout.startswith("Found 2 services:")
            assert list(private.manager.lookup("cpp.echo").transact(1)) == [1, 0]
            seen = (private.pid, child.pid, private.folder, private.socket)
            raise RuntimeError("the test failed")
    daemon, host_pid, folder, socket = seen
    # A handle keeps its channel's descriptor, as in C++, until the test lets go of it.
    del host
    gc.collect()
    assert gone(daemon) and gone(host_pid)
    assert not os.path.exists(socket) and not os.path.exists(folder)
    assert open_descriptors() == before
    # The host caught the stop signals while it lived; the process stops on them again.
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == handlers


def test_the_fixtures_stop_everything_when_a_test_fails(pytester):
    record = pytester.path / "seen.json"
    pytester.makeconftest('pytest_plugins = ["dravik.pytest_plugin"]')
    pytester.makepyfile(textwrap.dedent(f"""
        import json, os, sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        from services import Echo

        def test_fails(registry, service_host):
            service_host.publish("py.echo", Echo())
            child = registry.spawn([os.environ["DRAVIK_SERVICEHOST"], "echo", "cpp.echo", "demo.IEcho"])
            assert os.environ["REGISTRY_SOCKET"] == registry.socket
            assert registry.dravik("check", "py.echo").stdout == "Service py.echo: found\\n"
            with open({str(record)!r}, "w") as out:
                json.dump([registry.pid, child.pid, registry.folder, registry.socket], out)
            assert False, "on purpose"

        def test_after(registry):
            # A new registry: the names of the failed test are gone with its own.
            assert registry.manager.list() == []
    """))
    result = pytester.runpytest_subprocess("-p", "no:cacheprovider")
    result.assert_outcomes(failed=1, passed=1)
    daemon, host_pid, folder, socket = json.loads(record.read_text())
    assert gone(daemon) and gone(host_pid)
    assert not os.path.exists(socket) and not os.path.exists(folder)
    assert "REGISTRY_SOCKET" not in os.environ or os.environ["REGISTRY_SOCKET"] != socket


def test_a_registryd_that_cannot_start_is_reported(tmp_path):
    with pytest.raises((RuntimeError, OSError)):
        with dravik.PrivateRegistry(registryd=str(tmp_path / "no-such-registryd")):
            pass
    with pytest.raises(RuntimeError, match="exited with status"):
        with dravik.PrivateRegistry(registryd="/bin/false"):
            pass
