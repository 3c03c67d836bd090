#!/usr/bin/env python3
"""Makes the test keys with the openssl command line: keys_make.py OUT_DIR

  rsa2048.key/.pub, rsa3072.key/.pub  RSA key pairs, public halves as PEM "PUBLIC KEY"
  rsa2048.pkcs1.pub                   the same RSA-2048 key as a PKCS#1 "RSA PUBLIC KEY" block
  ec.key/.pub                         a P-256 EC key pair
  ca.key/ca.pem                       a test certificate authority
  server.key/server.pem               a certificate for 127.0.0.1 and localhost signed by it
Existing files are kept, so a second run is quick.
"""

import os
import subprocess
import sys


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def main(out):
    os.makedirs(out, exist_ok=True)
    path = lambda name: os.path.join(out, name)
    if os.path.exists(path("done")):
        return 0
    for bits in (2048, 3072):
        name = "rsa%d" % bits
        openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits,
                "-out", path(name + ".key"))
        openssl("pkey", "-in", path(name + ".key"), "-pubout", "-out", path(name + ".pub"))
    openssl("rsa", "-in", path("rsa2048.key"), "-RSAPublicKey_out", "-out",
            path("rsa2048.pkcs1.pub"))
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", path("ec.key"))
    openssl("pkey", "-in", path("ec.key"), "-pubout", "-out", path("ec.pub"))

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", path("ca.key"),
            "-out", path("ca.pem"), "-days", "3650", "-subj", "/CN=Updater Test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", path("server.key"),
            "-out", path("server.csr"), "-subj", "/CN=127.0.0.1")
    with open(path("server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", path("server.csr"), "-CA", path("ca.pem"), "-CAkey",
            path("ca.key"), "-CAcreateserial", "-out", path("server.pem"), "-days", "3650",
            "-extfile", path("server.ext"))
    open(path("done"), "w").close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
