#!/bin/sh
# Installs what building and testing talvo-ha needs on Debian 12: both
# toolchains of the tests (g++ with libstdc++, clang 19 with libc++ 19 and
# GoogleTest's sources to build for it) and the tools the checks use.
# FreeBSD (14.1 or later; the base clang and OpenSSL 3 serve):
#   pkg install cmake boost-libs php83 googletest benchmark curl
set -eu
packages="build-essential cmake ninja-build pkg-config libssl-dev openssl libboost1.81-dev libgtest-dev libgmock-dev
  googletest libbenchmark-dev php-cli curl mandoc procps xz-utils clang-19 libclang-rt-19-dev libc++-19-dev
  libc++abi-19-dev"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
# serve's worker runs as the user talvo, shut in the empty directory /var/empty;
# the daemon's tests run it as shipped, so both must exist where it is tested.
id talvo >/dev/null 2>&1 ||
  $SUDO useradd --system --no-create-home --home-dir /var/empty --shell /usr/sbin/nologin talvo
[ -d /var/empty ] || { $SUDO mkdir -p /var/empty && $SUDO chmod 0555 /var/empty; }
[ -z "$missing" ] && exit 0
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
