"""Services and calls of the dravik IPC platform from Python.

    import dravik
    manager = dravik.ServiceManager.default()       # $REGISTRY_SOCKET, else /run/registry.sock
    echo = manager.lookup("demo.echo")              # None when no such name is registered
    reply = echo.transact(1, dravik.Parcel(dravik.InterfaceToken("demo.IEcho"), 7, "hi"))
    print(reply)                                    # Parcel(i32 1 (0x00000001), ...), as dravik shows it

A service subclasses LocalObject with a `descriptor` and an `on_transact`; ServiceHost registers
it, serve_until_stopped() serves it. Every failure of a platform call raises StatusError, whose
`.status` (a Status) and `.name` say why; the statuses callers handle have classes of their own:
TimedOutError (also a TimeoutError), PermissionDeniedError (also a PermissionError),
DeadObjectError and NotFoundError. The fixtures `registry` and `service_host` are in
dravik.pytest_plugin (`pytest_plugins = ["dravik.pytest_plugin"]`).
"""

from dravik import _native
from dravik._native import (
    Binder,
    LocalObject,
    Parcel,
    ServiceManager,
    caller,
    status_name,
)
from dravik._native import INTERFACE_QUERY_CODE, MAX_TRANSACTION_SIZE
from dravik._types import (
    Caller,
    DeadObjectError,
    InterfaceToken,
    NotFoundError,
    PermissionDeniedError,
    Status,
    StatusError,
    TimedOutError,
    ValueType,
)
from dravik._host import (
    PrivateDevice,
    PrivateRegistry,
    ServiceHost,
    bridge_path,
    dravik_path,
    registryd_path,
    serve_until_stopped,
    shutdown,
    stop,
)

# Each status by its name too, as before the enum: dravik.TIMED_OUT is Status.TIMED_OUT.
OK = Status.OK
PERMISSION_DENIED = Status.PERMISSION_DENIED
NAME_NOT_FOUND = Status.NAME_NOT_FOUND
NO_MEMORY = Status.NO_MEMORY
ALREADY_EXISTS = Status.ALREADY_EXISTS
BAD_VALUE = Status.BAD_VALUE
DEAD_OBJECT = Status.DEAD_OBJECT
UNKNOWN_TRANSACTION = Status.UNKNOWN_TRANSACTION
NOT_ENOUGH_DATA = Status.NOT_ENOUGH_DATA
BAD_TYPE = Status.BAD_TYPE
BAD_PARCEL = Status.BAD_PARCEL
TOO_LARGE = Status.TOO_LARGE
TOO_MANY_PEERS = Status.TOO_MANY_PEERS
TIMED_OUT = Status.TIMED_OUT
UNKNOWN_ERROR = Status.UNKNOWN_ERROR
QUOTA_EXCEEDED = Status.QUOTA_EXCEEDED
WOULD_BLOCK = Status.WOULD_BLOCK

__all__ = [
    "Binder", "Caller", "DeadObjectError", "InterfaceToken", "LocalObject", "NotFoundError", "Parcel",
    "PermissionDeniedError", "PrivateDevice", "PrivateRegistry", "ServiceHost", "ServiceManager", "Status",
    "StatusError", "TimedOutError", "ValueType", "bridge_path", "caller", "dravik_path", "registryd_path",
    "serve_until_stopped", "shutdown", "status_name", "stop",
]

# Every class is dravik's where help(), repr() and tracebacks name it, wherever it is made.
for _class in (Binder, Caller, DeadObjectError, InterfaceToken, LocalObject, NotFoundError, Parcel,
               PermissionDeniedError, PrivateDevice, PrivateRegistry, ServiceHost, ServiceManager, Status, StatusError,
               TimedOutError, ValueType):
    _class.__module__ = __name__
for _function in (caller, status_name):
    _function.__module__ = __name__
del _class, _function

# Handler threads must not outlive the interpreter they call into, and threads still in a call
# must not come back into it once it finalizes.
import atexit as _atexit

_atexit.register(_native._exiting)
