import os
import sys

import pytest

pytest_plugins = ["dravik.pytest_plugin"]

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


@pytest.fixture
def spawn_python(registry):
    """Starts services.py in a process of its own against the test's registry."""
    def spawn(*words):
        return registry.spawn([sys.executable, os.path.join(HERE, "services.py"), *words])
    return spawn


@pytest.fixture
def spawn_servicehost(registry):
    def spawn(*words):
        return registry.spawn([os.environ["DRAVIK_SERVICEHOST"], *words])
    return spawn
