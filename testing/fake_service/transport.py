"""A TCP relay in front of the gRPC server, so that a fault can reset the
connection that carries a call (started with `--transport-faults`).

Each client connection gets its own connection to the gRPC server. The gRPC
server sees the relay's side of that connection as the call's peer, which is
how a call finds the client connection to reset.
"""

from __future__ import annotations

import select
import socket
import struct
import threading
from typing import Dict, Optional


class _Pair:
    def __init__(self, client: socket.socket, backend: socket.socket):
        self.client = client
        self.backend = backend
        self.reset = False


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
        names it, "ipv4:127.0.0.1:PORT") is a relay connection."""
        try:
            port = int(peer.rsplit(":", 1)[1])
        except (IndexError, ValueError):
            return False
        with self.lock:
            pair = self.pairs.get(port)
        if pair is None:
            return False
        pair.reset = True
        # Linger 0 turns the close into a reset; shutting the reading side wakes
        # the relay thread, which closes the socket.
        pair.client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            pair.client.shutdown(socket.SHUT_RD)
        except OSError:
            pass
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

    @staticmethod
    def _pump(pair: _Pair):
        other = {pair.client: pair.backend, pair.backend: pair.client}
        while not pair.reset:
            readable, _, _ = select.select(list(other), [], [])
            for s in readable:
                try:
                    data = s.recv(65536)
                except OSError:
                    return
                if not data or pair.reset:
                    return
                try:
                    other[s].sendall(data)
                except OSError:
                    return


def start(host: str, backend_port: int) -> Optional[Relay]:
    relay = Relay(host, backend_port)
    threading.Thread(target=relay.serve_forever, daemon=True).start()
    return relay
