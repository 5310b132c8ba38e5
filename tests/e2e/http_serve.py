#!/usr/bin/env python3
"""Serve a file of random bytes on the loopback while a boot runs.

    http_serve.py --bytes N -- COMMAND ARG...

Makes a file of N random bytes in a fresh temporary directory, serves that
directory over HTTP from 127.0.0.1 on a port the host's kernel picks (bound
before the boot starts, so parallel runs never collide), then runs COMMAND
with every "@PORT@" in its arguments replaced by the port, every "@BYTES@"
by the file's size and every "@MD5@" by its md5 (hex). QEMU's user-mode network maps the guest's 10.0.2.2
to the host's loopback, so the guest fetches http://10.0.2.2:PORT/file and
prints the md5 of what it got; the command (tools/qemu_run.py) expects that
line with the host's md5. A POST to any path is answered with the md5 of
its body decoded from base64 (busybox wget posts a file as a C string, cut
at its first zero byte, so the guest sends the file back encoded and the
boot expects the same md5 again). The server stops when the command
ends; the command's exit status is this program's.
"""
import argparse
import base64
import functools
import hashlib
import http.server
import os
import subprocess
import sys
import tempfile
import threading


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, fmt, *args):
        # One line per request on stderr: kept in the test's output, and
        # enough to tell whether the guest ever reached the server.
        sys.stderr.write("http_serve: %s\n" % (fmt % args))

    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        chunks = []
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        try:
            got = base64.b64decode(b"".join(chunks).replace(b"\n", b""), validate=True)
            body = (hashlib.md5(got).hexdigest() + "\n").encode()
        except ValueError:
            left = -1
            body = b"not base64\n"
        self.send_response(200 if left == 0 else 400)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bytes", type=int, default=2 << 20)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        ap.error("no command")
    with tempfile.TemporaryDirectory(prefix="http_serve.") as root:
        data = os.urandom(args.bytes)
        with open(os.path.join(root, "file"), "wb") as f:
            f.write(data)
        md5 = hashlib.md5(data).hexdigest()
        handler = functools.partial(QuietHandler, directory=root)
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        port = server.server_address[1]
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        print(f"http_serve: {args.bytes} bytes, md5 {md5}, on 127.0.0.1:{port}", flush=True)
        try:
            sub = [a.replace("@PORT@", str(port)).replace("@BYTES@", str(args.bytes))
                   .replace("@MD5@", md5) for a in cmd]
            status = subprocess.call(sub)
        finally:
            server.shutdown()
            server.server_close()
            thread.join()
    return status


if __name__ == "__main__":
    sys.exit(main())
