#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and their peers need.
# The one place the package list lives: the README and .ci/run both use it.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git
  # libraries the controller links
  libjansson-dev libtomcrypt-dev libtommath-dev libmbedtls-dev libcurl4-openssl-dev uuid-dev libbsd-dev
  # the system CA bundle, the default of the setting ca_bundle
  ca-certificates
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # fuzzing lane (clang with libFuzzer and the sanitizer runtimes)
  clang-14 libclang-rt-14-dev llvm-14
  # real peers used by the tests
  openssl socat jq python3 libjsonparser-dev iproute2 util-linux procps dnsmasq-base chrony
  # moves a controller's clocks forward in the slow tests of points shared between controllers
  libfaketime
  # field-bus peers: tshark's BACnet MS/TP and Modbus RTU dissectors, libmodbus as the other end
  tshark libmodbus-dev
  # WebSocket server under the relay test peer
  python3-websockets
  # reference tools for the hash, encoding and calendar tests
  xxd tzdata python3-crcmod
  # reference models for the sun position and neural network tests
  python3-ephem python3-numpy
  # profiling the whole-program benchmarks (bench/idle_cpu.py, bench/pass_times.py): where a
  # waiting controller spends its time
  linux-perf strace valgrind
  # big-endian MIPS lane (cross compiler, emulator, unpacking Debian source packages)
  g++-mips-linux-gnu libc6-dev-mips-cross libstdc++-12-dev-mips-cross qemu-user dpkg-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
