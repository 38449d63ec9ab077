#!/usr/bin/env bash
# The big-endian MIPS lane: builds the controller for the board's own architecture
# (32-bit big-endian MIPS, mips-linux-gnu) and runs its unit tests under qemu-mips.
#
# Debian ships no binary packages for this target any more, so the libraries the controller
# links are built from Debian's own source packages (apt-get source) into a sysroot:
# jansson, libtommath, libtomcrypt, mbedTLS, libcurl on mbedTLS, libuuid, libmd and libbsd,
# and GoogleTest from /usr/src/googletest. A library that is already built (its stamp matches
# its recipe) is skipped, so only the first run pays for them.
#
#   scripts/mips.sh            sysroot (when needed), cross build, unit tests under emulation
#   scripts/mips.sh sysroot    only the sysroot
#
# VZ_MIPS_CACHE (default .cache/mips in the source tree) holds the sysroot, the sources and
# the build logs; point it at a folder CI keeps between runs to skip the library builds.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
what="${1:-all}"
jobs="$(nproc)"
triple=mips-linux-gnu
cache="${VZ_MIPS_CACHE:-$top/.cache/mips}"
mkdir -p "$cache"
cache="$(cd "$cache" && pwd)"
sysroot="$cache/sysroot"
srcroot="$cache/src"
logs="$cache/logs"
stamps="$sysroot/.stamps"
toolchain="$top/cmake/$triple.cmake"
build="$top/build/mips"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

"$top/scripts/install-deps.sh"

now() { date +%s; }
lane_start="$(now)"

# --- the target runtime --------------------------------------------------------------------
# qemu-mips -L <sysroot> resolves the dynamic loader and the shared C/C++ runtime under the
# sysroot, so its lib/ links to the cross toolchain's runtime. Refreshed on every run: it
# follows the installed cross packages.
mkdir -p "$sysroot/lib" "$sysroot/usr/lib/pkgconfig" "$sysroot/usr/include" "$stamps" "$logs"
find "$sysroot/lib" -maxdepth 1 -type l -delete
ln -s /usr/$triple/lib/* "$sysroot/lib/"

# --- build flags for the libraries ---------------------------------------------------------
# Exported only to the recipes (the controller's own build takes its flags from the toolchain).
CC=$triple-gcc CXX=$triple-g++ AR=$triple-ar RANLIB=$triple-ranlib
CPPFLAGS="-D_TIME_BITS=64 -D_FILE_OFFSET_BITS=64 -I$sysroot/usr/include"
CFLAGS="-O2 -fPIC"
target_env() {
  export CC CXX AR RANLIB CPPFLAGS CFLAGS CXXFLAGS="$CFLAGS" LDFLAGS="-L$sysroot/usr/lib"
  export PKG_CONFIG_LIBDIR="$sysroot/usr/lib/pkgconfig:$sysroot/usr/share/pkgconfig"
  export PKG_CONFIG_SYSROOT_DIR="$sysroot" PKG_CONFIG_PATH=""
}
autoconf_args=(--host=$triple --build="$(gcc -dumpmachine)" --prefix=/usr --libdir=/usr/lib
               --disable-shared --enable-static --with-pic --disable-dependency-tracking)
cmake_args=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVZ_MIPS_SYSROOT="$sysroot"
            -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR=lib
            -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
cmake_flags="$(cat "$toolchain")"
compiler="$($CC -dumpfullversion) $(dpkg-query -W -f='${Version}' libc6-dev-mips-cross)"

# --- recipes: one function per library, run in the unpacked source tree ---------------------
# Everything is installed with prefix /usr into the sysroot (DESTDIR), static only.

recipe_libmd() {
  settle_autotools .
  ./configure "${autoconf_args[@]}"
  make -j"$jobs"
  make install DESTDIR="$sysroot"
}

recipe_libbsd() {
  settle_autotools .
  ./configure "${autoconf_args[@]}"
  make -j"$jobs"
  make install DESTDIR="$sysroot"
}

recipe_libtommath() {
  make -j"$jobs" -f makefile CC="$CC" AR="$AR" RANLIB="$RANLIB" \
       CFLAGS="$CFLAGS $CPPFLAGS" IGNORE_SPEED=1 V=1 libtommath.a
  make -f makefile install DESTDIR="$sysroot" PREFIX=/usr LIBPATH=/usr/lib INCPATH=/usr/include
  write_pc libtommath.pc.in libtommath.pc 1.2.0
}

recipe_libtomcrypt() {
  # libtommath is the math provider, as in Debian's build (GMP is not part of the target).
  make -j"$jobs" -f makefile CC="$CC" AR="$AR" RANLIB="$RANLIB" \
       CFLAGS="$CFLAGS $CPPFLAGS -DUSE_LTM -DLTM_DESC" EXTRALIBS="-ltommath" V=1 library
  make -f makefile install DESTDIR="$sysroot" PREFIX=/usr LIBPATH=/usr/lib INCPATH=/usr/include
  write_pc libtomcrypt.pc.in libtomcrypt.pc "$(version_of .)"
}

recipe_mbedtls() {
  # The configuration of Debian's own package.
  local f
  for f in MBEDTLS_DEPRECATED_WARNING MBEDTLS_HAVEGE_C MBEDTLS_MD2_C MBEDTLS_MD4_C MBEDTLS_THREADING_C \
           MBEDTLS_THREADING_PTHREAD MBEDTLS_CMAC_C MBEDTLS_SSL_DTLS_SRTP; do
    python3 scripts/config.py set "$f"
  done
  cmake -S . -B vz-build "${cmake_args[@]}" -DENABLE_PROGRAMS=OFF -DENABLE_TESTING=OFF \
        -DUSE_STATIC_MBEDTLS_LIBRARY=ON -DUSE_SHARED_MBEDTLS_LIBRARY=OFF -DMBEDTLS_FATAL_WARNINGS=OFF
  cmake --build vz-build -j"$jobs"
  DESTDIR="$sysroot" cmake --install vz-build
}

recipe_curl() {
  cmake -S . -B vz-build "${cmake_args[@]}" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
        -DCURL_USE_MBEDTLS=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF \
        -DCURL_USE_GSSAPI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF \
        -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF \
        -DENABLE_THREADED_RESOLVER=ON -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt \
        -DCURL_CA_PATH=/etc/ssl/certs
  cmake --build vz-build -j"$jobs"
  DESTDIR="$sysroot" cmake --install vz-build
}

recipe_jansson() {
  cmake -S . -B vz-build "${cmake_args[@]}" -DJANSSON_BUILD_DOCS=OFF -DJANSSON_EXAMPLES=OFF \
        -DJANSSON_WITHOUT_TESTS=ON -DJANSSON_BUILD_SHARED_LIBS=OFF
  cmake --build vz-build -j"$jobs"
  DESTDIR="$sysroot" cmake --install vz-build
}

recipe_util_linux() {
  # Only libuuid out of util-linux.
  settle_autotools .
  ./configure "${autoconf_args[@]}" --disable-all-programs --enable-libuuid \
              --without-python --without-systemd --without-udev --without-ncursesw \
              --without-tinfo --without-readline --without-cap-ng --without-libmagic \
              --disable-nls --disable-bash-completion --disable-makeinstall-chown \
              --disable-makeinstall-setuid --disable-asciidoc --disable-poman
  make -j"$jobs"
  make install DESTDIR="$sysroot"
}

recipe_googletest() {
  cmake -S /usr/src/googletest -B "$PWD/vz-build" "${cmake_args[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  cmake --build vz-build -j"$jobs"
  DESTDIR="$sysroot" cmake --install vz-build
}

# --- helpers -------------------------------------------------------------------------------

# Patched Makefile.am or configure.ac files are newer than the generated files shipped in
# the tarball, which would make `make` rerun autotools. None of those patches concern the
# libraries built here, so the generated files are made newer than their inputs.
settle_autotools() {
  find "$1" -exec touch -h -d @1600000000 {} +
  find "$1" -name aclocal.m4 -exec touch -h -d @1600000100 {} +
  find "$1" \( -name configure -o -name Makefile.in -o -name config.h.in \) -exec touch -h -d @1600000200 {} +
}

# The upstream version of an unpacked Debian source tree (from its folder name).
version_of() { basename "$(cd "$1" && pwd)" | sed 's/^[^-]*-//'; }

# Writes a .pc file from a template whose prefix and version are placeholders.
write_pc() {
  sed -e "0,/@to-be-replaced@/s||/usr|" -e "s|@to-be-replaced@|$3|" "$1" >"$sysroot/usr/lib/pkgconfig/$2"
}

# The sysroot holds static libraries only, so what a library needs privately is what every
# program linking it needs: fold Libs.private into Libs and Requires.private into Requires,
# and name static libraries by -l so pkg-config users find them in the sysroot.
fold_private_libs() {
  local pc
  for pc in "$sysroot"/usr/lib/pkgconfig/*.pc "$sysroot"/usr/share/pkgconfig/*.pc; do
    [ -f "$pc" ] || continue
    python3 - "$pc" "$sysroot" <<'EOF'
import re, sys
path, root = sys.argv[1], sys.argv[2]
lines = open(path).read().splitlines()
fields = {}
for line in lines:
    m = re.match(r'^(Libs|Libs\.private|Requires|Requires\.private):(.*)$', line)
    if m:
        fields[m.group(1)] = m.group(2).strip()
def lib_flag(word):
    m = re.match(r'^(?:.*/)?lib([^/]+)\.(?:a|so)$', word)
    return '-l' + m.group(1) if m else word
# The compiler adds its own runtime; a library named twice keeps its last place (static
# link order: after everything that needs it).
implicit = {'-lc', '-lgcc', '-lgcc_s'}
words = [lib_flag(w) for w in (fields.get('Libs', '') + ' ' + fields.get('Libs.private', '')).split()]
words = [w for w in words if w not in implicit]
words = [w for i, w in enumerate(words) if not (w.startswith('-l') and w in words[i + 1:])]
libs = ' '.join(words)
reqs = ', '.join(x for x in (fields.get('Requires', ''), fields.get('Requires.private', '')) if x)
out = []
for line in lines:
    if re.match(r'^(Libs\.private|Requires\.private):', line):
        continue
    if line.startswith('Libs:'):
        line = 'Libs: ' + libs
    elif line.startswith('Requires:'):
        line = 'Requires: ' + reqs
    out.append(line)
if 'Requires' not in fields and reqs:
    out.append('Requires: ' + reqs)
open(path, 'w').write('\n'.join(out) + '\n')
EOF
  done
}

# Each library: <name> <Debian source package or "-"> <recipe function>
LIBS=(
  "libmd libmd recipe_libmd"
  "libbsd libbsd recipe_libbsd"
  "libtommath libtommath recipe_libtommath"
  "libtomcrypt libtomcrypt recipe_libtomcrypt"
  "mbedtls mbedtls recipe_mbedtls"
  "curl curl recipe_curl"
  "jansson jansson recipe_jansson"
  "libuuid util-linux recipe_util_linux"
  "googletest - recipe_googletest"
)
# Libraries built one after the other; the chains run side by side.
CHAINS=("libmd libbsd" "libtommath libtomcrypt" "mbedtls curl" "jansson" "libuuid" "googletest")

lib_field() { # name field-index
  local entry
  for entry in "${LIBS[@]}"; do
    set -- $entry
    if [ "$1" = "$NAME" ]; then echo "${!FIELD}"; return; fi
  done
}
source_of() { NAME="$1" FIELD=2 lib_field; }
recipe_of() { NAME="$1" FIELD=3 lib_field; }

# What a library's build depends on: its recipe, the flags, the compiler and the C library.
# A change to any of them builds the library again.
recipe_key() {
  local name="$1" extra=""
  if [ "$name" = googletest ]; then extra="$(dpkg-query -W -f='${Version}' googletest)"; fi
  # Where the source tree and the cache sit does not matter (a cache is reused by other clones).
  { declare -f "$(recipe_of "$name")" settle_autotools write_pc; echo "$cmake_flags $compiler $extra";
    echo "$CPPFLAGS $CFLAGS ${autoconf_args[*]} ${cmake_args[*]}"; } |
    sed -e "s|$sysroot|<sysroot>|g" -e "s|$top|<top>|g" | sha256sum | cut -c1-16
}
is_built() { [ -f "$stamps/$1" ] && [ "$(head -n1 "$stamps/$1")" = "$(recipe_key "$1")" ]; }

# --- Debian source packages ----------------------------------------------------------------

# apt-get source needs source entries: add deb-src to the Types line of the machine's own
# Debian sources (deb822), or a deb-src line beside each deb line of a classic sources.list.
# The mirrors stay whatever the machine already uses.
enable_deb_src() {
  if apt-cache showsrc --only-source jansson 2>/dev/null | grep -q '^Package:'; then return; fi
  local deb822=/etc/apt/sources.list.d/debian.sources classic=/etc/apt/sources.list
  if [ -f "$deb822" ]; then
    echo "mips: enabling source packages in $deb822"
    $SUDO sed -i -E 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb deb-src/' "$deb822"
  elif [ -f "$classic" ]; then
    echo "mips: enabling source packages in $classic"
    local tmp
    tmp="$(mktemp)"
    awk '{ print }
         /^[[:space:]]*deb[[:space:]]/ { line = $0; sub(/deb/, "deb-src", line); add[++n] = line }
         /^[[:space:]]*deb-src[[:space:]]/ { have[$0] = 1 }
         END { for (i = 1; i <= n; i++) if (!(add[i] in have)) print add[i] }' "$classic" >"$tmp"
    $SUDO cp "$tmp" "$classic"
    rm -f "$tmp"
  else
    echo "mips: no apt sources file to enable source packages in" >&2
    exit 1
  fi
  $SUDO apt-get update -qq
  if ! apt-cache showsrc --only-source jansson 2>/dev/null | grep -q '^Package:'; then
    echo "mips: source packages still not available after enabling deb-src" >&2
    exit 1
  fi
}

# Unpacks a Debian source package into $srcroot/<package>/ (patches applied). The version
# apt prefers first; should the mirror lack one of its files, the other known versions in
# descending order.
fetch_source() {
  local pkg="$1" dir="$srcroot/$1" v
  rm -rf "$dir"
  mkdir -p "$dir"
  if (cd "$dir" && apt-get source -qq "$pkg" >"$logs/$pkg.fetch.log" 2>&1); then return; fi
  for v in $(apt-cache showsrc --only-source "$pkg" | sed -n 's/^Version: //p' | sort -u -r -V); do
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq "$pkg=$v" >>"$logs/$pkg.fetch.log" 2>&1); then
      echo "mips: $pkg: took version $v (the preferred one could not be fetched)"
      return
    fi
  done
  echo "mips: could not fetch the source package $pkg" >&2
  tail -n 20 "$logs/$pkg.fetch.log" >&2
  exit 1
}
source_dir() { find "$srcroot/$1" -mindepth 1 -maxdepth 1 -type d | head -n1; }

build_lib() {
  local name="$1" pkg recipe dir t0
  pkg="$(source_of "$name")"
  recipe="$(recipe_of "$name")"
  t0="$(now)"
  rm -f "$stamps/$name"
  if [ "$pkg" = - ]; then
    dir="$srcroot/$name"
    rm -rf "$dir"
    mkdir -p "$dir"
  else
    dir="$(source_dir "$pkg")"
  fi
  # In the background and waited for, so that `set -e` holds inside the recipe (it does not
  # inside a command whose failure is tested with || or if).
  (set -e; cd "$dir"; target_env; "$recipe") >"$logs/$name.log" 2>&1 &
  wait $! || {
    echo "mips: building $name failed; the end of $logs/$name.log:" >&2
    tail -n 40 "$logs/$name.log" >&2
    return 1
  }
  # Static only: libtool archives and linker scripts left by --disable-shared builds would
  # make the linker look for shared libraries that are not there.
  find "$sysroot/usr/lib" -maxdepth 1 \( -name '*.la' -o -name '*.so' -o -name '*.so.*' \) -delete
  recipe_key "$name" >"$stamps/$name"
  echo "${dir##*/}" >>"$stamps/$name"
  echo "mips: built $name (${dir##*/}) in $(( $(now) - t0 )) s"
}

build_sysroot() {
  local name missing=() fetch=() chain
  for name in $(for e in "${LIBS[@]}"; do echo "${e%% *}"; done); do
    is_built "$name" || missing+=("$name")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "mips: sysroot up to date ($sysroot)"
    return
  fi
  echo "mips: building ${missing[*]} into $sysroot"
  for name in "${missing[@]}"; do
    [ "$(source_of "$name")" = - ] || fetch+=("$(source_of "$name")")
  done
  if [ ${#fetch[@]} -gt 0 ]; then
    enable_deb_src
    for pkg in "${fetch[@]}"; do fetch_source "$pkg"; done
  fi
  local pids=() failed=0
  for chain in "${CHAINS[@]}"; do
    (
      for name in $chain; do
        if [[ " ${missing[*]} " == *" $name "* ]]; then build_lib "$name"; fi
      done
    ) &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  if [ $failed -ne 0 ]; then exit 1; fi
  rm -rf "$srcroot"
}

t0="$(now)"
build_sysroot
fold_private_libs
sysroot_s=$(( $(now) - t0 ))
if [ "$what" = sysroot ]; then exit 0; fi

# --- the controller for the board ----------------------------------------------------------
echo "== MIPS cross build"
t0="$(now)"
# Only the unit tests run under emulation: peer and slow tests drive outside programs and the
# controller's own process, which stay on the native lane.
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVZ_MIPS_SYSROOT="$sysroot" \
      -DCMAKE_BUILD_TYPE=Debug -DVZ_WERROR=ON -DVZ_TESTS=ON -DVZ_BENCH=OFF -DVZ_FUZZ=OFF \
      -DVZ_TEST_LABELS=unit >/dev/null
cmake --build "$build" -j "$jobs"
build_s=$(( $(now) - t0 ))

echo "== MIPS unit tests under qemu-mips"
t0="$(now)"
(cd "$build" && ctest -L unit --output-on-failure -j "$jobs" --no-tests=error)
test_s=$(( $(now) - t0 ))
echo "mips: lane took $(( $(now) - lane_start )) s (sysroot ${sysroot_s} s, build ${build_s} s, tests ${test_s} s)"
