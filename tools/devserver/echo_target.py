#!/usr/bin/env python3
"""A TCP echo service, one of the demo's local targets.

    python3 tools/devserver/echo_target.py 127.0.0.1 8082

Sends every byte it receives straight back, one thread per connection.
"""

import socketserver
import sys


class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while data := self.request.recv(65536):
            self.request.sendall(data)


# The listen backlog of both demo targets. The agent probes up to 16 mappings at once, and
# frpc opens a connection for each visitor besides: socketserver's default of 5 drops the
# connections past it while the server is busy, and a probe that finds its connection
# dropped reports the target unreachable.
LISTEN_BACKLOG = 128


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = LISTEN_BACKLOG


def serve(kind, server):
    """Serves until interrupted, after saying where."""
    with server:
        host, port = server.server_address[:2]
        print(f"{kind} target on {host}:{port}", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit("usage: echo_target.py HOST PORT")
    serve("echo", Server((sys.argv[1], int(sys.argv[2])), Echo))


if __name__ == "__main__":
    main()
