"""The statuses, exceptions and value types the native module hands out."""

from __future__ import annotations

import enum
from typing import NamedTuple, Optional

from dravik import _native
from dravik._native import Parcel


class Status(enum.IntEnum):
    """A platform status: 0 is OK, the failures are negative. Each is still its int, so either
    may be given or compared wherever a status goes."""

    OK = _native.OK
    PERMISSION_DENIED = _native.PERMISSION_DENIED
    NAME_NOT_FOUND = _native.NAME_NOT_FOUND
    NO_MEMORY = _native.NO_MEMORY
    ALREADY_EXISTS = _native.ALREADY_EXISTS
    BAD_VALUE = _native.BAD_VALUE
    DEAD_OBJECT = _native.DEAD_OBJECT
    UNKNOWN_TRANSACTION = _native.UNKNOWN_TRANSACTION
    NOT_ENOUGH_DATA = _native.NOT_ENOUGH_DATA
    BAD_TYPE = _native.BAD_TYPE
    BAD_PARCEL = _native.BAD_PARCEL
    TOO_LARGE = _native.TOO_LARGE
    TOO_MANY_PEERS = _native.TOO_MANY_PEERS
    TIMED_OUT = _native.TIMED_OUT
    UNKNOWN_ERROR = _native.UNKNOWN_ERROR
    QUOTA_EXCEEDED = _native.QUOTA_EXCEEDED
    WOULD_BLOCK = _native.WOULD_BLOCK


class StatusError(Exception):
    """A platform call failed: `.status` is the status (a Status, or the int a peer answered
    that is none of them), `.name` its name.

    For a transaction answered with a status other than OK, `.reply` is the parcel that came back
    with it (the tool prints it too); otherwise None. Made with a status that has a class of its
    own, it is one of that class, as OSError(errno.ENOENT, ...) is a FileNotFoundError:
    TimedOutError, PermissionDeniedError, DeadObjectError, NotFoundError.
    """

    def __new__(cls, status: int, message: str = "", reply: Optional[Parcel] = None):
        if cls is StatusError:
            cls = _CLASS_OF_STATUS.get(status, StatusError)
        # Nothing for the built-in bases to read: OSError would take the status for an errno.
        return super().__new__(cls)

    def __init__(self, status: int, message: str = "", reply: Optional[Parcel] = None) -> None:
        # `args` keeps them all, so that the error pickles as it was made.
        self.args = (status, message, reply) if reply is not None else (status, message)
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status
        self.name = _native.status_name(status)
        self.message = message
        self.reply = reply

    def __str__(self) -> str:
        said = f"status {int(self.status)} ({self.name})"
        return f"{self.message}: {said}" if self.message else said

    def __reduce__(self):
        return type(self), self.args


class TimedOutError(StatusError, TimeoutError):
    """TIMED_OUT: the call's deadline passed before its answer came."""


class PermissionDeniedError(StatusError, PermissionError):
    """PERMISSION_DENIED: the peer or the registry refused the caller."""


class DeadObjectError(StatusError):
    """DEAD_OBJECT: the object, or its process, or the way to it, is gone."""


class NotFoundError(StatusError):
    """NAME_NOT_FOUND: no such name or object."""


_CLASS_OF_STATUS = {
    Status.TIMED_OUT: TimedOutError,
    Status.PERMISSION_DENIED: PermissionDeniedError,
    Status.DEAD_OBJECT: DeadObjectError,
    Status.NAME_NOT_FOUND: NotFoundError,
}


class ValueType(enum.Enum):
    """The type of one value in a parcel, as Parcel.next_type() gives it."""

    INT32 = 1
    STRING16 = 2
    INTERFACE_TOKEN = 3
    NULL_OBJECT = 4
    OBJECT = 5


class Caller(NamedTuple):
    """Whoever sent the transaction being handled, as dravik.caller() gives it."""

    uid: int
    pid: int


class InterfaceToken(str):
    """A str written as an interface token, not a string16: `Parcel(InterfaceToken("demo.IEcho"))`."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"InterfaceToken({str.__repr__(self)})"
