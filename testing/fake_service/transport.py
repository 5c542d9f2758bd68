"""A TCP relay in front of the gRPC server, so that a fault can reset the
connection that carries a call (started with `--transport-faults`).

Each client connection gets its own connection to the gRPC server. The gRPC
server sees the relay's side of that connection as the call's peer, which is
how a call finds the client connection to reset.

A reset discards what the client has not received, so it comes only once
everything the server wrote before it has reached the client: the relay
sends the server a PING of its own, forwards every frame the server wrote
before the PING's acknowledgement, waits until the client's side has
acknowledged every byte forwarded, and only then resets. That is why the
relay knows HTTP/2's frames: it forwards whole frames only, so that its PING
goes in between two of the client's, and it keeps the acknowledgement of its
PING from the client.
"""

from __future__ import annotations

import fcntl
import itertools
import os
import select
import socket
import struct
import termios
import threading
import time
from typing import Dict, Optional

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
FRAME_HEADER = 9
PING, ACK = 0x6, 0x1
# Bounds against a hang, not measurements: a client that reads nothing may
# never acknowledge what it was sent; the connection is reset all the same.
DRAIN_WAIT_S = 10.0
RESET_WAIT_S = 20.0

_opaque = itertools.count(1)


def _frames_end(buf: bytearray) -> int:
    """The length of the whole frames at the start of `buf`."""
    at = 0
    while len(buf) - at >= FRAME_HEADER:
        end = at + FRAME_HEADER + int.from_bytes(buf[at:at + 3], "big")
        if end > len(buf):
            break
        at = end
    return at


def _unsent(sock: socket.socket) -> int:
    """Bytes written to `sock` that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


class _Pair:
    def __init__(self, client: socket.socket, backend: socket.socket):
        self.client = client
        self.backend = backend
        self.reset = False
        self.wake_r, self.wake_w = os.pipe()
        self.lock = threading.Lock()
        self.closed = False  # the relay thread has ended; the pipe is gone
        self.reset_asked = False
        self.ping: Optional[bytes] = None  # the relay's PING payload, once sent
        self.reset_done = threading.Event()

    def hard_reset(self):
        """Resets the client connection now. Linger 0 turns the close into a
        reset; shutting the reading side wakes the relay thread, which closes
        the socket."""
        self.reset = True
        try:
            self.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.client.shutdown(socket.SHUT_RD)
        except OSError:
            pass


class Relay:
    def __init__(self, host: str, backend_port: int):
        self.backend = (host, backend_port)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((host, 0))
        self.listener.listen(128)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.pairs: Dict[int, _Pair] = {}  # relay-side local port -> pair

    def serve_forever(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def reset(self, peer: str) -> bool:
        """Resets the client connection of the call whose peer (as the gRPC server
        names it, "ipv4:127.0.0.1:PORT") is a relay connection, once what the
        server wrote before has reached the client; returns when it is reset."""
        try:
            port = int(peer.rsplit(":", 1)[1])
        except (IndexError, ValueError):
            return False
        with self.lock:
            pair = self.pairs.get(port)
        if pair is None:
            return False
        with pair.lock:
            if pair.closed:
                return True
            pair.reset_asked = True
            os.write(pair.wake_w, b"r")
        if not pair.reset_done.wait(RESET_WAIT_S):
            pair.hard_reset()
        return True

    def _relay(self, client: socket.socket):
        try:
            backend = socket.create_connection(self.backend)
        except OSError:
            client.close()
            return
        for s in (client, backend):
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        port = backend.getsockname()[1]
        pair = _Pair(client, backend)
        with self.lock:
            self.pairs[port] = pair
        try:
            self._pump(pair)
        finally:
            with self.lock:
                self.pairs.pop(port, None)
            client.close()
            backend.close()
            with pair.lock:
                pair.closed = True
                os.close(pair.wake_r)
                os.close(pair.wake_w)
            pair.reset_done.set()

    @staticmethod
    def _pump(pair: _Pair):
        # Bytes received and not forwarded yet (a frame not whole yet); the
        # client's side starts with the connection preface.
        pending = {pair.client: bytearray(), pair.backend: bytearray()}
        preface = len(PREFACE)
        while not pair.reset:
            readable, _, _ = select.select([pair.client, pair.backend, pair.wake_r], [], [])
            if pair.wake_r in readable:
                os.read(pair.wake_r, 64)
                if pair.reset_asked and pair.ping is None and preface == 0:
                    pair.ping = struct.pack(">Q", next(_opaque))
                    header = len(pair.ping).to_bytes(3, "big") + bytes([PING, 0]) + bytes(4)
                    try:
                        pair.backend.sendall(header + pair.ping)
                    except OSError:
                        return
                elif pair.reset_asked and pair.ping is None:
                    pair.hard_reset()  # no call can have started yet
                    return
            for s in (pair.client, pair.backend):
                if s not in readable:
                    continue
                try:
                    data = s.recv(65536)
                except OSError:
                    return
                if not data or pair.reset:
                    return
                buf = pending[s]
                buf += data
                if s is pair.client and preface:
                    taken = min(preface, len(buf))
                    preface -= taken
                    out = bytearray(buf[:taken])
                    del buf[:taken]
                else:
                    out = bytearray()
                acked = False
                end = _frames_end(buf)
                at = 0
                while at < end:
                    length = int.from_bytes(buf[at:at + 3], "big")
                    frame_end = at + FRAME_HEADER + length
                    if (s is pair.backend and pair.ping is not None and buf[at + 3] == PING
                            and buf[at + 4] & ACK and buf[at + FRAME_HEADER:frame_end] == pair.ping):
                        acked = True  # the relay's own: the client never asked for it
                    else:
                        out += buf[at:frame_end]
                    at = frame_end
                del buf[:end]
                other = pair.backend if s is pair.client else pair.client
                try:
                    other.sendall(out)
                except OSError:
                    return
                if acked:
                    Relay._reset_once_received(pair)
                    return

    @staticmethod
    def _reset_once_received(pair: _Pair):
        """Every frame the server wrote before the relay's PING is forwarded:
        resets the client connection once the client's side has acknowledged
        all of it."""
        give_up = time.monotonic() + DRAIN_WAIT_S
        try:
            while _unsent(pair.client) > 0 and time.monotonic() < give_up:
                time.sleep(0.001)
        except OSError:
            pass
        pair.hard_reset()


def start(host: str, backend_port: int) -> Optional[Relay]:
    relay = Relay(host, backend_port)
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    return relay
