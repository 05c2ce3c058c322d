#!/bin/sh
# Compile-only check of the tests for FreeBSD 14 amd64 (clang 19 + libc++),
# against the header sysroot that the FreeBSD check of src/ uses. The sysroot
# has no GoogleTest, so GoogleTest is compiled from its Debian sources
# (/usr/src/googletest) for the same target, and every test translation unit
# and the tests' support code against it: the real framework headers, not a
# stand-in, so what compiles here is what a FreeBSD build of the tests sees.
#
# Run from the project root:   sh scripts/freebsd-check-tests.sh
#
# Tests may use Linux facilities; the translation units that do are listed in
# linux_only below with the reason, reported and not counted. Any other one
# that fails, and any warning in the project's code, fails the check.
#
# Environment (all optional):
#   FREEBSD_SYSROOT_TARBALL  the sysroot, default ../shared/freebsd-sysroot.tar.xz
#   FREEBSD_CHECK_PASSES     "19" (libc++ 19.1, default) and/or "18" (libc++ 18.1)
#   FREEBSD_CHECK_KEEP=1     keep the temporary folder (build logs)
#
# Exit status: 0 every counted translation unit compiled; 1 one failed;
# 2 the check itself could not run.
set -eu

project=$(pwd)
tarball=${FREEBSD_SYSROOT_TARBALL:-$project/../shared/freebsd-sysroot.tar.xz}
passes=${FREEBSD_CHECK_PASSES:-19}
gtest=${GTEST_SOURCE:-/usr/src/googletest}
# mount(2) of a tmpfs, with Linux's signature.
linux_only="tests/e2e/hardening_disk_test.cpp"

die() { echo "freebsd-check-tests: $*" >&2; exit 2; }

[ -f "$project/CMakeLists.txt" ] && [ -d "$project/tests" ] || die "run this from the project root"
[ -f "$tarball" ] || die "no sysroot tarball at $tarball"
sh "$project/scripts/install-deps.sh" || die "could not install the dependencies"
[ -f "$gtest/CMakeLists.txt" ] || die "no GoogleTest sources at $gtest"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/freebsd-check-tests.XXXXXX")
if [ "${FREEBSD_CHECK_KEEP:-0}" = 1 ]; then
  trap 'echo "freebsd-check-tests: kept $tmp"' EXIT
else
  trap 'rm -rf "$tmp"' EXIT
fi
trap 'exit 2' INT TERM HUP

xz -dc "$tarball" | tar -xf - -C "$tmp" || die "could not unpack $tarball"
sysroot=$tmp/freebsd-sysroot
[ -f "$sysroot/usr/include/osreldate.h" ] || die "the tarball holds no freebsd-sysroot/usr/include"
# Nothing links; FindOpenSSL only wants library files to exist.
mkdir -p "$tmp/stub"
: >"$tmp/stub/libcrypto.so"
: >"$tmp/stub/libssl.so"

cat >"$tmp/freebsd14-amd64.cmake" <<'EOF'
set(CMAKE_SYSTEM_NAME FreeBSD)
set(CMAKE_SYSTEM_VERSION 14.2)
set(CMAKE_SYSTEM_PROCESSOR amd64)
set(CMAKE_SYSROOT "${FREEBSD_SYSROOT}")
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)
set(CMAKE_C_COMPILER_TARGET x86_64-unknown-freebsd14.2)
set(CMAKE_CXX_COMPILER_TARGET x86_64-unknown-freebsd14.2)
set(CMAKE_CXX_FLAGS_INIT "-nostdinc++ -isystem ${FREEBSD_LIBCXX_DIR} -isystem ${FREEBSD_SYSROOT}/usr/local/include")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
# The tests' objects wait for the program they drive; nothing can link, so an
# empty file stands in for it.
set(CMAKE_CXX_LINK_EXECUTABLE "<CMAKE_COMMAND> -E touch <TARGET>")
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES FREEBSD_SYSROOT FREEBSD_LIBCXX_DIR)
set(CMAKE_FIND_ROOT_PATH "${FREEBSD_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
EOF

jobs=$(nproc 2>/dev/null || echo 2)
status=0
for pass in $passes; do
  case $pass in
    19) cxxdir=$sysroot/usr/include/c++/v1 ;;
    18) cxxdir=$sysroot/usr/include/c++/v1-llvm18 ;;
    *) die "unknown pass '$pass' (passes are 19 and 18)" ;;
  esac
  build=$tmp/build-$pass
  echo "== tests for FreeBSD 14 amd64, clang 19, libc++ $pass"
  if ! cmake -S "$project" -B "$build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$tmp/freebsd14-amd64.cmake" \
      -DFREEBSD_SYSROOT="$sysroot" -DFREEBSD_LIBCXX_DIR="$cxxdir" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O0 -DNDEBUG" \
      -DTALVO_HA_TESTS=ON -DTALVO_HA_GTEST_SOURCE="$gtest" -DTALVO_HA_WERROR=ON \
      -DOPENSSL_INCLUDE_DIR="$sysroot/usr/include" \
      -DOPENSSL_CRYPTO_LIBRARY="$tmp/stub/libcrypto.so" -DOPENSSL_SSL_LIBRARY="$tmp/stub/libssl.so" \
      >"$build.configure.log" 2>&1; then
    cat "$build.configure.log" >&2
    die "cmake could not configure the tests for FreeBSD (pass $pass)"
  fi
  # The tests' own objects and GoogleTest's; src/ is the other check's.
  objs=$(cd "$build" && ninja -t targets all | sed -n 's/^\(\(tests\|googletest\)\/[^:]*\.o\): .*/\1/p')
  [ -n "$objs" ] || die "no test object files in the build graph (pass $pass)"
  # shellcheck disable=SC2086  # one word per object
  (cd "$build" && ninja -k 0 -j "$jobs" $objs) >"$build.log" 2>&1 || true
  total=0 compiled=0 expected=0
  for obj in $objs; do
    source=$(echo "$obj" | sed -n 's|^tests/CMakeFiles/[^/]*\.dir/\(.*\)\.o$|tests/\1|p')
    case " $linux_only " in
      *" $source "*)
        expected=$((expected + 1))
        echo "   $source: Linux only, not counted"
        continue ;;
    esac
    total=$((total + 1))
    if [ -f "$build/$obj" ]; then compiled=$((compiled + 1)); else echo "-- FAILED: ${source:-$obj}"; status=1; fi
  done
  # Diagnostics of the counted translation units only.
  skip="^$sysroot|^$gtest"
  for source in $linux_only; do skip="$skip|$source:"; done
  grep -E '(fatal )?error: |warning: ' "$build.log" | grep -v -E "$skip" |
    sed -e "s|$project/||g" -e "s|$sysroot|<sysroot>|g" | awk '!seen[$0]++' || true
  echo "-- pass $pass: $compiled of $total test translation units compiled ($expected Linux only)"
done
[ "$status" = 0 ] && echo "FreeBSD compile check of the tests passed" || echo "FreeBSD compile check of the tests FAILED"
exit "$status"
