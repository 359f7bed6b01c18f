#!/usr/bin/env python3
"""HTTPS peer for the one-click unsubscribe tests.

Listens on --host (127.0.0.1) and --port (a free one), written to --port-file once ready, answers by path and
appends every request it receives to --log as one JSON object per line:
    /status/<code>  answers with that status
    /redirect       302 to /followed
    /cookie         200 with a Set-Cookie header
    /slow           waits 30 seconds before answering 200
    anything else   200
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    log_path = ""

    def log_message(self, *args):  # keep the test output quiet
        pass

    def record(self, body):
        entry = {
            "method": self.command,
            "path": self.path,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("latin-1"),
        }
        with LOCK, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        status, headers = 200, {}
        if self.path.startswith("/status/"):
            status = int(self.path.split("/")[2])
        elif self.path == "/redirect":
            status, headers = 302, {"Location": "/followed"}
        elif self.path == "/cookie":
            headers = {"Set-Cookie": "session=secret; Path=/"}
        elif self.path == "/slow":
            time.sleep(30)
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", "2")
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(b"ok")

    do_POST = answer
    do_GET = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()

    Handler.log_path = args.log
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    temporary = args.port_file + ".tmp"
    with open(temporary, "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(temporary, args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
