#!/bin/sh
# Keys, a package and signatures made by the openssl tool, for the tests of
# updater-publish in both builds: make_fixtures.sh OPENSSL OUTPUT_DIR
set -eu
openssl="$1"
out="$2"
mkdir -p "$out"
cd "$out"
for name in key_a key_c; do
  "$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out $name.pem 2>/dev/null
  "$openssl" pkey -in $name.pem -pubout -out $name.pub.pem
done
"$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:3072 -out key_b.pem 2>/dev/null
"$openssl" pkey -in key_b.pem -pubout -out key_b.pub.pem
"$openssl" rsa -in key_a.pem -RSAPublicKey_out -out key_a.rsapub.pem 2>/dev/null
"$openssl" genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem
"$openssl" pkey -in ec.pem -pubout -out ec.pub.pem
# Two whole 64 KiB pieces: the last read of the stream delivers nothing.
"$openssl" rand -out package.bin 131072
: >empty.bin
"$openssl" dgst -sha256 -sign key_a.pem -out package.sig package.bin
"$openssl" dgst -sha256 -sign key_a.pem -out empty.sig empty.bin
"$openssl" dgst -sha1 -sign key_a.pem -out package.sha1.sig package.bin
"$openssl" dgst -sha256 -sigopt rsa_padding_mode:pss -sign key_a.pem -out package.pss.sig package.bin
for sig in package package.sha1 package.pss empty; do
  "$openssl" base64 -A -in $sig.sig -out $sig.b64
done
touch stamp
