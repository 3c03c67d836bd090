#!/usr/bin/env bash
# Installs what the builds and tests need on Debian 12 and cross-builds the
# Windows dependencies once into build/deps. Safe to run again: every step
# checks whether its result is already there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
prefix="$deps/i686-w64-mingw32"
jobs=${SETUP_JOBS:-$(nproc)}

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

packages=(
  cmake ninja-build make perl pkg-config file dpkg-dev
  g++ gcc g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32 wine64 xvfb xauth x11-utils xdotool imagemagick nsis
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev zlib1g-dev libz-mingw-w64-dev googletest openssl python3
  util-linux curl clang libclang-rt-14-dev llvm
  osslsigncode softhsm2 libengine-pkcs11-openssl
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
    missing+=(wine32)
  fi
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# apt-get source needs deb-src entries; derive them from the machine's own
# deb entries so no host name is typed here.
add_source_entries() {
  local out=/etc/apt/sources.list.d/updater-deb-src.sources
  [ -f "$out" ] && return 0
  local tmp
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    grep -qi 'debian' "$f" || continue
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb\s' /etc/apt/sources.list | sed -e 's/^deb\s/deb-src /' >"${tmp}.list" || true
    if [ -s "${tmp}.list" ]; then as_root cp "${tmp}.list" /etc/apt/sources.list.d/updater-deb-src.list; fi
    rm -f "${tmp}.list"
  fi
  if [ -s "$tmp" ]; then as_root cp "$tmp" "$out"; else as_root touch "$out"; fi
  rm -f "$tmp"
  as_root apt-get update -q
}

# Fetches a Debian source package into $deps/src/<name> and prints the
# unpacked directory. Falls back to the upstream tarball when the Debian
# part cannot be downloaded.
fetch_source() {
  local name=$1 dir="$deps/src/$1"
  mkdir -p "$dir"
  local tree
  tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n1)
  if [ -z "$tree" ]; then
    (cd "$dir" && apt-get source -q --download-only "$name" >&2) || true
    local dsc
    dsc=$(ls "$dir"/*.dsc 2>/dev/null | head -n1 || true)
    if [ -n "$dsc" ] && (cd "$dir" && dpkg-source -x "$(basename "$dsc")" >&2); then :; else
      local orig
      orig=$(ls "$dir"/"${name}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -n1)
      [ -n "$orig" ] || { echo "setup: no source for $name" >&2; exit 1; }
      (cd "$dir" && tar xf "$(basename "$orig")")
    fi
    tree=$(find "$dir" -mindepth 1 -maxdepth 1 -type d -name "${name}-*" | head -n1)
  fi
  echo "$tree"
}

# Options of the two libcrypto builds. Each build lives in a folder of its
# own and is redone whenever its options change (see built_with).
openssl_common=(mingw no-shared no-module no-tests no-engine no-dso no-async no-autoload-config)
# The shipped updater only checks RSA-SHA256 signatures: everything else goes,
# and -Os with one section per function lets the linker drop what is unused.
# Unwind tables would keep every function alive through .eh_frame; nothing in
# these C libraries throws, and their callbacks into our code catch everything.
small_cflags=(-Os -fno-asynchronous-unwind-tables -ffunction-sections -fdata-sections)
openssl_updater=("${openssl_common[@]}"
  no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmac no-cms no-cmp no-comp no-ct
  no-des no-dh no-dsa no-ec2m no-gost no-idea no-legacy no-md4 no-mdc2 no-ocb no-ocsp
  no-poly1305 no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash no-siv no-sm2
  no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool no-psk no-ec
  no-err no-ui-console no-filenames no-autoalginit no-autoerrinit no-sock no-stdio
  no-deprecated --api=1.1.1 "${small_cflags[@]}")
# updater-publish for Windows reads EC keys to explain why it refuses them.
openssl_publisher=("${openssl_common[@]}")

# built_with DIR OPTION...: true when DIR holds a finished build made with
# exactly these options.
built_with() {
  local dir=$1
  shift
  [ -f "$dir/.options" ] && [ "$(cat "$dir/.options")" = "$*" ]
}

# build_openssl NAME OPTION...: libcrypto into $prefix/crypto-NAME/{include,lib}.
build_openssl() {
  local name=$1
  shift
  local out="$prefix/crypto-$name" build="$deps/openssl-build-$name"
  built_with "$out" "$@" && return 0
  local src
  src=$(fetch_source openssl)
  echo "setup: building libcrypto ($name) for i686-w64-mingw32"
  # A copy of the sources per build: OpenSSL builds in its own tree.
  rm -rf "$out" "$build"
  cp -a "$src" "$build"
  (cd "$build" &&
    { [ ! -f Makefile ] || make -s distclean >/dev/null; } &&
    ./Configure "$@" --cross-compile-prefix=i686-w64-mingw32- --prefix="$out" \
      --libdir=lib >/dev/null &&
    make -s -j"$jobs" build_libs >/dev/null &&
    make -s install_dev >/dev/null)
  rm -f "$out"/lib/libssl.a "$out"/lib/*.dll.a
  rm -rf "$out"/lib/pkgconfig "$out"/lib/cmake "$build"
  echo "$*" >"$out/.options"
}

curl_options=(
  -DCMAKE_SYSTEM_NAME=Windows
  -DCMAKE_C_COMPILER=i686-w64-mingw32-gcc-posix
  -DCMAKE_RC_COMPILER=i686-w64-mingw32-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/i686-w64-mingw32
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_BUILD_TYPE=MinSizeRel "-DCMAKE_C_FLAGS=${small_cflags[*]}"
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON
  -DCURL_ZLIB=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF
)

build_curl() {
  local out="$prefix/curl" build="$deps/curl-build"
  built_with "$out" "${curl_options[@]}" && return 0
  local src
  src=$(fetch_source curl)
  echo "setup: building libcurl (Schannel, HTTP only) for i686-w64-mingw32"
  rm -rf "$out" "$build"
  cmake -S "$src" -B "$build" -G Ninja "${curl_options[@]}" -DCMAKE_INSTALL_PREFIX="$out" >/dev/null
  cmake --build "$build" -j"$jobs" >/dev/null
  cmake --install "$build" >/dev/null
  rm -rf "$out"/bin "$out"/share "$out"/lib/pkgconfig "$out"/lib/cmake "$build"
  echo "${curl_options[*]}" >"$out/.options"
}

# Earlier versions of this script installed libcurl and one libcrypto
# straight into $prefix; those headers would shadow the builds above.
remove_old_layout() {
  rm -rf "$prefix"/include/openssl "$prefix"/include/curl "$prefix"/lib "$prefix"/bin \
    "$prefix"/share
}

# nlohmann/json is header-only; give the cross build a folder that holds
# only it, so no Linux header can leak into a Windows compile.
stage_json() {
  [ -f "$prefix/include/nlohmann/json.hpp" ] && return 0
  mkdir -p "$prefix/include"
  cp -r /usr/include/nlohmann "$prefix/include/"
}

install_packages
add_source_entries
mkdir -p "$prefix"
remove_old_layout
build_openssl updater "${openssl_updater[@]}"
build_openssl publisher "${openssl_publisher[@]}"
build_curl
stage_json
echo "setup: done"
