"""pytest fixtures: a private registryd for each test, and a host registered with it.

    pytest_plugins = ["dravik.pytest_plugin"]     # in a conftest.py

`device` is a started PrivateDevice: a registry and what the test spawns on it in a network
namespace of the test's own (root only: the test is skipped elsewhere), reached through
dravik-bridge; REGISTRY_SOCKET names its exec: address. `registry` is a started PrivateRegistry; REGISTRY_SOCKET names it for the test, so dravik runs
and ServiceManager.default() reach it. `service_host` is a ServiceHost on it. Both are stopped at
the end of the test, failed or not: the processes started through the registry, the daemon, this
process's connections, the socket and its folder.
"""

import subprocess

import pytest

from dravik._host import PrivateDevice, PrivateRegistry, ServiceHost


@pytest.fixture
def registry(monkeypatch):
    with PrivateRegistry() as private:
        monkeypatch.setenv("REGISTRY_SOCKET", private.socket)
        yield private


@pytest.fixture
def service_host(registry):
    with ServiceHost(registry.manager) as host:
        yield host


@pytest.fixture
def device(monkeypatch):
    try:
        own = subprocess.run(["unshare", "-n", "true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    except FileNotFoundError:
        own = -1
    if own != 0:
        pytest.skip("no network namespace of the test's own here (unshare -n needs root)")
    with PrivateDevice() as private:
        monkeypatch.setenv("REGISTRY_SOCKET", private.address)
        yield private
