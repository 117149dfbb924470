#!/usr/bin/env python3
"""HTTPS file server with per-path faults, for the loader's client tests.

    fault_server.py --root DIR --cert server.pem --key server.key
                    [--faults faults.json] [--request-log FILE]
                    [--lifetime SECONDS] [--port N]

Binds 127.0.0.1 on a free port (or on N), prints "PORT <n>" on stdout, and
exits when its lifetime runs out or its stdin reaches EOF (the test closed
the pipe or died). See README.md for the fault options.
"""

import argparse
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse

VERBOSE = bool(os.environ.get("FAULT_SERVER_VERBOSE"))


def load_faults(path):
    """Faults are re-read per request so a test can change them between requests."""
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        faults = json.load(f)
    if not isinstance(faults, dict):
        raise ValueError("faults file must hold a JSON object")
    return faults


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Drops idle keep-alive connections so their threads do not pile up.
    timeout = 60

    def log_message(self, format, *args):
        if VERBOSE:
            sys.stderr.write("fault_server: %s\n" % (format % args))

    def do_GET(self):
        self.serve(head=False)

    def do_HEAD(self):
        self.serve(head=True)

    def serve(self, head):
        srv = self.server
        srv.log_request_line(self.command, self.path, self.headers.get("Range"))
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        try:
            fault = srv.fault_for(path, self.command)
        except (OSError, ValueError) as e:
            sys.stderr.write("fault_server: bad faults file: %s\n" % e)
            self.reply_empty(500, None, head)
            return
        reason = fault.get("reason")  # None means the standard phrase

        if head and "head_delay" in fault:
            time.sleep(float(fault["head_delay"]))

        for code in fault.get("interim", []):
            # Informational answers before the real one, as CDNs send them.
            self.send_response_only(int(code))
            if int(code) == 103:
                self.send_header("Link", "</style.css>; rel=preload; as=style")
            self.end_headers()

        if "redirect" in fault:
            self.reply_empty(302, reason, head, {"Location": fault["redirect"]})
            return

        data = srv.read_file(path)
        checksum = None
        if data is not None:
            checksum = self.checksum_header(data, fault.get("checksum"))

        status = int(fault.get("status", 200))
        if status != 200:
            extra = {"X-Checksum-SHA256": checksum} if checksum else {}
            if "retry_after" in fault:
                extra["Retry-After"] = str(fault["retry_after"])
            self.reply_empty(status, reason, head, extra)
            return
        if data is None:
            self.reply_empty(404, reason, head)
            return

        validators = {}
        if fault.get("etag", True):
            validators["ETag"] = '"%s"' % hashlib.sha256(data).hexdigest()[:20]
        length = int(fault.get("length", len(data)))
        start = self.range_start(fault, validators.get("ETag"), length)
        if start is not None and start >= length:
            self.reply_empty(416, reason, head, {"Content-Range": "bytes */%d" % length})
            return
        offset = start or 0
        body = data[offset:length]
        trailing = 0 if head else int(fault.get("trailing", 0))
        body += b"\x5a" * trailing
        if start is None:
            self.send_response(200, reason)
        else:
            self.send_response(206, reason)
            self.send_header("Content-Range", "bytes %d-%d/%d" % (offset, length - 1, length))
        self.send_header("Content-Type", "application/octet-stream")
        if fault.get("ranges", True):
            self.send_header("Accept-Ranges", "bytes")
        for name, value in validators.items():
            self.send_header(name, value)
        if checksum:
            self.send_header("X-Checksum-SHA256", checksum)
        for name, value in fault.get("headers", {}).items():
            self.send_header(name, value)
        no_length = fault.get("no_length")
        if no_length and not (no_length == "GET" and head):
            if not head:
                # The body is delimited by the end of the connection.
                self.send_header("Connection", "close")
                self.close_connection = True
        elif "announce" in fault and not head:
            self.send_header("Content-Length", str(int(fault["announce"])))
        else:
            self.send_header("Content-Length", str(length - offset + trailing))
        self.end_headers()
        if head:
            return

        if fault.get("endless"):
            self.send_endless(body, path)
            return

        drop = srv.next_drop(path, fault, offset, length)
        if drop is not None:
            self.send_body(body[: drop - offset], fault.get("rate"), path)
            self.drop_connection()
        elif "drop_after" in fault:
            self.send_body(body[: int(fault["drop_after"])], fault.get("rate"), path)
            self.drop_connection()
        elif "stall_after" in fault:
            self.send_body(body[: int(fault["stall_after"])], fault.get("rate"), path)
            self.wait_for_client_to_leave()
        else:
            self.send_body(body, fault.get("rate"), path)
            if len(body) < length - offset + trailing:
                # Announced more than we have: end the connection short.
                self.close_connection = True

    def range_start(self, fault, etag, length):
        """The first byte asked for by "Range: bytes=N-", or None for the whole file."""
        asked = self.headers.get("Range")
        if not asked or not fault.get("ranges", True):
            return None
        condition = self.headers.get("If-Range")
        if condition is not None and condition != etag:
            return None  # the copy changed: the whole file, as RFC 9110 has it
        if not asked.startswith("bytes=") or "," in asked:
            return None
        first, _, last = asked[len("bytes="):].partition("-")
        if not first.isdigit() or last:
            return None  # only the open-ended form the loader sends
        return int(first)

    @staticmethod
    def checksum_header(data, mode):
        digest = hashlib.sha256(data).hexdigest()
        if mode is None:
            return digest
        if mode == "none":
            return None
        if mode == "upper":
            return digest.upper()
        if mode == "wrong":
            return hashlib.sha256(data + b"x").hexdigest()
        return str(mode)  # a literal, well-formed or deliberately not

    def reply_empty(self, status, reason, head, headers=None):
        self.send_response(status, reason)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        # 1xx, 204 and 304 never carry a body, so no length either.
        if status >= 200 and status not in (204, 304):
            self.send_header("Content-Length", "0")
        self.end_headers()

    def send_body(self, body, rate, path):
        try:
            self.write_body(body, rate)
        finally:
            self.server.count_sent(path, body)

    def write_body(self, body, rate):
        if not rate:
            self.wfile.write(body)
            return
        rate = float(rate)
        chunk = max(1, min(16384, int(rate / 20)))  # ~20 writes per second
        start = time.monotonic()
        for offset in range(0, len(body), chunk):
            delay = start + offset / rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self.wfile.write(body[offset : offset + chunk])

    def send_endless(self, body, path):
        # The body, then zero bytes for as long as the client reads them.
        sent = 0
        zeros = b"\0" * 65536
        self.close_connection = True
        try:
            self.wfile.write(body)
            sent = len(body)
            while time.monotonic() < self.server.deadline:
                self.wfile.write(zeros)
                sent += len(zeros)
        except OSError:
            pass
        finally:
            self.server.count_sent(path, b"", sent)

    def drop_connection(self):
        # SSLSocket.shutdown() discards the TLS state without sending
        # close_notify, so the client sees a bare TCP end mid-body.
        self.close_connection = True
        self.server.abrupt.add(self.connection)
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.connection.close()

    def wait_for_client_to_leave(self):
        # Hold the connection open without sending, until the client goes away
        # or the server's lifetime is over.
        self.close_connection = True
        self.connection.settimeout(0.5)
        while time.monotonic() < self.server.deadline:
            try:
                if not self.connection.recv(4096):
                    return
            except TimeoutError:
                continue
            except OSError:
                return


class FaultServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, root, context, faults_path, request_log, deadline, port=0):
        self.root = os.path.realpath(root)
        self.context = context
        self.faults_path = faults_path
        self.request_log = request_log
        self.deadline = deadline
        self.log_lock = threading.Lock()
        self.abrupt = set()  # connections closed on purpose without TLS close
        self.state_lock = threading.Lock()
        self.seen = {}     # (path, method) -> requests answered so far
        self.dropped = {}  # path -> the drop_at offsets already used
        super().__init__(("127.0.0.1", port), Handler)

    def server_bind(self):
        # HTTPServer.server_bind does a reverse DNS lookup we neither need nor
        # want to wait for.
        super(http.server.HTTPServer, self).server_bind()
        self.server_name, self.server_port = "localhost", self.server_address[1]

    def get_request(self):
        # Handshake later, in the connection's own thread: doing it here would
        # let one silent client block every other accept.
        sock, addr = self.socket.accept()
        return self.context.wrap_socket(
            sock, server_side=True, do_handshake_on_connect=False
        ), addr

    def finish_request(self, request, client_address):
        request.settimeout(10)
        request.do_handshake()
        super().finish_request(request, client_address)

    def shutdown_request(self, request):
        # Close TLS properly (close_notify) unless the handler dropped it on
        # purpose; a body delimited by connection close depends on this.
        if request in self.abrupt:
            self.abrupt.discard(request)
        else:
            try:
                request.settimeout(1)
                request.unwrap()
            except (OSError, ValueError):
                pass
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # Clients hanging up, timing out or failing the handshake are part of
        # the tests; anything else is a bug here and must be visible.
        if VERBOSE or not isinstance(sys.exc_info()[1], OSError):
            traceback.print_exc(file=sys.stderr)

    def read_file(self, url_path):
        """Bytes of the file for url_path, or None if it is missing or outside root."""
        parts = url_path.lstrip("/").split("/")
        if not url_path.startswith("/") or ".." in parts or not parts[-1]:
            return None
        try:
            full = os.path.realpath(os.path.join(self.root, *parts))
        except ValueError:  # e.g. an embedded NUL
            return None
        if not full.startswith(self.root + os.sep) or not os.path.isfile(full):
            return None
        with open(full, "rb") as f:
            return f.read()

    def fault_for(self, path, method):
        """The path's fault for this request. "method" limits a fault to GET
        or HEAD, and "times" to the first N such requests; the requests after
        those are served normally."""
        fault = load_faults(self.faults_path).get(path, {})
        if fault.get("method", method) != method:
            return {}
        with self.state_lock:
            n = self.seen.get((path, method), 0)
            self.seen[(path, method)] = n + 1
        if "times" in fault and n >= int(fault["times"]):
            return {}
        return fault

    def next_drop(self, path, fault, start, end):
        """The first unused "drop_at" offset inside this answer's bytes; each
        offset drops one connection, once."""
        with self.state_lock:
            used = self.dropped.setdefault(path, set())
            for offset in sorted(int(o) for o in fault.get("drop_at", [])):
                if start < offset < end and offset not in used:
                    used.add(offset)
                    return offset
        return None

    def count_sent(self, path, body, count=None):
        if not self.request_log:
            return
        # What left the server for this answer's body, as the network saw it.
        line = json.dumps({"sent": path, "bytes": len(body) if count is None else count}) + "\n"
        with self.log_lock, open(self.request_log + ".sent", "a", encoding="utf-8") as f:
            f.write(line)

    def log_request_line(self, method, path, range_header=None):
        if not self.request_log:
            return
        entry = {"method": method, "path": path}
        if range_header:
            entry["range"] = range_header
        line = json.dumps(entry) + "\n"
        with self.log_lock, open(self.request_log, "a", encoding="utf-8") as f:
            f.write(line)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--root", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--faults")
    p.add_argument("--request-log")
    p.add_argument("--lifetime", type=float, default=300)
    # A fixed port suits a loader built for it, e.g. in a namespace of its own.
    p.add_argument("--port", type=int, default=0)
    args = p.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    server = FaultServer(
        args.root, context, args.faults, args.request_log,
        time.monotonic() + args.lifetime, args.port,
    )
    threading.Thread(target=server.serve_forever, args=(0.2,), daemon=True).start()

    stop = threading.Event()

    def watch_stdin():
        # os.read, not sys.stdin: a daemon thread blocked inside the buffered
        # reader holds its lock and makes interpreter shutdown abort.
        try:
            while os.read(0, 4096):
                pass
        finally:  # EOF, or no usable stdin at all
            stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()

    print("PORT %d" % server.server_address[1], flush=True)
    stop.wait(args.lifetime)
    server.shutdown()
    server.server_close()
    # Handler threads are daemons: stalled connections do not keep us alive.


if __name__ == "__main__":
    main()
