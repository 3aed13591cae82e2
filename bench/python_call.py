"""One round of calls from Python, for bench/table_bench.cpp's Python row.

    python3 bench/python_call.py SOCKET NAME INTERFACE WARM CALLS [TIMEOUT]

Looks NAME up in the registry at SOCKET, checks once that it echoes a token and an int32, makes
WARM calls that do not count, then CALLS calls of transact with the same parcel (and, given
TIMEOUT, timeout=TIMEOUT seconds), and prints the microseconds a call took on average over them. The clock runs inside Python, so the
interpreter's start and the import are not in the figure; bench/cpp_call.cpp is the same loop in
C++, run the same way.
"""

import sys
import time

import dravik


def main() -> int:
    socket, name, interface, warm, calls = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
    timeout = float(sys.argv[6]) if len(sys.argv) > 6 else None
    echo = dravik.ServiceManager.at(socket).lookup(name)
    if echo is None:
        print(f"python_call: no service {name!r} at {socket}", file=sys.stderr)
        return 1
    request = dravik.Parcel(dravik.InterfaceToken(interface), 7)
    # The echo host answers its code, status 0, then what it was sent.
    got = list(echo.transact(1, request, timeout=timeout))
    if got != [1, 0, interface, 7]:
        print(f"python_call: unexpected reply {got!r}", file=sys.stderr)
        return 1
    for _ in range(warm):
        echo.transact(1, request, timeout=timeout)
    start = time.perf_counter_ns()
    for _ in range(calls):
        echo.transact(1, request, timeout=timeout)
    elapsed = time.perf_counter_ns() - start
    print(f"{elapsed / 1000 / calls:.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
