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


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    if len(sys.argv) != 3 or not sys.argv[2].isdigit():
        sys.exit("usage: echo_target.py HOST PORT")
    with Server((sys.argv[1], int(sys.argv[2])), Echo) as server:
        print(f"echo target on {sys.argv[1]}:{server.server_address[1]}", flush=True)
        try:
            server.serve_forever()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    main()
