"""The module as Python code uses it: statuses as an IntEnum, exception classes by status, real
signatures, a stub that says what is true, hosts that end alone, named callers, and clear
refusals of bad codes and of objects without a descriptor."""

import ast
import enum
import inspect
import logging
import os
import pickle
import pydoc
import time

import pytest

import dravik
from dravik import Parcel, StatusError

from services import Echo

STATUS_NAMES = [
    "OK", "PERMISSION_DENIED", "NAME_NOT_FOUND", "NO_MEMORY", "ALREADY_EXISTS", "BAD_VALUE",
    "DEAD_OBJECT", "UNKNOWN_TRANSACTION", "NOT_ENOUGH_DATA", "BAD_TYPE", "BAD_PARCEL", "TOO_LARGE",
    "TOO_MANY_PEERS", "TIMED_OUT", "UNKNOWN_ERROR", "QUOTA_EXCEEDED",
    "WOULD_BLOCK",
]


@pytest.mark.parametrize("name", STATUS_NAMES)
def test_every_status_is_a_member_of_the_int_enum_and_still_its_int(name):
    member = dravik.Status[name]
    assert isinstance(member, enum.IntEnum)
    assert getattr(dravik, name) is member
    assert member == getattr(dravik._native, name) and int(member) == getattr(dravik._native, name)
    assert dravik.status_name(member) == dravik.status_name(int(member)) == name
    assert dravik.Status(int(member)) is member


# The status, the class a StatusError of it is, and the built-in exception it is also.
EXCEPTION_CLASSES = [
    (dravik.TIMED_OUT, "TimedOutError", TimeoutError),
    (dravik.PERMISSION_DENIED, "PermissionDeniedError", PermissionError),
    (dravik.DEAD_OBJECT, "DeadObjectError", None),
    (dravik.NAME_NOT_FOUND, "NotFoundError", None),
    (dravik.BAD_VALUE, "StatusError", None),
    (int(dravik.UNKNOWN_ERROR), "StatusError", None),
    (5, "StatusError", None),
]


@pytest.mark.parametrize("status,class_name,builtin", EXCEPTION_CLASSES)
def test_a_status_error_is_made_as_the_class_of_its_status(status, class_name, builtin):
    cls = getattr(dravik, class_name)
    error = StatusError(status, "cannot do it")
    assert type(error) is cls and isinstance(error, StatusError)
    if builtin is not None:
        assert isinstance(error, builtin)
    assert cls(status).status == status
    assert error.status == status and error.name == dravik.status_name(status) and error.reply is None
    assert str(error) == f"cannot do it: status {int(status)} ({dravik.status_name(status)})"
    assert str(StatusError(status)) == f"status {int(status)} ({dravik.status_name(status)})"
    # A known status is the enum's member, an unknown one stays the int it was.
    assert type(error.status) is (dravik.Status if status in dravik.Status._value2member_map_ else int)
    again = pickle.loads(pickle.dumps(error))
    assert (type(again), again.status, str(again)) == (cls, status, str(error))


class Answers(dravik.LocalObject):
    """Answers the status it is sent, with the reply "answered"."""
    descriptor = "test.IAnswers"

    def on_transact(self, code, data, reply, flags):
        reply.write("answered")
        return data.read_int32()


@pytest.mark.parametrize("status,class_name,builtin", EXCEPTION_CLASSES)
def test_a_failed_call_raises_the_class_of_its_status(status, class_name, builtin):
    with pytest.raises(StatusError) as raised:
        Answers().transact(1, Parcel(int(status)))
    assert type(raised.value) is getattr(dravik, class_name)
    assert raised.value.status == status and list(raised.value.reply) == ["answered"]
    if builtin is not None:
        with pytest.raises(builtin):
            Answers().transact(1, Parcel(int(status)))
    # A handler may answer with the enum as with the int.
    assert list(Answers().transact(1, Parcel(dravik.OK))) == ["answered"]


def test_a_lost_registry_raises_dead_object(registry):
    manager = registry.manager
    registry._daemon.terminate()
    registry._daemon.wait(30)
    with pytest.raises(dravik.DeadObjectError):
        manager.list()


# A callable of the module and the signature inspect reads off it.
SIGNATURES = [
    (dravik.Binder.transact, "(self, /, code, data=None, flags=0, timeout=None)"),
    (dravik.Binder.interface, "(self, /)"),
    (dravik.ServiceManager.lookup, "(self, /, name)"),
    (dravik.ServiceManager.register, "(self, /, name, object)"),
    (dravik.ServiceManager.unregister, "(self, /, name)"),
    (dravik.ServiceManager.list, "(self, /)"),
    (dravik.ServiceManager.at, "(address)"),
    (dravik.ServiceManager.default, "()"),
    (dravik.Parcel, "(*values)"),
    (dravik.Parcel.write, "(self, /, value)"),
    (dravik.Parcel.write_object, "(self, /, object)"),
    (dravik.LocalObject.on_transact, "(self, /, code, data, reply, flags)"),
    (dravik.caller, "()"),
    (dravik.status_name, "(status)"),
    (dravik.ServiceHost.publish, "(self, name: 'str', obj: 'Binder') -> 'None'"),
]


@pytest.mark.parametrize("function,signature", SIGNATURES)
def test_signatures_are_what_a_caller_writes(function, signature):
    assert str(inspect.signature(function)) == signature


def public_callables():
    for name in dravik.__all__:
        thing = getattr(dravik, name)
        if isinstance(thing, type) and not issubclass(thing, (BaseException, enum.Enum, tuple)):
            for attribute, value in vars(thing).items():
                if callable(value) and (not attribute.startswith("_") or attribute == "__init__"):
                    yield f"{name}.{attribute}", getattr(thing, attribute)
        elif callable(thing) and not isinstance(thing, type):
            yield name, thing


@pytest.mark.parametrize("name,function", list(public_callables()))
def test_every_public_callable_has_a_signature_and_a_docstring(name, function):
    inspect.signature(function)
    assert (inspect.getdoc(function) or "").strip(), name


def test_help_names_no_internal_types():
    text = pydoc.render_doc(dravik, renderer=pydoc.plaintext)
    assert ": handle" not in text and ") -> object" not in text
    assert "transact(self, /, code, data=None, flags=0, timeout=None)" in text
    for cls in (dravik.Binder, dravik.LocalObject, dravik.Parcel, dravik.ServiceManager, dravik.StatusError):
        assert "_native" not in pydoc.render_doc(cls, renderer=pydoc.plaintext)
        assert repr(cls) == f"<class 'dravik.{cls.__name__}'>"


STUB = os.path.join(os.path.dirname(dravik.__file__), "__init__.pyi")


def stub_classes():
    with open(STUB) as stub:
        tree = ast.parse(stub.read())
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def test_the_stub_declares_every_public_name_and_nothing_else():
    with open(STUB) as stub:
        tree = ast.parse(stub.read())
    declared = set()
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
    assert set(dravik.__all__) <= declared
    assert {name for name in declared if not hasattr(dravik, name)} == set()


@pytest.mark.parametrize("name", sorted(stub_classes()))
def test_the_stub_says_the_bases_and_members_each_class_has(name):
    node = stub_classes()[name]
    cls = getattr(dravik, name)
    for base in node.bases:
        expected = eval(ast.unparse(base), {"enum": enum, **vars(dravik),  # noqa: S307 - our stub
                                            "TimeoutError": TimeoutError, "PermissionError": PermissionError,
                                            "Exception": Exception, "str": str, "NamedTuple": tuple})
        assert issubclass(cls, expected), (name, ast.unparse(base))
    for member in node.body:
        if isinstance(member, ast.FunctionDef):
            assert hasattr(cls, member.name), (name, member.name)
        elif isinstance(member, ast.Assign) and issubclass(cls, enum.Enum):
            for target in member.targets:
                assert cls[target.id].value == ast.literal_eval(member.value), (name, target.id)
    if issubclass(cls, enum.Enum):
        listed = {t.id for m in node.body if isinstance(m, ast.Assign) for t in m.targets}
        assert listed == set(cls.__members__), name
    # And it leaves out nothing the class has of its own.
    stubbed = {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
    stubbed |= {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
    stubbed |= {t.id for m in node.body if isinstance(m, ast.Assign) for t in m.targets}
    assert {attribute for attribute in vars(cls) if not attribute.startswith("_")} <= stubbed, name


def test_value_types_are_an_enum():
    assert issubclass(dravik.ValueType, enum.Enum)
    assert [Parcel(v).next_type() for v in (1, "s", dravik.InterfaceToken("t"), None)] == [
        dravik.ValueType.INT32, dravik.ValueType.STRING16, dravik.ValueType.INTERFACE_TOKEN,
        dravik.ValueType.NULL_OBJECT]
    assert Parcel(Echo()).next_type() is dravik.ValueType.OBJECT


def test_caller_is_a_named_tuple_that_still_unpacks():
    seen = []

    class Who(dravik.LocalObject):
        descriptor = "test.IWho"

        def on_transact(self, code, data, reply, flags):
            seen.append(dravik.caller())

    Who().transact(1)
    (who,) = seen
    uid, pid = who
    assert (uid, pid) == (who.uid, who.pid) == (os.geteuid(), os.getpid())
    assert isinstance(who, tuple) and who._fields == ("uid", "pid")
    assert type(who) is dravik.Caller
    assert dravik.caller() is None


def eventually(condition, seconds=10.0):
    # The registry drops a connection's names once it sees the connection end; on a loaded
    # machine that may take a while.
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_leaving_a_host_ends_it_alone(registry, service_host, spawn_servicehost):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho")
    cpp = registry.manager.lookup("cpp.echo")
    assert list(cpp.transact(1)) == [1, 0]
    service_host.publish("py.kept", Echo())
    with dravik.ServiceHost(registry.socket) as other:
        other.publish("py.gone", Echo())
        assert registry.manager.list() == ["cpp.echo", "py.kept", "py.gone"]
        assert list(registry.manager.lookup("py.gone").transact(2)) == [2, 0]
    # Its names go with it; the other host, the handles and the registry's own stay.
    assert eventually(lambda: registry.manager.list() == ["cpp.echo", "py.kept"]), registry.manager.list()
    assert list(cpp.transact(3)) == [3, 0]
    assert registry.dravik("call", "py.kept", "4").stdout.startswith("Result: Parcel(i32 4")
    # Its end is not taken for the loss of the registry by whoever serves.
    assert dravik.serve_until_stopped(timeout=0.2) is None
    assert list(registry.manager.lookup("py.kept").transact(5)) == [5, 0]
    # Leaving it again does nothing.
    other.close()
    assert registry.manager.list() == ["cpp.echo", "py.kept"]


def test_shutdown_still_ends_every_host(registry, service_host):
    service_host.publish("py.one", Echo())
    other = dravik.ServiceHost(registry.manager)
    other.publish("py.two", Echo())
    assert registry.manager.list() == ["py.one", "py.two"]
    dravik.shutdown()
    # The handles of the ended platform end with it; a new one asks the registry.
    with pytest.raises(dravik.DeadObjectError):
        registry.manager.list()
    fresh = dravik.ServiceManager.at(registry.socket)
    assert eventually(lambda: fresh.list() == []), fresh.list()
    with pytest.raises(ValueError, match="closed"):
        other.publish("py.three", Echo())


class NoDescriptor(dravik.LocalObject):
    def on_transact(self, code, data, reply, flags):
        return None


class EmptyDescriptor(NoDescriptor):
    descriptor = ""


class NumberDescriptor(NoDescriptor):
    descriptor = 7


@pytest.mark.parametrize("cls", [NoDescriptor, EmptyDescriptor, NumberDescriptor])
def test_an_object_without_a_descriptor_is_refused_at_publish(registry, service_host, cls):
    with pytest.raises(TypeError, match=f"{cls.__name__}.*descriptor"):
        service_host.publish("py.nameless", cls())
    with pytest.raises(TypeError, match=f"{cls.__name__}.*descriptor"):
        registry.manager.register("py.nameless", cls())
    assert registry.manager.list() == []


@pytest.mark.parametrize("name,message", [
    ("", "cannot register '': status -22 (BAD_VALUE)"),
    ("line\nbreak", "cannot register 'line\\nbreak': status -22 (BAD_VALUE)"),
    ("taken", "cannot register 'taken': status -17 (ALREADY_EXISTS)"),
])
def test_a_refused_name_says_its_status_once(registry, service_host, spawn_servicehost, name, message):
    spawn_servicehost("echo", "taken", "demo.IEcho")
    for register in (registry.manager.register, service_host.publish):
        with pytest.raises(StatusError) as raised:
            register(name, Echo())
        assert str(raised.value) == message


# transact's arguments that are no code or no flags, and what the TypeError says.
BAD_CODES = [
    ((-1,), {}, r"code must be an int from 0 to 2\*\*32 - 1, not -1"),
    ((2**32,), {}, r"code must be an int from 0 to 2\*\*32 - 1, not 4294967296"),
    ((2**70,), {}, r"code must be an int from 0 to 2\*\*32 - 1, not 1180591620717411303424"),
    (("1",), {}, r"code must be an int from 0 to 2\*\*32 - 1, not str"),
    ((1.0,), {}, r"code must be an int from 0 to 2\*\*32 - 1, not float"),
    ((None,), {}, r"code must be an int from 0 to 2\*\*32 - 1, not NoneType"),
    ((1,), {"flags": -1}, r"flags must be an int from 0 to 2\*\*32 - 1, not -1"),
    ((1, None, "0"), {}, r"flags must be an int from 0 to 2\*\*32 - 1, not str"),
    ((1, "data"), {}, r"data must be a Parcel or None, not str"),
]


@pytest.mark.parametrize("args,kwargs,message", BAD_CODES)
def test_a_bad_code_is_refused_with_a_type_error_that_says_why(args, kwargs, message):
    echo = Echo()
    with pytest.raises(TypeError, match=message):
        echo.transact(*args, **kwargs)
    assert list(echo.transact(7)) == [7, 0]


def test_leaving_a_host_of_an_in_process_registry_drops_its_names_alone():
    names = dravik.ServiceManager.in_process()
    with dravik.ServiceHost(names) as kept:
        with dravik.ServiceHost(names) as other:
            kept.publish("py.kept", Echo())
            other.publish("py.gone", Echo())
            with pytest.raises(StatusError) as raised:
                kept.publish("py.gone", Echo())
            assert raised.value.status == dravik.ALREADY_EXISTS
            assert names.list() == ["py.kept", "py.gone"]
        assert names.list() == ["py.kept"]
        assert list(names.lookup("py.kept").transact(1)) == [1, 0]
    assert names.list() == []


def test_an_object_a_host_of_this_process_published_is_looked_up_as_itself(registry, service_host):
    echo = Echo()
    service_host.publish("py.mine", echo)
    with dravik.ServiceHost(registry.socket) as other:
        other.publish("py.other", Echo())
        found = registry.manager.lookup("py.mine")
        assert found is echo and found.is_local
        assert registry.manager.lookup("py.other").is_local
    # Once that host is closed, so is the way to what it published.
    assert eventually(lambda: registry.manager.lookup("py.other") is None)
    assert registry.manager.lookup("py.mine") is echo


def registry_connections(registry):
    # The sockets registryd holds, its listener aside: one for each connection it serves.
    folder = f"/proc/{registry.pid}/fd"
    sockets = 0
    for fd in os.listdir(folder):
        try:
            sockets += os.readlink(os.path.join(folder, fd)).startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return sockets - 1


def test_hosts_of_one_process_share_its_one_connection_to_the_registry(registry, service_host):
    kept = Echo()
    service_host.publish("py.kept", kept)
    assert registry_connections(registry) == 1
    with dravik.ServiceHost(registry.socket) as other:
        other.publish("py.gone", Echo())
        other.publish("py.gone.too", Echo())
        # A name one host of the process holds is not another's, as between processes.
        with pytest.raises(StatusError) as raised:
            service_host.publish("py.gone", Echo())
        assert raised.value.status == dravik.ALREADY_EXISTS
        assert registry.manager.list() == ["py.kept", "py.gone", "py.gone.too"]
        assert registry_connections(registry) == 1
    # Its names are gone when close() returns, over the connection that stays.
    assert registry.manager.list() == ["py.kept"]
    assert registry_connections(registry) == 1
    assert registry.manager.lookup("py.kept") is kept
    service_host.publish("py.gone", Echo())  # free now, for the host that serves on
    assert registry.dravik("call", "py.kept", "4").stdout.startswith("Result: Parcel(i32 4")
    assert registry.manager.list() == ["py.kept", "py.gone"]


def test_closing_a_host_logs_what_it_could_not_unregister_and_raises_nothing(registry, caplog):
    host = dravik.ServiceHost(registry.socket)
    host.publish("py.taken", Echo())
    host.publish("py.held", Echo())
    # A name taken away meanwhile is no failure of the host's: it is simply not there.
    registry.manager.unregister("py.taken")
    assert registry.manager.list() == ["py.held"]
    registry._daemon.terminate()
    registry._daemon.wait(30)
    with caplog.at_level(logging.WARNING, logger="dravik"):
        host.close()
    assert host.closed
    assert [(r.name, r.levelno) for r in caplog.records] == [("dravik", logging.WARNING)]
    assert caplog.records[0].getMessage() == "ServiceHost: cannot unregister 'py.held': status -32 (DEAD_OBJECT)"


def test_unregister_takes_away_a_name_of_this_process_and_says_why_not_for_others(registry, service_host,
                                                                                 spawn_servicehost):
    spawn_servicehost("echo", "cpp.echo", "demo.ICppEcho")
    service_host.publish("py.mine", Echo())
    assert registry.manager.unregister("py.mine") is None
    assert registry.manager.list() == ["cpp.echo"]
    for absent in ("py.mine", "py.never", ""):
        with pytest.raises(dravik.NotFoundError, match=r"cannot unregister .*\(NAME_NOT_FOUND\)$"):
            registry.manager.unregister(absent)
    # Another process's name: root may take it, anyone else is refused.
    if os.geteuid() == 0:
        registry.manager.unregister("cpp.echo")
        assert registry.manager.list() == []
    else:
        with pytest.raises(dravik.PermissionDeniedError):
            registry.manager.unregister("cpp.echo")
        assert registry.manager.list() == ["cpp.echo"]
