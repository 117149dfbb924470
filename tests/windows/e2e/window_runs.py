"""The whole loader's window and error dialog under Wine on Xvfb, seen from
outside as a player sees them: window_probe.exe names where Wine placed
them, Xvfb's frame buffer (-fbdir, an XWD file) gives the pixels. The
probes are those of the Linux window test (tests/gui/window_test.cpp)."""
import base64
import datetime
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import zlib
from pathlib import Path

BACKGROUND = (19, 18, 36)
PANEL_FACE = (25, 23, 40)
BAR_BACKGROUND = (16, 15, 27)
PANEL_CENTRE_X = 341.5
WINDOW_SIZE = (683, 346)

# Window-relative pixels and the colour each must have.
PROBES = [
    ("top left corner", (0, 0), BACKGROUND),
    ("top right corner", (682, 0), BACKGROUND),
    ("bottom left corner", (0, 345), BACKGROUND),
    ("bottom right corner", (682, 345), BACKGROUND),
    ("between header and panel", (341, 36), BACKGROUND),
    ("below the panel", (341, 340), BACKGROUND),
    ("left of the panel", (8, 187), BACKGROUND),
    ("outside the rounded corner", (11, 41), BACKGROUND),
    ("outside the bottom right corner", (671, 332), BACKGROUND),
    ("inside the left edge", (11, 187), PANEL_FACE),
    ("inside the right edge", (671, 187), PANEL_FACE),
    ("inside the top edge", (341, 41), PANEL_FACE),
    ("inside the bottom edge", (341, 332), PANEL_FACE),
    ("between bar and bottom edge", (341, 326), PANEL_FACE),
    ("left of the bar", (20, 306), PANEL_FACE),
    ("empty bar", (40, 306), BAR_BACKGROUND),
]
# Texts centred on the panel: heading, message and status line.
TEXT_AREAS = [("heading", (12, 130, 659, 26)), ("message", (12, 160, 659, 50)),
              ("status", (12, 260, 659, 26))]


class Screen:
    """One reading of Xvfb's frame buffer."""

    def __init__(self, path):
        data = Path(path).read_bytes()
        header = struct.unpack(">25I", data[:100])
        header_size, ncolors = header[0], header[19]
        self.width, self.height = header[4], header[5]
        self.bytes_per_line, self.bits_per_pixel = header[12], header[11]
        self.little_endian = header[7] == 0
        assert self.bits_per_pixel == 32, "Xvfb must run at depth 24"
        self.pixels = data[header_size + 12 * ncolors:]

    def rgb(self, x, y):
        at = y * self.bytes_per_line + 4 * x
        b0, b1, b2, b3 = self.pixels[at:at + 4]
        return (b2, b1, b0) if self.little_endian else (b1, b2, b3)

    def ink_box(self, left, top, width, height, background):
        """Bounding box (left, top, right, bottom) of what differs from the
        background in the area; None when nothing does."""
        xs, ys = [], []
        for y in range(top, top + height):
            for x in range(left, left + width):
                if self.rgb(x, y) != background:
                    xs.append(x)
                    ys.append(y)
        return (min(xs), min(ys), max(xs), max(ys)) if xs else None

    def save_png(self, path, left, top, width, height):
        rows = b"".join(b"\0" + b"".join(bytes(self.rgb(x, y)) for x in range(left, left + width))
                        for y in range(top, top + height))

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body
                    + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff))
        Path(path).write_bytes(b"\x89PNG\r\n\x1a\n"
                               + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                               + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def signed_statement(key, path, size, checksum):
    """The header lines of a release statement of that file, signed with the
    runs' key, for a server of the test's own."""
    expires = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
    text = (f"mirevault-release 1\npath {path}\nsize {size}\nsha256 {checksum}\nrelease 1\n"
            f"expires {expires}\n").encode()
    with tempfile.NamedTemporaryFile() as message:  # -rawin wants a file it can size
        message.write(text)
        message.flush()
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(key), "-rawin", "-in", message.name],
                                   capture_output=True, check=True).stdout
    return (b"X-Release-Statement: " + base64.b64encode(text) + b"\r\n" +
            b"X-Signature-Ed25519: " + base64.b64encode(signature) + b"\r\n")


class TricklingServer:
    """Offers a loader of another size over TLS and sends its body a few
    bytes a second: the loader stays in its self-update with the bar at its
    start for as long as the test needs (downloads have no time limit, and
    the trickle stays above the stall limit). Closing it drops the transfer,
    which the loader reports in its error dialog."""

    SIZE = 100 * 1024 * 1024
    CHECKSUM = "0" * 64

    def __init__(self, port, certs, sign_key):
        self.statement = signed_statement(sign_key, "/Loader.exe", self.SIZE, self.CHECKSUM)
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(Path(certs) / "server.pem", Path(certs) / "server.key")
        self.context = context
        # Both loopback addresses: Wine may try either for "localhost".
        self.listeners = [socket.create_server(("127.0.0.1", port))]
        try:
            self.listeners.append(socket.create_server(("::1", port), family=socket.AF_INET6))
        except OSError:
            pass
        self.closing = threading.Event()
        self.held = []
        for listener in self.listeners:
            threading.Thread(target=self.accept, args=(listener,), daemon=True).start()

    def accept(self, listener):
        while not self.closing.is_set():
            try:
                connection = listener.accept()[0]
            except OSError:
                return
            self.held.append(connection)
            threading.Thread(target=self.serve, args=(connection,), daemon=True).start()

    def serve(self, connection):
        try:
            tls = self.context.wrap_socket(connection, server_side=True)
            self.held.append(tls)
            while not self.closing.is_set():
                request = b""
                while b"\r\n\r\n" not in request:
                    chunk = tls.recv(4096)
                    if not chunk:
                        return
                    request += chunk
                method = request.split(b" ", 1)[0]
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nX-Checksum-SHA256: %s\r\n%s\r\n"
                            % (self.SIZE, self.CHECKSUM.encode(), self.statement))
                if method != b"GET":
                    continue
                while not self.closing.wait(0.25):
                    tls.sendall(b"x" * 16)
        except OSError:
            return

    def close(self):
        self.closing.set()
        # shutdown wakes the accept that close alone would leave waiting,
        # holding the port.
        for listener in self.listeners:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for connection in self.held:
            try:
                connection.close()
            except OSError:
                pass


class WindowChecks:
    """Mixed into the end-to-end runs' test case (run: WineRun)."""
    options = None  # framebuffer, probe, screenshots

    def probe(self, *arguments):
        """Runs window_probe; one that hangs counts as having found nothing."""
        command = [self.wine, self.windows_path(self.options.probe), *arguments]
        try:
            return subprocess.run(command, capture_output=True, text=True, timeout=20)
        except subprocess.TimeoutExpired:
            return subprocess.CompletedProcess(command, 124, "", "")

    def loader_windows(self):
        found = {}
        for line in self.probe("list").stdout.splitlines():
            kind, *rect = line.split()
            found[kind] = tuple(int(v) for v in rect)
        return found

    def wait_for(self, condition, what, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.2)
        self.fail(f"no {what} within {seconds} s\n{self.log()}")

    def stable_screen(self, rect):
        """A reading in which the area looks as it did in the one before."""
        left, top, width, height = rect
        last = None

        def settled():
            nonlocal last
            shot = Screen(self.options.framebuffer)
            pixels = [shot.rgb(x, y) for y in range(top, top + height, 4) for x in range(left, left + width, 4)]
            same = pixels == last
            last = pixels
            return shot if same else None
        return self.wait_for(settled, "settled picture")

    def close_dialog(self, process):
        """Waits for the error dialog, presses its button, and returns the
        loader's exit status."""
        self.wait_for(lambda: self.loader_windows().get("dialog"), "dialog")
        return self.press_return_and_wait(process)

    def press_return_and_wait(self, process):
        self.assertEqual(self.probe("press-return").returncode, 0)
        try:
            return self.windows_status(process.wait(timeout=30), process.status_record)
        except subprocess.TimeoutExpired:
            process.kill()
            self.fail("closing the dialog did not end the loader")

    def test_window_matches_its_placement_table(self):
        self.server.stop()
        self.addCleanup(self.server.start)
        trickling = TricklingServer(self.server.port, self.options.certs, self.options.sign_key)
        self.addCleanup(trickling.close)
        # The dropped transfer below is to show the dialog at once, not to be
        # tried again.
        process = self.start_loader(MIREVAULT_RETRY_WAIT_SECONDS="0")
        self.addCleanup(process.kill)

        main = self.wait_for(lambda: self.loader_windows().get("main"), "window")
        left, top, width, height = main
        self.assertEqual((width, height), WINDOW_SIZE)  # no frame around it
        screen = Screen(self.options.framebuffer)
        self.assertLessEqual(abs(left + width / 2 - screen.width / 2), 1)
        self.assertLessEqual(abs(top + height / 2 - screen.height / 2), 1)

        # Painted once the window shows its own colours where the table puts
        # them (a black, not yet painted window is not) and the status texts.
        def painted():
            shot = Screen(self.options.framebuffer)
            if any(shot.rgb(left + x, top + y) != colour for _, (x, y), colour in PROBES):
                return None
            texts = [shot.ink_box(left + x, top + y, w, h, PANEL_FACE) for _, (x, y, w, h) in TEXT_AREAS]
            return shot if all(texts) else None
        shot = self.wait_for(painted, "window painted in its own colours")
        self.assertFalse(self.loader_windows().get("dialog"), self.log())
        shot.save_png(Path(self.options.screenshots) / "window-windows.png", left, top, width, height)
        for what, (x, y, w, h) in TEXT_AREAS:
            box = shot.ink_box(left + x, top + y, w, h, PANEL_FACE)
            self.assertLessEqual(abs((box[0] + box[2] + 1) / 2 - left - PANEL_CENTRE_X), 2, what)

        # Once the transfer runs (the window may be painted before the first
        # request), it drops: the dialog, and closing it ends the run.
        self.wait_for(lambda: "Downloading file '" in self.log(), "download under way")
        trickling.close()
        self.assertEqual(self.close_dialog(process), 1)
        self.assertTrue(any(m.startswith("  -> Error downloading ") for m in self.messages()), self.log())

    def test_not_found_shows_the_dialog_and_closing_it_exits_1(self):
        served = Path(self.server.root) / "Loader.exe"
        served.rename(served.with_suffix(".gone"))
        self.addCleanup(self.server.reload)
        self.addCleanup(served.with_suffix(".gone").rename, served)
        self.server.reload()
        process = self.start_loader()
        self.addCleanup(process.kill)

        dialog = self.wait_for(lambda: self.loader_windows().get("dialog"), "dialog")
        self.assertGreaterEqual(dialog[2], 600)
        self.assertGreaterEqual(dialog[3], 300)
        self.stable_screen(dialog).save_png(Path(self.options.screenshots) / "error-dialog-windows.png", *dialog)
        url = f"https://localhost:{self.server.port}/Loader.exe"
        self.assertIn(f"  -> Error, server returned status code 404 Not Found for '{url}' url.", self.messages())
        self.assertEqual(self.press_return_and_wait(process), 1)
        self.assertFalse(self.record.exists())
