#!/usr/bin/env python3
"""The one maker of test keys, certificates and signatures, with the openssl
command line. Every test takes its keys from here, under one naming scheme:

  NAME.key   a private key (PEM, PKCS#8 "PRIVATE KEY")
  NAME.pub   its public half (PEM "PUBLIC KEY"), as the settings' publicKey holds it
  NAME.pem   a certificate; NAME.key is its private key

As a program, keys_make.py OUT_DIR makes the shared set the CTest fixture
updater_keys provides (test-keys/ of the build):

  rsa2048, rsa2048-other, rsa3072   RSA key pairs (rsa2048-other: another key of the same size)
  rsa2048.pkcs1.pub                 the rsa2048 public key as a PKCS#1 "RSA PUBLIC KEY" block
  ec                                a P-256 EC key pair
  ca.key/ca.pem                     a test certificate authority
  server.key/server.pem             a certificate for 127.0.0.1 and localhost signed by it
  package.bin, empty.bin            131072 random bytes (two whole 64 KiB pieces: the last
                                    read of a stream delivers nothing), and no bytes
  package.b64, empty.b64            their signatures by rsa2048 (SHA-256, PKCS#1 v1.5), base64
  package.sha1.b64, package.pss.b64 package.bin signed with SHA-1, and with PSS padding

Existing files are kept, so a second run is quick; each file appears whole
(written aside, then renamed), so two runs at once do no harm.

From Python (tests that need keys of their own, e.g. in a temporary folder):
key_pair(folder, name, bits=2048), certificate(folder, name, san),
signature(key_file, path) and make(folder).
"""

import base64
import os
import pathlib
import subprocess
import sys
import tempfile


def openssl(*args):
    subprocess.run(["openssl", *[str(a) for a in args]], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)


def _made(folder, names, make):
    """Calls make(scratch) unless every name exists in folder; make writes the
    names into scratch, from where they are renamed into folder."""
    folder = pathlib.Path(folder)
    if all((folder / name).exists() for name in names):
        return
    with tempfile.TemporaryDirectory(dir=folder, prefix=".making-") as scratch:
        make(pathlib.Path(scratch))
        for name in names:
            os.replace(pathlib.Path(scratch) / name, folder / name)


def key_pair(folder, name, bits=2048, algorithm="RSA"):
    """NAME.key and NAME.pub in folder (an RSA key of bits, or a P-256 EC key
    with algorithm="EC"); returns (private path, public path)."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    option = f"rsa_keygen_bits:{bits}" if algorithm == "RSA" else "ec_paramgen_curve:P-256"

    def make(scratch):
        openssl("genpkey", "-algorithm", algorithm, "-pkeyopt", option,
                "-out", scratch / f"{name}.key")
        openssl("pkey", "-in", scratch / f"{name}.key", "-pubout", "-out", scratch / f"{name}.pub")
    _made(folder, [f"{name}.key", f"{name}.pub"], make)
    return folder / f"{name}.key", folder / f"{name}.pub"


def certificate(folder, name, san, days=30):
    """A self-signed certificate NAME.pem (with NAME.key) for the subject
    alternative names san ("IP:127.0.0.1"), that is also its own trust anchor;
    returns (certificate path, key path)."""
    folder = pathlib.Path(folder)

    def make(scratch):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch / f"{name}.key",
                "-out", scratch / f"{name}.pem", "-days", str(days), "-subj", f"/CN={name}",
                "-addext", f"subjectAltName={san}", "-addext", "basicConstraints=critical,CA:TRUE")
    _made(folder, [f"{name}.key", f"{name}.pem"], make)
    return folder / f"{name}.pem", folder / f"{name}.key"


def signature(key_file, path, digest="sha256", padding=None):
    """The base64 text (one line) of the signature of the file at path."""
    options = ["-sigopt", f"rsa_padding_mode:{padding}"] if padding else []
    signed = subprocess.run(["openssl", "dgst", f"-{digest}", *options, "-sign", str(key_file),
                             str(path)], check=True, capture_output=True).stdout
    return base64.b64encode(signed).decode()


def _signed_certificate(folder):
    def make(scratch):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch / "ca.key",
                "-out", scratch / "ca.pem", "-days", "3650", "-subj", "/CN=Updater Test CA")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", scratch / "server.key",
                "-out", scratch / "server.csr", "-subj", "/CN=127.0.0.1")
        (scratch / "server.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                            "basicConstraints=CA:FALSE\n"
                                            "extendedKeyUsage=serverAuth\n")
        openssl("x509", "-req", "-in", scratch / "server.csr", "-CA", scratch / "ca.pem",
                "-CAkey", scratch / "ca.key", "-CAcreateserial", "-out", scratch / "server.pem",
                "-days", "3650", "-extfile", scratch / "server.ext")
    _made(folder, ["ca.key", "ca.pem", "server.key", "server.pem"], make)


def _signed_files(folder):
    key = folder / "rsa2048.key"

    def make(scratch):
        (scratch / "package.bin").write_bytes(os.urandom(131072))
        (scratch / "empty.bin").write_bytes(b"")
        for name, source, digest, padding in [("package", "package.bin", "sha256", None),
                                              ("empty", "empty.bin", "sha256", None),
                                              ("package.sha1", "package.bin", "sha1", None),
                                              ("package.pss", "package.bin", "sha256", "pss")]:
            (scratch / f"{name}.b64").write_text(
                signature(key, scratch / source, digest, padding))
    _made(folder, ["package.bin", "empty.bin", "package.b64", "empty.b64", "package.sha1.b64",
                   "package.pss.b64"], make)


def make(folder):
    """The shared set (see the top of this file) in folder."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    key_pair(folder, "rsa2048")
    key_pair(folder, "rsa2048-other")
    key_pair(folder, "rsa3072", bits=3072)
    key_pair(folder, "ec", algorithm="EC")

    def make_pkcs1(scratch):
        openssl("rsa", "-in", folder / "rsa2048.key", "-RSAPublicKey_out", "-out",
                scratch / "rsa2048.pkcs1.pub")
    _made(folder, ["rsa2048.pkcs1.pub"], make_pkcs1)
    _signed_certificate(folder)
    _signed_files(folder)


if __name__ == "__main__":
    make(sys.argv[1])
