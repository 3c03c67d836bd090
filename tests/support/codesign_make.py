#!/usr/bin/env python3
"""The one maker of Authenticode test material: code-signing certificates,
a SoftHSM2 token holding a key, an RFC 3161 time-stamp authority on
127.0.0.1, and small signed Windows programs. Keys come from the openssl
command line as in keys_make.py; signatures from osslsigncode.

  NAME.key, NAME.pem   a self-signed certificate with extendedKeyUsage=codeSigning
  NAME.p12             both as PKCS#12, protected by the text of NAME.password
  NAME.password        that password (no line break)

From Python: code_signing_certificate(folder, name, subject), softhsm_token(folder,
key, label, pin) -> environment, TimeStampServer(folder) (a context manager with .url),
tiny_program() (the bytes of a minimal 32-bit PE), sign(...).

As a program, codesign_make.py OUT_DIR writes the set the parser's tests and the
fuzz corpus read: unsigned.exe, signed.exe (by "Test Publisher One"), stamped.exe
(the same, time-stamped), other.exe (by "Test Publisher Two"), and the
certificates; codesign_make.py OUT_DIR FILE NAME ... also signs a copy of each
FILE as OUT_DIR/NAME by "Test Publisher One" (a real installer of the build, for
tests that need a signed package). Existing files are kept.
"""

import http.server
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import keys_make  # noqa: E402

SOFTHSM_MODULE_CANDIDATES = ["/usr/lib/softhsm/libsofthsm2.so",
                             "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]


def softhsm_module():
    for candidate in SOFTHSM_MODULE_CANDIDATES:
        if os.path.exists(candidate):
            return candidate
    raise FileNotFoundError("SoftHSM2's PKCS#11 module (install softhsm2)")


def code_signing_certificate(folder, name, subject, days=365, password="pass word 1"):
    """NAME.key, NAME.pem, NAME.p12 and NAME.password in folder; returns the
    paths as a dict (key, pem, p12, password)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    names = [f"{name}.key", f"{name}.pem", f"{name}.p12", f"{name}.password"]

    def make(scratch):
        (scratch / "ext.cnf").write_text(
            "[ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\n")
        keys_make.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          scratch / f"{name}.key", "-out", scratch / f"{name}.pem",
                          "-days", str(days), "-subj", subject, "-extensions", "ext",
                          "-config", scratch / "ext.cnf")
        (scratch / f"{name}.password").write_text(password)
        keys_make.openssl("pkcs12", "-export", "-inkey", scratch / f"{name}.key", "-in",
                          scratch / f"{name}.pem", "-out", scratch / f"{name}.p12",
                          "-passout", f"file:{scratch / (name + '.password')}")
    keys_make._made(folder, names, make)
    return {kind: folder / f"{name}.{kind}" for kind in ("key", "pem", "p12", "password")}


def softhsm_token(folder, key_file, label="signing", pin="123456", key_label="code-signing"):
    """A SoftHSM2 token in folder/token holding key_file's private key; returns
    (environment to add, the key's PKCS#11 URI, the PIN's file)."""
    folder = pathlib.Path(folder)
    tokens = folder / "token"
    tokens.mkdir(parents=True, exist_ok=True)
    conf = folder / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {tokens}\nobjectstore.backend = file\n"
                    "log.level = ERROR\n")
    environment = {"SOFTHSM2_CONF": str(conf)}
    env = dict(os.environ, **environment)
    run = lambda *args: subprocess.run(["softhsm2-util", *map(str, args)], env=env, check=True,
                                       capture_output=True)
    run("--init-token", "--free", "--label", label, "--pin", pin, "--so-pin", "so-" + pin)
    pkcs8 = folder / "token-key.pk8"
    keys_make.openssl("pkcs8", "-topk8", "-nocrypt", "-in", key_file, "-out", pkcs8)
    run("--import", pkcs8, "--token", label, "--label", key_label, "--id", "01", "--pin", pin)
    pkcs8.unlink()
    pin_file = folder / "token.pin"
    pin_file.write_text(pin)
    return environment, f"pkcs11:token={label};object={key_label};type=private", pin_file


class TimeStampServer:
    """An RFC 3161 time-stamp authority on 127.0.0.1 (openssl ts -reply per
    request); `with TimeStampServer(folder) as tsa:` then tsa.url, tsa.pem
    (its certificate) and tsa.requests (how many it answered)."""

    def __init__(self, folder):
        self.folder = pathlib.Path(folder) / "tsa"
        self.folder.mkdir(parents=True, exist_ok=True)
        self.pem = self.folder / "tsa.pem"
        self.requests = 0
        (self.folder / "tsa.cnf").write_text(
            "[ext]\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
            "extendedKeyUsage=critical,timeStamping\n"
            "[tsa]\ndefault_tsa=tsa_config\n"
            f"[tsa_config]\nserial={self.folder / 'serial'}\ncrypto_device=builtin\n"
            "default_policy=1.2.3.4.1\ndigests=sha256,sha384,sha512,sha1\n"
            "signer_digest=sha256\naccuracy=secs:1\nordering=yes\ntsa_name=yes\n"
            "ess_cert_id_chain=no\ness_cert_id_alg=sha256\n")
        if not self.pem.exists():
            keys_make.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              self.folder / "tsa.key", "-out", self.pem, "-days", "365",
                              "-subj", "/CN=Test Time Stamps", "-extensions", "ext",
                              "-config", self.folder / "tsa.cnf")
            (self.folder / "serial").write_text("01\n")

    def __enter__(self):
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=authority.folder) as scratch:
                    scratch = pathlib.Path(scratch)
                    (scratch / "query").write_bytes(query)
                    made = subprocess.run(
                        ["openssl", "ts", "-reply", "-config", str(authority.folder / "tsa.cnf"),
                         "-queryfile", str(scratch / "query"), "-signer", str(authority.pem),
                         "-inkey", str(authority.folder / "tsa.key"), "-out",
                         str(scratch / "reply")], capture_output=True)
                    body = (scratch / "reply").read_bytes() if made.returncode == 0 else b""
                if not body:
                    self.send_error(500)
                    return
                authority.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)


def tiny_program():
    """A minimal 32-bit PE (one section whose code returns), 1 KiB."""
    dos = b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40)
    coff = b"PE\0\0" + struct.pack("<HHIIIHH", 0x14C, 1, 0, 0, 0, 0xE0, 0x0102)
    optional = struct.pack("<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII", 0x10B, 0, 0, 0x200, 0, 0, 0x1000,
                           0x1000, 0x1000, 0x400000, 0x1000, 0x200, 4, 0, 0, 0, 4, 0, 0, 0x2000,
                           0x200, 0, 2, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += bytes(16 * 8)
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x200, 0x1000, 0x200, 0x200, 0, 0, 0,
                                           0, 0x60000020)
    headers = dos + coff + optional + section
    return headers + bytes(0x200 - len(headers)) + b"\xC3" + bytes(0x1FF)


def sign(source, target, certificate=None, timestamp_url=None, osslsigncode="osslsigncode"):
    """Signs source into target with a certificate from code_signing_certificate."""
    args = [osslsigncode, "sign", "-pkcs12", str(certificate["p12"]), "-readpass",
            str(certificate["password"]), "-h", "sha256"]
    if timestamp_url:
        args += ["-ts", timestamp_url]
    subprocess.run(args + ["-in", str(source), "-out", str(target)], check=True,
                   capture_output=True)


def make(folder, copies=()):
    """The set above in folder; copies: (file, name) pairs to sign into it."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    one = code_signing_certificate(folder, "publisher-one", "/CN=Test Publisher One/O=Test Org")
    two = code_signing_certificate(folder, "publisher-two",
                                   "/CN=Test Publisher Two/O=Test Org")
    names = ["unsigned.exe", "signed.exe", "stamped.exe", "other.exe"]

    def make_programs(scratch):
        (scratch / "unsigned.exe").write_bytes(tiny_program())
        sign(scratch / "unsigned.exe", scratch / "signed.exe", one)
        sign(scratch / "unsigned.exe", scratch / "other.exe", two)
        with TimeStampServer(scratch) as tsa:
            sign(scratch / "unsigned.exe", scratch / "stamped.exe", one, tsa.url)
        shutil.rmtree(scratch / "tsa")
    keys_make._made(folder, names, make_programs)
    for source, name in copies:
        keys_make._made(folder, [name], lambda scratch: sign(source, scratch / name, one))


if __name__ == "__main__":
    arguments = sys.argv[2:]
    make(sys.argv[1], list(zip(arguments[0::2], arguments[1::2])))
