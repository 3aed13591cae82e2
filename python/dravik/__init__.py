"""Services and calls of the dravik IPC platform from Python.

    import dravik
    manager = dravik.ServiceManager.default()       # $REGISTRY_SOCKET, else /run/registry.sock
    echo = manager.lookup("demo.echo")              # None when no such name is registered
    reply = echo.transact(1, dravik.Parcel(dravik.InterfaceToken("demo.IEcho"), 7, "hi"))
    print(reply)                                    # Parcel(i32 1 (0x00000001), ...), as dravik shows it

A service subclasses LocalObject with a `descriptor` and an `on_transact`; ServiceHost registers
it, serve_until_stopped() serves it. Every failure of a platform call raises StatusError, whose
`.status` and `.name` say why. The fixtures `registry` and `service_host` are in
dravik.pytest_plugin (`pytest_plugins = ["dravik.pytest_plugin"]`).
"""

from dravik import _native
from dravik._native import (
    Binder,
    LocalObject,
    Parcel,
    ServiceManager,
    ValueType,
    caller,
    status_name,
)
from dravik._native import (
    ALREADY_EXISTS,
    BAD_PARCEL,
    BAD_TYPE,
    BAD_VALUE,
    DEAD_OBJECT,
    INTERFACE_QUERY_CODE,
    MAX_TRANSACTION_SIZE,
    NAME_NOT_FOUND,
    NO_MEMORY,
    NOT_ENOUGH_DATA,
    OK,
    PERMISSION_DENIED,
    QUOTA_EXCEEDED,
    TIMED_OUT,
    TOO_LARGE,
    TOO_MANY_PEERS,
    UNKNOWN_ERROR,
    UNKNOWN_TRANSACTION,
)
from dravik._types import InterfaceToken, StatusError
from dravik._host import (
    PrivateRegistry,
    ServiceHost,
    dravik_path,
    registryd_path,
    serve_until_stopped,
    shutdown,
    stop,
)

__all__ = [
    "Binder", "InterfaceToken", "LocalObject", "Parcel", "PrivateRegistry", "ServiceHost",
    "ServiceManager", "StatusError", "ValueType", "caller", "dravik_path", "registryd_path",
    "serve_until_stopped", "shutdown", "status_name", "stop",
]

# Handler threads must not outlive the interpreter they call into, and threads still in a call
# must not come back into it once it finalizes.
import atexit as _atexit

_atexit.register(_native._exiting)
