"""The exception and value types the native module hands out."""

from __future__ import annotations


class StatusError(Exception):
    """A platform call failed: `.status` is the status, `.name` its name.

    For a transaction answered with a status other than OK, `.reply` is the parcel that came back
    with it (the tool prints it too); otherwise None.
    """

    def __init__(self, status: int, message: str = "", reply=None) -> None:
        from dravik._native import status_name

        self.status = status
        self.name = status_name(status)
        self.reply = reply
        super().__init__(f"{message}: status {status} ({self.name})" if message else
                         f"status {status} ({self.name})")


class InterfaceToken(str):
    """A str written as an interface token, not a string16: `Parcel(InterfaceToken("demo.IEcho"))`."""

    __slots__ = ()

    def __repr__(self) -> str:
        return f"InterfaceToken({str.__repr__(self)})"
