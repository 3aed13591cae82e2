"""Serving objects under names, and private registries for tests."""

from __future__ import annotations

import logging
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import weakref
from typing import Optional, Sequence, Union

from dravik import _native
from dravik._native import Binder, ServiceManager

_STOPPED = -2  # the latch's reason when stop() fired it

_log = logging.getLogger("dravik")

_latch_lock = threading.Lock()
_latch: Optional[_native._StopLatch] = None


def _current_latch() -> _native._StopLatch:
    global _latch
    with _latch_lock:
        if _latch is None:
            _latch = _native._StopLatch()
        return _latch


def shutdown() -> None:
    """Ends this process's platform: connections closed (the registries drop the names it
    registered), handler threads joined, served objects let go. The next call makes a new one."""
    global _latch
    with _latch_lock:
        _latch = None
    _restore_signals()
    _native.shutdown()


def stop() -> None:
    """Ends serve_until_stopped(), from any thread or handler; it then returns None."""
    _current_latch().fire(_STOPPED)


# The handlers SIGINT and SIGTERM had before a host or a serving loop caught them; given back by
# shutdown(), so that a process that hosted for a while (a test runner) stops on them again.
_saved_handlers: dict = {}


def _catch_stop_signals(latch) -> None:
    """SIGINT and SIGTERM fire `latch` until shutdown() (main thread only)."""
    if threading.current_thread() is not threading.main_thread():
        return

    def on_signal(signum, _frame):
        latch.fire(signum)

    for number in (signal.SIGINT, signal.SIGTERM):
        previous = signal.signal(number, on_signal)
        _saved_handlers.setdefault(number, previous)


def _restore_signals() -> None:
    if threading.current_thread() is not threading.main_thread():
        return
    while _saved_handlers:
        number, handler = _saved_handlers.popitem()
        signal.signal(number, handler)


class _SignalWakeUp:
    """While it lives, a signal that any thread of the process receives wakes the main thread's
    select: Python runs a signal's handler in the main thread only, and a select that nothing
    wakes would hold it off for good. Made in the main thread; leaves alone a wake-up descriptor
    that somebody else (an event loop) has set."""

    def __init__(self) -> None:
        self._reader, self._writer = socket.socketpair()
        self._reader.setblocking(False)
        self._writer.setblocking(False)
        self._set = False
        if threading.current_thread() is threading.main_thread():
            previous = signal.set_wakeup_fd(self._writer.fileno(), warn_on_full_buffer=False)
            if previous == -1:
                self._set = True
            else:
                signal.set_wakeup_fd(previous)

    def fileno(self) -> int:
        return self._reader.fileno()

    def drain(self) -> None:
        try:
            while self._reader.recv(256):
                pass
        except BlockingIOError:
            pass

    def close(self) -> None:
        if self._set:
            signal.set_wakeup_fd(-1)
        self._reader.close()
        self._writer.close()


def serve_until_stopped(timeout: Optional[float] = None) -> Optional[int]:
    """Serves until SIGINT or SIGTERM (the signal number is returned), until a registry that a
    ServiceHost connected to goes away (0), or until stop() (None); then shuts the platform down.

    With `timeout` (seconds) it returns None when that passes first, and keeps serving. The signals
    are caught only when called from the main thread, and only while it waits.
    """
    latch = _current_latch()
    _catch_stop_signals(latch)
    wake_up = _SignalWakeUp()
    try:
        deadline = None if timeout is None else time.monotonic() + timeout
        while latch.reason is None:
            remaining = None if deadline is None else deadline - time.monotonic()
            if remaining is not None and remaining <= 0:
                return None
            # A signal ends the wait, whichever thread it came to: its handler fires the latch
            # as soon as the main thread is back from select.
            readable, _, _ = select.select([latch.fileno(), wake_up], [], [], remaining)
            if wake_up in readable:
                wake_up.drain()
    finally:
        wake_up.close()
        if latch.reason is not None:
            _restore_signals()
    reason = latch.reason
    shutdown()
    return None if reason == _STOPPED else reason


class ServiceHost:
    """A registry and the names this process registers there.

    `registry` is a ServiceManager, a socket path, or None for the platform's default
    ($REGISTRY_SOCKET, else /run/registry.sock). Every host and handle of the process reaches a
    registry over the process's one connection there; the loss of that connection ends
    serve_until_stopped(). A name one host of the process holds is refused to another
    (ALREADY_EXISTS), as between processes. close(), or leaving it as a context manager, ends
    this host alone: it unregisters the names it published and stops watching the connection,
    and every other host, handle and object of the process stays as it was (shutdown() ends
    them all). A name it could not unregister (the registry is gone, or refused) is logged as a
    warning on the "dravik" logger, never raised.

    Made in the main thread, it catches SIGINT and SIGTERM from then until the last host is
    closed or shutdown(), so that a stop sent as soon as the host says it is ready (before it
    reaches serve_until_stopped) is not lost.
    """

    def __init__(self, registry: Union[ServiceManager, str, os.PathLike, None] = None) -> None:
        if registry is None:
            registry = ServiceManager.default()
        elif isinstance(registry, (str, os.PathLike)):
            registry = ServiceManager.at(os.fspath(registry))
        self.registry: ServiceManager = registry
        latch = _current_latch()
        self._host = _native._Host(registry, latch)
        with _hosts_lock:
            _open_hosts.add(self)
        _catch_stop_signals(latch)

    def publish(self, name: str, obj: Binder) -> None:
        """Registers `obj` (a LocalObject with a descriptor, or a Binder) under `name`;
        StatusError when the registry refuses it, TypeError for an object without a
        descriptor, ValueError once the host is closed."""
        self._host.publish(name, obj)

    def serve_until_stopped(self, timeout: Optional[float] = None) -> Optional[int]:
        """dravik.serve_until_stopped(timeout): serves this host and every other of the process."""
        return serve_until_stopped(timeout)

    @property
    def closed(self) -> bool:
        """True once close() or shutdown() ended the host."""
        return self._host.closed

    def close(self) -> None:
        """Ends this host: its names leave the registry before it returns. Safe to call more
        than once."""
        for name, status in self._host.close():
            _log.warning("ServiceHost: cannot unregister %r: status %d (%s)", name, status,
                         _native.status_name(status))
        with _hosts_lock:
            _open_hosts.discard(self)
            last = not any(not host.closed for host in _open_hosts)
        if last:
            _restore_signals()

    def __enter__(self) -> "ServiceHost":
        return self

    def __exit__(self, *_exc: object) -> None:
        self.close()


# The hosts not yet closed, for the stop signals: caught while one is open. Held weakly, so that
# one ended by shutdown() and let go leaves nothing; one let go without close() serves on until
# shutdown(), as its objects do.
_hosts_lock = threading.Lock()
_open_hosts: "weakref.WeakSet[ServiceHost]" = weakref.WeakSet()


def _program(variable: str, name: str, folders: Sequence[str]) -> str:
    path = os.environ.get(variable)
    if path:
        return path
    found = shutil.which(name, path=os.pathsep.join([os.environ.get("PATH", ""), *folders]))
    if not found:
        raise FileNotFoundError(f"no {name} found: set {variable} or put it on the PATH")
    return found


def registryd_path() -> str:
    """$DRAVIK_REGISTRYD, else the registryd installed beside dravik, else one on the PATH."""
    beside = []
    tool = shutil.which("dravik")
    if tool:
        beside.append(os.path.join(os.path.dirname(os.path.dirname(os.path.realpath(tool))), "sbin"))
    return _program("DRAVIK_REGISTRYD", "registryd", [*beside, "/usr/local/sbin", "/usr/sbin"])


def bridge_path() -> str:
    """$DRAVIK_BRIDGE, else the dravik-bridge installed beside dravik, else one on the PATH."""
    tool = shutil.which("dravik")
    beside = [os.path.dirname(os.path.realpath(tool))] if tool else []
    return _program("DRAVIK_BRIDGE", "dravik-bridge", beside)


def dravik_path() -> str:
    """$DRAVIK_TOOL, else dravik on the PATH."""
    return _program("DRAVIK_TOOL", "dravik", [])


def _end(process: subprocess.Popen, grace: float) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(grace)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(grace)
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream:
            stream.close()


class PrivateRegistry:
    """A registryd of its own on a socket in a new temporary folder, for a test.

    Entering starts it and waits (at most `start_timeout` seconds) until it answers; leaving stops
    every process started through it, then the daemon, shuts this process's platform down (so no
    connection to it is left) and removes the folder, whatever happened in between.
    """

    def __init__(self, registryd: Optional[str] = None, start_timeout: float = 10.0) -> None:
        self._registryd = registryd
        self._start_timeout = start_timeout
        self._children: list[subprocess.Popen] = []
        self._daemon: Optional[subprocess.Popen] = None
        self.folder: Optional[str] = None
        self.socket: str = ""
        self.manager: Optional[ServiceManager] = None

    def __enter__(self) -> "PrivateRegistry":
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *_exc) -> None:
        self.close()

    # The words before registryd's own, and those before each process spawn() starts.
    _daemon_prefix: Sequence[str] = ()

    def _spawn_prefix(self) -> list[str]:
        return []

    def _start(self) -> None:
        program = self._registryd or registryd_path()
        self.folder = tempfile.mkdtemp(prefix="dravik-registry.")
        self.socket = os.path.join(self.folder, "registry.sock")
        with open(os.path.join(self.folder, "registryd.log"), "wb") as log:
            self._daemon = subprocess.Popen([*self._daemon_prefix, program, "--socket", self.socket],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, close_fds=True)
        deadline = time.monotonic() + self._start_timeout
        while not os.path.exists(self.socket):
            if self._daemon.poll() is not None:
                raise RuntimeError(f"registryd exited with status {self._daemon.returncode}: {self.log()}")
            if time.monotonic() > deadline:
                raise TimeoutError(f"registryd made no socket in {self._start_timeout} s: {self.log()}")
            time.sleep(0.01)
        self.manager = ServiceManager.at(self._reached_at())

    def _reached_at(self) -> str:
        return self.socket

    def log(self) -> str:
        """What the daemon wrote so far."""
        try:
            with open(os.path.join(self.folder or "", "registryd.log"), errors="replace") as log:
                return log.read()
        except OSError:
            return ""

    @property
    def pid(self) -> Optional[int]:
        return self._daemon.pid if self._daemon else None

    def env(self, **extra: str) -> dict:
        """This process's environment with REGISTRY_SOCKET naming this registry."""
        return {**os.environ, "REGISTRY_SOCKET": self._reached_at(), **extra}

    def dravik(self, *args: str, timeout: float = 60.0) -> subprocess.CompletedProcess:
        """Runs dravik against this registry; its output as text."""
        return subprocess.run([dravik_path(), *args], env=self.env(), capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def spawn(self, argv: Sequence[str], ready: Optional[str] = "ready", timeout: float = 10.0,
              **popen) -> subprocess.Popen:
        """Starts a process against this registry and, when `ready` is given, waits (at most
        `timeout` seconds) for that line on its standard output. It is stopped (SIGTERM, then
        SIGKILL) when the registry is."""
        env = popen.pop("env") if "env" in popen else {**os.environ, "REGISTRY_SOCKET": self.socket}
        child = subprocess.Popen([*self._spawn_prefix(), *argv], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, text=True, **popen)
        self._children.append(child)
        if ready is not None:
            deadline = time.monotonic() + timeout
            seen = []
            while True:
                remaining = deadline - time.monotonic()
                readable, _, _ = select.select([child.stdout], [], [], max(remaining, 0))
                if not readable:
                    raise TimeoutError(f"{argv[0]} did not print {ready!r} in {timeout} s: {seen}")
                line = child.stdout.readline()
                if not line:
                    raise RuntimeError(f"{argv[0]} ended before {ready!r}: status {child.wait(timeout)}, {seen}")
                if line.rstrip("\n") == ready:
                    break
                seen.append(line)
        return child

    def close(self) -> None:
        """Stops everything this registry started; safe to call more than once."""
        children, self._children = self._children, []
        for child in reversed(children):
            _end(child, 5.0)
        if self._daemon is not None:
            _end(self._daemon, 5.0)
            self._daemon = None
        self.manager = None
        shutdown()
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class PrivateDevice(PrivateRegistry):
    """A PrivateRegistry in a network namespace of its own, as a device is to a workstation
    (unshare -n, which needs root): what spawn() starts runs inside it against its registry,
    and this process, dravik runs (env(), dravik()) and `manager` reach it only through
    dravik-bridge, at `address` (exec: a script that enters the namespace and runs the bridge).
    """

    address: str = ""

    def __init__(self, registryd: Optional[str] = None, start_timeout: float = 10.0,
                 bridge: Optional[str] = None) -> None:
        super().__init__(registryd, start_timeout)
        self._bridge = bridge
        self._daemon_prefix = [_system_program("unshare"), "-n", "--"]

    def _spawn_prefix(self) -> list[str]:
        return [_system_program("nsenter"), "-t", str(self.pid), "-n", "--"]

    def _reached_at(self) -> str:
        if not self.address:
            script = os.path.join(self.folder or "", "bridge.sh")
            words = [*self._spawn_prefix(), "env", f"REGISTRY_SOCKET={self.socket}", self._bridge or bridge_path()]
            with open(script, "w") as out:
                out.write("#!/bin/sh\nexec " + " ".join(shlex.quote(word) for word in words) + "\n")
            os.chmod(script, 0o700)
            self.address = "exec:" + script
        return self.address

    def close(self) -> None:
        super().close()
        self.address = ""


def _system_program(name: str) -> str:
    found = shutil.which(name, path="/usr/bin:/bin:/usr/sbin:/sbin")
    if not found:
        raise FileNotFoundError(f"no {name} in the system's folders (Debian package util-linux)")
    return found
