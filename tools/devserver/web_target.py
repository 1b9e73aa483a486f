#!/usr/bin/env python3
"""A static web page, one of the demo's local targets.

    python3 tools/devserver/web_target.py 127.0.0.1 8081 tools/devserver/demo-www

Serves the files of the folder, one thread per connection, with the same listen backlog
as the echo target (python3 -m http.server keeps socketserver's 5).
"""

import functools
import http.server
import sys
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
from echo_target import LISTEN_BACKLOG, serve  # noqa: E402


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = LISTEN_BACKLOG


def main():
    if len(sys.argv) != 4 or not sys.argv[2].isdigit():
        sys.exit("usage: web_target.py HOST PORT FOLDER")
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[3])
    serve("web", Server((sys.argv[1], int(sys.argv[2])), handler))


if __name__ == "__main__":
    main()
