"""Services and calls across processes: Python services called by dravik, by the C++ host and by
Python; C++ services called from Python; statuses, failing handlers, threads and call chains."""

import gc
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

import dravik
from dravik import InterfaceToken, Parcel, StatusError

from services import Bounce, Echo

# The reply of an echo to dravik call NAME 1 ... : code, flags, the token, the values.
DRAVIK_CALLS = [
    (["1", "i32", "7", "s16", "world"],
     'Result: Parcel(i32 1 (0x00000001), i32 0 (0x00000000), token "test.IEcho", i32 7 (0x00000007), s16 "world")\n'),
    (["2", "null", "s16", "caf\u00e9"],
     'Result: Parcel(i32 2 (0x00000002), i32 0 (0x00000000), token "test.IEcho", null, s16 "caf\\u00e9")\n'),
    (["3"], 'Result: Parcel(i32 3 (0x00000003), i32 0 (0x00000000), token "test.IEcho")\n'),
]


@pytest.mark.parametrize("words,expected", DRAVIK_CALLS)
def test_a_python_service_answers_dravik(registry, service_host, words, expected):
    service_host.publish("py.echo", Echo())
    ran = registry.dravik("call", "py.echo", *words)
    assert (ran.stdout, ran.stderr, ran.returncode) == (expected, "", 0)
    listed = registry.dravik("list")
    assert listed.stdout == "Found 1 services:\n0\tpy.echo: [test.IEcho]\n"


SENT = [
    [],
    [InterfaceToken("any.I"), 0, -1, 2**31 - 1, -2**31],
    ["", "x" * 10000, "\U0001F600", "\ud800", None],
]


@pytest.mark.parametrize("values", SENT)
def test_values_round_trip_through_a_python_service_in_another_process(registry, spawn_python, values):
    spawn_python("echo", "py.remote")
    echo = registry.manager.lookup("py.remote")
    assert not echo.is_local
    assert echo.interface() == "test.IEcho"
    reply = echo.transact(5, Parcel(*values), flags=0)
    assert list(reply) == [5, 0, *values]
    assert reply == Parcel(5, 0, *values)


@pytest.mark.parametrize("values", SENT)
def test_a_cpp_service_called_from_python(registry, spawn_servicehost, values):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho")
    echo = registry.manager.lookup("cpp.echo")
    assert echo.interface() == "demo.ICppEcho"
    assert list(echo.transact(9, Parcel(*values))) == [9, 0, *values]


def test_handles_on_one_object_of_another_process_are_equal_hash_alike_and_say_where_it_is(
        registry, spawn_servicehost):
    spawn_servicehost("echo", "cpp.one", "demo.ICppEcho")
    spawn_servicehost("echo", "cpp.other", "demo.ICppEcho")
    first, again = registry.manager.lookup("cpp.one"), registry.manager.lookup("cpp.one")
    other = registry.manager.lookup("cpp.other")
    assert first is not again
    assert first == again and hash(first) == hash(again)
    assert first != other and len({first, again, other}) == 2
    assert re.fullmatch(r"<dravik\.Binder object \d+ at '[^']+'>", repr(first)), repr(first)
    assert repr(first) == repr(again) != repr(other)
    mine = Echo()
    assert mine == mine and mine != first and repr(mine) == "<dravik.Binder local 'test.IEcho'>"


class Index:
    def __index__(self):
        return 6


# transact(code, data=None, flags=0, timeout=None), by position or by name, and the reply's code.
TRANSACT_FORMS = [
    ((1,), {}, 1),
    ((), {"code": 2, "data": Parcel(5), "flags": 0, "timeout": 5.0}, 2),
    ((3, None, 0, None), {}, 3),
    ((4,), {"timeout": 5, "flags": 0}, 4),
    ((True,), {}, 1),
    ((Index(),), {}, 6),
    ((2**32 - 1,), {}, 2**32 - 1),
]


@pytest.mark.parametrize("args,kwargs,code", TRANSACT_FORMS)
def test_transact_takes_its_arguments_by_position_and_by_name(registry, spawn_servicehost, args, kwargs, code):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho")
    echo = registry.manager.lookup("cpp.echo")
    values = list(kwargs["data"]) if "data" in kwargs else []
    # The echo host answers the code as an int32.
    assert list(echo.transact(*args, **kwargs)) == [code - 2**32 if code >= 2**31 else code, 0, *values]


# Each a TypeError, and nothing is sent: the echo's next call still answers first.
BAD_TRANSACTS = [
    ((), {}),
    ((1.0,), {}),
    ((-1,), {}),
    ((2**32,), {}),
    (("1",), {}),
    ((None,), {}),
    ((1, 5), {}),
    ((1, Parcel(), 0, None, 9), {}),
    ((1,), {"nope": 2}),
    ((1,), {"code": 2}),
    ((1,), {"flags": -1}),
    ((1,), {"data": "not a parcel"}),
]


@pytest.mark.parametrize("args,kwargs", BAD_TRANSACTS)
def test_transact_refuses_bad_arguments_with_type_error(registry, spawn_servicehost, args, kwargs):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho")
    echo = registry.manager.lookup("cpp.echo")
    with pytest.raises(TypeError):
        echo.transact(*args, **kwargs)
    with pytest.raises(TypeError):
        dravik.Binder.transact(object(), 1)
    assert list(echo.transact(8)) == [8, 0]


def test_a_request_over_the_limit_is_refused_before_it_is_sent(registry, spawn_python):
    spawn_python("echo", "py.remote")
    echo = registry.manager.lookup("py.remote")
    with pytest.raises(StatusError) as raised:
        echo.transact(1, Parcel("x" * (dravik.MAX_TRANSACTION_SIZE // 2)))
    assert raised.value.status == dravik.TOO_LARGE
    assert list(echo.transact(1, Parcel("fits"))) == [1, 0, "fits"]


def test_an_object_sent_in_a_parcel_comes_back_as_itself(registry, spawn_python):
    spawn_python("echo", "py.remote")
    mine = Echo()
    reply = registry.manager.lookup("py.remote").transact(1, Parcel(mine, None))
    assert list(reply)[2] is mine and list(reply)[3] is None


@pytest.mark.parametrize("peer_kind", ["python", "servicehost"])
@pytest.mark.parametrize("depth", [1, 2, 5])
def test_a_chain_through_python_comes_back_at_every_depth(registry, service_host, spawn_python,
                                                          spawn_servicehost, peer_kind, depth):
    # A (here, in Python) calls B, B calls back into A, A calls B again... down to depth 0.
    if peer_kind == "python":
        spawn_python("bounce", "peer.b")
    else:
        spawn_servicehost("bounce", "peer.b", "demo.IBounce")
    a = Bounce()
    service_host.publish("chain.a", a)
    b = registry.manager.lookup("peer.b")
    token = InterfaceToken("test.IBounce")
    reply = a.transact(1, Parcel(token, depth, b))
    assert list(reply) == list(range(depth, -1, -1))
    # The same from another process, entering at B: B -> A -> B ...
    assert list(b.transact(1, Parcel(token, depth, a))) == list(range(depth, -1, -1))


class Statuses(dravik.LocalObject):
    descriptor = "test.IStatuses"

    def on_transact(self, code, data, reply, flags):
        reply.write("answered")
        if code == 1:
            return None
        if code == 2:
            return 5
        if code == 3:
            return -2**31
        if code == 4:
            raise RuntimeError("a handler that raises")
        if code == 5:
            return "not a status"
        if code == 6:
            return 2**40
        return dravik.UNKNOWN_TRANSACTION


@pytest.mark.parametrize("code,status,reply", [
    (2, 5, ["answered"]),
    (3, -2**31, ["answered"]),
    (4, dravik.UNKNOWN_ERROR, []),
    (5, dravik.UNKNOWN_ERROR, []),
    (6, dravik.UNKNOWN_ERROR, []),
    (7, dravik.UNKNOWN_TRANSACTION, ["answered"]),
])
def test_statuses_and_failing_handlers_reach_the_caller(registry, service_host, caplog, code, status, reply):
    service_host.publish("py.statuses", Statuses())
    ran = registry.dravik("call", "py.statuses", str(code))
    assert ran.returncode == 10
    assert ran.stderr == f"dravik: Transaction failed with status {status}\n"
    with pytest.raises(StatusError) as raised:
        registry.manager.lookup("py.statuses").transact(code)
    assert raised.value.status == status
    assert raised.value.name == dravik.status_name(status)
    assert list(raised.value.reply) == reply
    if status == dravik.UNKNOWN_ERROR:
        failures = [r for r in caplog.records if r.name == "dravik" and r.levelno == logging.ERROR]
        assert failures and "test.IStatuses" in failures[-1].getMessage()
    # The process serves on.
    assert list(registry.manager.lookup("py.statuses").transact(1)) == ["answered"]


def test_a_handler_that_raises_in_another_process_leaves_it_serving(registry, spawn_python):
    child = spawn_python("bounce", "py.bounce")
    bounce = registry.manager.lookup("py.bounce")
    with pytest.raises(StatusError) as raised:
        bounce.transact(1, Parcel("not a token"))
    assert raised.value.status == dravik.UNKNOWN_ERROR
    assert list(bounce.transact(1, Parcel(InterfaceToken("x"), 0, None))) == [0]
    assert child.poll() is None


def test_eight_threads_call_at_once(registry, spawn_python):
    spawn_python("slow", "py.slow")
    slow = registry.manager.lookup("py.slow")
    slow.interface()  # the connection made before the clock starts
    results, errors = [], []

    def call(index):
        try:
            results.append(list(slow.transact(index, Parcel(InterfaceToken("t"), 300))))
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=call, args=(i,)) for i in range(8)]
    started = time.monotonic()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    elapsed = time.monotonic() - started
    assert errors == [] and results == [[300]] * 8
    # One after another they would take 2.4 s; side by side 0.3 s, five times that allowed.
    assert elapsed < 1.5, elapsed


def test_threads_of_this_process_call_its_own_python_service_across_a_peer(registry, service_host,
                                                                            spawn_servicehost):
    # Eight chains at once, each A -> B (C++) -> A: handler threads take the GIL in turn.
    spawn_servicehost("bounce", "peer.b", "demo.IBounce")
    a = Bounce()
    service_host.publish("chain.a", a)
    b = registry.manager.lookup("peer.b")
    replies = []
    threads = [threading.Thread(target=lambda: replies.append(
        list(b.transact(1, Parcel(InterfaceToken("t"), 3, a))))) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert replies == [[3, 2, 1, 0]] * 8


def test_a_call_past_its_timeout_fails_with_timed_out(registry, spawn_servicehost):
    spawn_servicehost("slow", "cpp.slow", "demo.ISlow", "3000")
    slow = registry.manager.lookup("cpp.slow")
    started = time.monotonic()
    with pytest.raises(StatusError) as raised:
        slow.transact(1, timeout=0.2)
    assert raised.value.status == dravik.TIMED_OUT
    assert time.monotonic() - started < 1.0
    with pytest.raises(ValueError):
        slow.transact(1, timeout=-1)


def test_lookup_tells_absence_from_failure(registry):
    assert registry.manager.lookup("no.such.name") is None
    manager = registry.manager
    registry._daemon.terminate()
    registry._daemon.wait(30)
    with pytest.raises(StatusError) as raised:
        manager.lookup("no.such.name")
    assert raised.value.status < 0 and raised.value.status != dravik.NAME_NOT_FOUND
    with pytest.raises(StatusError):
        manager.list()


def test_a_registry_that_is_not_there_raises(tmp_path):
    with pytest.raises(StatusError) as raised:
        dravik.ServiceManager.at(str(tmp_path / "none.sock"))
    assert raised.value.status < 0


@pytest.mark.parametrize("name,status", [
    ("", dravik.BAD_VALUE),
    ("line\nbreak", dravik.BAD_VALUE),
    ("taken", dravik.ALREADY_EXISTS),
])
def test_refused_registrations_raise_with_the_registry_status(registry, spawn_servicehost, name, status):
    spawn_servicehost("echo", "taken", "demo.IEcho")
    with pytest.raises(StatusError) as raised:
        registry.manager.register(name, Echo())
    assert raised.value.status == status
    assert "cannot register" in str(raised.value)


def test_register_refuses_what_is_no_object(registry):
    with pytest.raises(TypeError):
        registry.manager.register("x", "not an object")
    with pytest.raises(TypeError):
        registry.manager.register("x", None)


def test_default_manager_follows_registry_socket(registry):
    assert os.environ["REGISTRY_SOCKET"] == registry.socket
    assert dravik.ServiceManager.default().address == registry.socket


def test_an_unregistered_python_object_is_collected():
    echo = Echo()
    assert list(echo.transact(1, Parcel(2))) == [1, 0, 2]  # makes its platform object
    gone = weakref.ref(echo)
    del echo
    gc.collect()
    assert gone() is None


def test_a_registered_python_object_lives_while_the_platform_holds_it(registry, service_host):
    echo = Echo()
    service_host.publish("py.kept", echo)
    gone = weakref.ref(echo)
    del echo
    gc.collect()
    assert gone() is not None
    assert list(registry.manager.lookup("py.kept").transact(4)) == [4, 0]
    dravik.shutdown()
    gc.collect()
    assert gone() is None


def test_caller_names_the_calling_process(registry, service_host):
    seen = []

    class Who(dravik.LocalObject):
        descriptor = "test.IWho"

        def on_transact(self, code, data, reply, flags):
            seen.append(dravik.caller())

    service_host.publish("py.who", Who())
    assert registry.dravik("call", "py.who", "1").returncode == 0
    assert len(seen) == 1 and seen[0][0] == os.geteuid() and seen[0][1] != os.getpid()
    assert dravik.caller() is None


def test_serve_until_stopped_ends_on_sigterm_and_on_a_lost_registry(registry, spawn_python):
    # Bounds of 30 s: a process under a sanitizer on a loaded machine starts and ends slowly.
    child = spawn_python("echo", "py.served")
    child.terminate()
    assert child.wait(30) == 0  # the signal: serve_until_stopped returned SIGTERM
    child = spawn_python("echo", "py.served")
    registry._daemon.terminate()
    registry._daemon.wait(30)
    assert child.wait(30) == 1  # the registry went: it returned 0


def test_every_stop_signal_reaches_a_host_started_many_times(registry):
    # A stop signal the kernel gives to a thread of the platform, asleep in epoll, while the main
    # thread sleeps in select, was once never heard: one start in a hundred hung for good under
    # load. Many hosts start at once, so that the machine is loaded while each is told to stop
    # as soon as it is ready, half of them by SIGINT.
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "services.py")
    starts, at_once = 240, 12
    hung, statuses = [], set()
    for first in range(0, starts, at_once):
        batch = [(registry.spawn([sys.executable, script, "echo", f"py.stop{first + n}"]), n)
                 for n in range(at_once)]
        for child, n in batch:
            child.send_signal(signal.SIGINT if n % 2 else signal.SIGTERM)
        for child, n in batch:
            try:
                statuses.add(child.wait(30))
            except subprocess.TimeoutExpired:
                hung.append(first + n)
    assert hung == []
    assert statuses == {0}  # each returned the signal that stopped it


def test_a_stop_signal_given_to_another_thread_ends_the_serving_loop(registry, service_host):
    # Python runs the handler in the main thread only; the loop there must wake for a signal
    # that came to a thread of the program's own.
    def signal_myself():
        time.sleep(0.2)
        signal.pthread_kill(threading.get_ident(), signal.SIGTERM)

    thread = threading.Thread(target=signal_myself)
    thread.start()
    started = time.monotonic()
    try:
        # Without a wake-up the loop returns the signal too, but only once its timeout ends it.
        assert service_host.serve_until_stopped(timeout=60) == signal.SIGTERM
        assert time.monotonic() - started < 10
    finally:
        thread.join()


EXIT_IN_A_CALL = """
import sys, threading, time
import dravik
slow = dravik.ServiceManager.default().lookup(sys.argv[1])
def call():
    try:
        slow.transact(1, dravik.Parcel(dravik.InterfaceToken("test.ISlow"), 20000))
    except dravik.StatusError:
        pass
threading.Thread(target=call, daemon=True).start()
time.sleep(0.2)
"""


def test_the_interpreter_exits_cleanly_while_a_thread_waits_in_a_call(registry, spawn_python):
    # A daemon thread that came back from its call once Python had begun to finalize was ended
    # by a forced unwind through a destructor: the program aborted, four runs in five.
    spawn_python("slow", "py.slow")
    for _ in range(5):
        started = time.monotonic()
        done = subprocess.run([sys.executable, "-c", EXIT_IN_A_CALL, "py.slow"], env=registry.env(),
                              capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        assert (done.returncode, done.stderr) == (0, "")
        assert time.monotonic() - started < 15  # it did not wait for the 20 s call
