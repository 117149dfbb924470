#!/usr/bin/env python3
"""The Authenticode signature that scripts/build-windows gives the loader,
through the same scripts/windows/sign-exe, on a small executable of the
Windows test build:

    authenticode_test.py EXE [--wine WINE]

A throwaway certificate authority issues the code-signing certificate and a
time-stamp authority's, served over HTTP on 127.0.0.1 by `openssl ts`.
Signatures are checked with `osslsigncode verify`, now and after the
certificates have expired (they are valid two days). With --wine, a signed
copy must still start (WINEPREFIX names a prefix made beforehand).
"""
import argparse
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SIGN = ROOT / "scripts" / "windows" / "sign-exe"
# Spaces, quotes and a dollar: the password must reach the key unchanged.
PASSWORD = "correct horse $(battery) 'staple'"

options = None  # the command line, for the tests

OPENSSL_CNF = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = Mirevault Test Code Signing CA
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[code_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
[tsa_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = {dir}
serial = $dir/tsa-serial
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
"""


def run(*command, env=None, check=True):
    result = subprocess.run([str(part) for part in command], env=env, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, command))} failed ({result.returncode}):\n"
                             f"{result.stdout}{result.stderr}")
    return result


class CertificateAuthority:
    """A root, the code-signing certificate it issued (PEM key plain and
    with the password, PKCS#12 with the password), its time-stamp
    authority's certificate, and a key and a root that have nothing to do
    with either."""

    def __init__(self, folder):
        self.dir = folder
        self.cnf = folder / "openssl.cnf"
        self.cnf.write_text(OPENSSL_CNF.format(dir=folder))
        (folder / "tsa-serial").write_text("01\n")
        self.password_file = folder / "password"
        self.password_file.write_text(PASSWORD + "\n")
        self.password_file.chmod(0o600)

        self.ca, self.ca_key = self.root("ca")
        self.other_ca, _ = self.root("other-ca")
        self.cert, self.key = self.issue("signer", "Mirevault Test Publisher", "code_ext")
        self.tsa, self.tsa_key = self.issue("tsa", "Mirevault Test Time-Stamp Authority", "tsa_ext")
        self.other_key = self.new_key("other")
        self.encrypted_key = folder / "signer-encrypted.key"
        run("openssl", "pkey", "-in", self.key, "-aes256", "-passout", f"file:{self.password_file}",
            "-out", self.encrypted_key)
        self.pkcs12 = folder / "signer.p12"
        run("openssl", "pkcs12", "-export", "-inkey", self.key, "-in", self.cert, "-certfile", self.ca,
            "-passout", f"file:{self.password_file}", "-out", self.pkcs12)

    def new_key(self, name):
        key = self.dir / f"{name}.key"
        run("openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key)
        return key

    def root(self, name):
        key, cert = self.new_key(name), self.dir / f"{name}.pem"
        run("openssl", "req", "-config", self.cnf, "-new", "-x509", "-days", "2", "-sha256",
            "-key", key, "-subj", f"/CN=Mirevault Test {name}", "-extensions", "ca_ext", "-out", cert)
        return cert, key

    def issue(self, name, subject, extensions):
        key, cert, csr = self.new_key(name), self.dir / f"{name}.pem", self.dir / f"{name}.csr"
        run("openssl", "req", "-config", self.cnf, "-new", "-key", key, "-subj", f"/CN={subject}",
            "-out", csr)
        run("openssl", "x509", "-req", "-in", csr, "-days", "2", "-sha256", "-CA", self.ca,
            "-CAkey", self.ca_key, "-set_serial", "0x" + os.urandom(16).hex(),
            "-extfile", self.cnf, "-extensions", extensions, "-out", cert)
        return cert, key


class TimeStampAuthority(ThreadingHTTPServer):
    """RFC 3161 over HTTP: a POSTed request gets `openssl ts -reply`'s
    answer; POST /refuse gets a 500."""

    def __init__(self, authority):
        self.authority = authority
        self.lock = threading.Lock()  # openssl ts counts its serial in a file
        super().__init__(("127.0.0.1", 0), TimeStampHandler)

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.server_address[1]}{path}"


class TimeStampHandler(BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        authority = self.server.authority
        reply = b""
        if self.path != "/refuse":
            with self.server.lock, tempfile.TemporaryDirectory(dir=authority.dir) as work:
                query_file, reply_file = Path(work, "query.tsq"), Path(work, "reply.tsr")
                query_file.write_bytes(query)
                done = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", authority.cnf, "-queryfile", query_file,
                     "-signer", authority.tsa, "-inkey", authority.tsa_key, "-chain", authority.ca,
                     "-out", reply_file], capture_output=True)
                if done.returncode == 0:
                    reply = reply_file.read_bytes()
        self.send_response(200 if reply else 500)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def text_section(data):
    """File offset and size of the first section holding code."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for index in range(sections):
        size, offset, _, _, _, _, characteristics = struct.unpack_from("<IIIIHHI", data, table + 40 * index + 16)
        if characteristics & 0x20 and size:  # IMAGE_SCN_CNT_CODE
            return offset, size
    raise AssertionError("no code section")


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="mirevault-authenticode-")
        cls.dir = Path(cls.tmp.name)
        (cls.dir / "ca").mkdir()
        cls.ca = CertificateAuthority(cls.dir / "ca")
        cls.tsa = TimeStampAuthority(cls.ca)
        threading.Thread(target=cls.tsa.serve_forever, args=(0.2,), daemon=True).start()
        cls.osslsigncode = shutil.which("osslsigncode")
        if not cls.osslsigncode:
            raise AssertionError("osslsigncode missing; run scripts/bootstrap --windows")
        # A stand-in that notes every argument before it runs the real one:
        # the password must never be among them.
        shims = cls.dir / "bin"
        shims.mkdir()
        cls.arguments = cls.dir / "osslsigncode-arguments"
        shim = shims / "osslsigncode"
        shim.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" >> "{cls.arguments}"\n'
                        f'exec "{cls.osslsigncode}" "$@"\n')
        shim.chmod(0o755)
        cls.env = {key: value for key, value in os.environ.items()
                   if key.lower() not in ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
                   and key != "MIREVAULT_SIGN_PASSWORD"}
        cls.env["PATH"] = f"{shims}:{os.environ['PATH']}"
        cls.copies = 0

    @classmethod
    def tearDownClass(cls):
        cls.tsa.shutdown()
        cls.tsa.server_close()
        cls.tmp.cleanup()

    def fresh_copy(self):
        """The executable alone in a folder of its own, so that anything
        left beside it shows."""
        Signing.copies += 1
        folder = self.dir / f"copy-{Signing.copies}"
        folder.mkdir()
        exe = folder / "MirevaultLoader.exe"
        shutil.copyfile(options.exe, exe)
        exe.chmod(0o755)
        return exe

    def sign(self, exe, *arguments, password=None):
        env = dict(self.env)
        if password is not None:
            env["MIREVAULT_SIGN_PASSWORD"] = password
        return run(SIGN, *arguments, exe, env=env, check=False)

    def verify(self, exe, ca=None, at=None):
        when = ["-time", at] if at else []
        return run(self.osslsigncode, "verify", "-CAfile", ca or self.ca.ca, "-TSA-CAfile", self.ca.ca,
                   *when, "-in", exe, check=False)

    def pem(self):
        return ["--sign-cert", self.ca.cert, "--sign-key", self.ca.key]

    def test_signs_with_each_kind_of_credentials(self):
        ca = self.ca
        cases = [
            ("PEM certificate and key", self.pem(), None, False),
            ("PEM key with its password from the environment",
             ["--sign-cert", ca.cert, "--sign-key", ca.encrypted_key], PASSWORD, False),
            ("PKCS#12 with its password from the environment", ["--sign-pkcs12", ca.pkcs12], PASSWORD, False),
            ("PKCS#12 with its password from a file, time-stamped",
             ["--sign-pkcs12", ca.pkcs12, "--sign-password-file", ca.password_file,
              "--timestamp-url", self.tsa.url()], None, True),
            ("a refusing time-stamp server, then a working one",
             self.pem() + ["--timestamp-url", self.tsa.url("/refuse"), "--timestamp-url", self.tsa.url()],
             None, True),
        ]
        for name, arguments, password, stamped in cases:
            with self.subTest(name):
                exe = self.fresh_copy()
                self.arguments.unlink(missing_ok=True)
                signed = self.sign(exe, *arguments, password=password)
                self.assertEqual(signed.returncode, 0, signed.stderr)
                self.assertNotIn("battery", self.arguments.read_text())
                self.assertEqual([path.name for path in exe.parent.iterdir()], [exe.name])
                self.assertEqual(stat.S_IMODE(exe.stat().st_mode), 0o755)
                self.assertGreater(exe.stat().st_size, Path(options.exe).stat().st_size)

                verified = self.verify(exe)
                self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
                self.assertIn("Signature verification: ok", verified.stdout)
                self.assertRegex(verified.stdout, r"Message digest algorithm\s*: SHA256")
                self.assertIn("Subject: /CN=Mirevault Test Publisher", verified.stdout)
                self.assertEqual("Timestamp Server Signature verification: ok" in verified.stdout, stamped,
                                 verified.stdout)
                # Once the certificate has expired, only the time stamp
                # keeps the signature valid.
                later = self.verify(exe, at=int(time.time()) + 3 * 86400)
                self.assertEqual(later.returncode == 0, stamped, later.stdout + later.stderr)

    def test_signed_executable_still_starts(self):
        if not options.wine:
            self.skipTest("no --wine")
        exe = self.fresh_copy()
        self.assertEqual(self.sign(exe, *self.pem()).returncode, 0)
        started = run(options.wine, exe, check=False)
        self.assertEqual(started.returncode, 0, started.stdout + started.stderr)

    def test_verification_fails_for_changed_bytes_or_another_authority(self):
        exe = self.fresh_copy()
        self.assertEqual(self.sign(exe, *self.pem()).returncode, 0)
        data = bytearray(exe.read_bytes())
        offset, size = text_section(data)
        data[offset + size // 2] ^= 0x01
        tampered = exe.with_name("tampered.exe")
        tampered.write_bytes(data)
        cases = [
            ("one byte of code changed", tampered, self.ca.ca),
            ("signed by an authority the verifier does not trust", exe, self.ca.other_ca),
        ]
        for name, path, ca in cases:
            with self.subTest(name):
                verified = self.verify(path, ca)
                self.assertNotEqual(verified.returncode, 0, verified.stdout)
                self.assertNotIn("Signature verification: ok", verified.stdout)
        self.assertEqual(self.verify(exe).returncode, 0)

    def test_failed_signing_leaves_the_executable_as_it_was(self):
        ca = self.ca
        cases = [
            ("wrong password", ["--sign-pkcs12", ca.pkcs12], "not the password"),
            ("no password for an encrypted key", ["--sign-cert", ca.cert, "--sign-key", ca.encrypted_key], None),
            ("key of another certificate", ["--sign-cert", ca.cert, "--sign-key", ca.other_key], None),
            ("time-stamp server refuses", self.pem() + ["--timestamp-url", self.tsa.url("/refuse")], None),
        ]
        original = Path(options.exe).read_bytes()
        for name, arguments, password in cases:
            with self.subTest(name):
                exe = self.fresh_copy()
                signed = self.sign(exe, *arguments, password=password)
                self.assertNotEqual(signed.returncode, 0)
                self.assertIn("left as it was", signed.stderr)
                self.assertEqual(exe.read_bytes(), original)
                self.assertEqual([path.name for path in exe.parent.iterdir()], [exe.name])

    def test_options_are_refused_before_a_build(self):
        ca = self.ca
        cases = [
            ("nothing to sign with", []),
            ("a certificate without its key", ["--sign-cert", ca.cert]),
            ("PEM and PKCS#12 at once", self.pem() + ["--sign-pkcs12", ca.pkcs12]),
            ("a file that is not there", ["--sign-pkcs12", self.dir / "missing.p12"]),
            ("a password on the command line", self.pem() + ["--sign-password", PASSWORD]),
            ("a time-stamp server that is not a URL", self.pem() + ["--timestamp-url", "127.0.0.1"]),
        ]
        for name, arguments in cases:
            with self.subTest(name):
                self.assertNotEqual(run(SIGN, "--check", *arguments, env=self.env, check=False).returncode, 0)
        self.assertEqual(run(SIGN, "--check", *self.pem(), env=self.env).returncode, 0)


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe", type=Path)
    parser.add_argument("--wine")
    options, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
