"""pytest fixtures: a private registryd for each test, and a host registered with it.

    pytest_plugins = ["dravik.pytest_plugin"]     # in a conftest.py

`registry` is a started PrivateRegistry; REGISTRY_SOCKET names it for the test, so dravik runs
and ServiceManager.default() reach it. `service_host` is a ServiceHost on it. Both are stopped at
the end of the test, failed or not: the processes started through the registry, the daemon, this
process's connections, the socket and its folder.
"""

import pytest

from dravik._host import PrivateRegistry, ServiceHost


@pytest.fixture
def registry(monkeypatch):
    with PrivateRegistry() as private:
        monkeypatch.setenv("REGISTRY_SOCKET", private.socket)
        yield private


@pytest.fixture
def service_host(registry):
    with ServiceHost(registry.manager) as host:
        yield host
