"""Services written in Python for the tests, importable and runnable as a host of their own:

    python3 services.py KIND NAME [KIND NAME]...      (echo, bounce, slow)
"""

import sys
import time

import dravik


class Echo(dravik.LocalObject):
    """Answers code, flags, then every value it was sent."""
    descriptor = "test.IEcho"

    def on_transact(self, code, data, reply, flags):
        reply.write(code)
        reply.write(flags)
        for value in data:
            reply.write(value)


class Bounce(dravik.LocalObject):
    """servicehost's bounce, in Python: token, depth, peer -> depth then the peer's reply values,
    after calling the peer with depth - 1 and itself."""
    descriptor = "test.IBounce"

    def on_transact(self, code, data, reply, flags):
        data.read_interface_token()
        depth = data.read_int32()
        peer = data.read_object()
        reply.write(depth)
        if depth > 0 and peer is not None:
            answer = peer.transact(code, dravik.Parcel(dravik.InterfaceToken(self.descriptor), depth - 1, self))
            for value in answer:
                reply.write(value)


class Slow(dravik.LocalObject):
    """Sleeps for the int32 milliseconds after the token, then answers them."""
    descriptor = "test.ISlow"

    def on_transact(self, code, data, reply, flags):
        data.read_interface_token()
        ms = data.read_int32()
        time.sleep(ms / 1000)
        reply.write(ms)


KINDS = {"echo": Echo, "bounce": Bounce, "slow": Slow}


def main(words):
    with dravik.ServiceHost() as host:
        for kind, name in zip(words[::2], words[1::2]):
            host.publish(name, KINDS[kind]())
        print("ready", flush=True)
        return 0 if host.serve_until_stopped() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
