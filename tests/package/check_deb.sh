#!/usr/bin/env bash
# The Debian package, end to end, as an integrator gets it: configure a
# fresh tree for /usr, build it, make the .deb with cpack, unpack it into a
# scratch root, check what it holds and that the links of its documents
# resolve inside it, then build the minimal C host from the package's own
# copy of the example with pkg-config and with find_package and run both
# without LD_LIBRARY_PATH, build and run a program that calls only Run
# against the same build installed under another prefix, start the
# packaged kelvaro-host to see that it finds its driver from bin/, and run
# kelvaro-host from another prefix and as a copy outside its prefix.
# Nothing is installed on this machine.
#
#   check_deb.sh SOURCE_DIR SCRATCH_DIR C_COMPILER CXX_COMPILER GENERATOR
#
# Exits 77 (skipped) when the machine cannot make or unpack a .deb.
set -euo pipefail

source_dir=$1
scratch=$2
cc=$3
cxx=$4
generator=$5
jobs=4
# Set only for the commands that need the unpacked libraries.
unset LD_LIBRARY_PATH

skip() {
  echo "SKIPPED: $*"
  exit 77
}
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed (Debian package dpkg)"
cpack --help | grep -Eq '^ +DEB +=' || skip "this cpack has no DEB generator"
command -v pkg-config >/dev/null || skip "pkg-config is not installed (Debian package pkg-config)"
command -v python3 >/dev/null || skip "python3 is not installed (the documents' link check)"

rm -rf "$scratch"
mkdir -p "$scratch"
build=$scratch/build
root=$scratch/root

echo "--- building for /usr"
cmake -S "$source_dir" -B "$build" -G "$generator" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX=/usr \
  -DKELVARO_BUILD_TESTS=OFF -DKELVARO_BUILD_BENCH=OFF -DKELVARO_BUILD_FUZZ=OFF -DKELVARO_BUILD_TOOLS=ON \
  >"$scratch/configure.log" || { cat "$scratch/configure.log"; fail "configure"; }
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; fail "build"; }
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
multiarch=$(sed -n 's/^CMAKE_LIBRARY_ARCHITECTURE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [ -n "$multiarch" ] && [ "$libdir" != "lib/$multiarch" ]; then
  fail "libdir for /usr is $libdir, expected lib/$multiarch"
fi

echo "--- cpack -G DEB"
(cd "$build" && cpack -G DEB -B "$scratch/deb") >"$scratch/cpack.log" 2>&1 || { cat "$scratch/cpack.log"; fail "cpack"; }
debs=("$scratch"/deb/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $scratch/deb"
deb=${debs[0]}
echo "package: $(basename "$deb")"

info=$(dpkg-deb --info "$deb")
echo "$info" | grep -Eq '^ Package: kelvaroxml$' || fail "package name: $info"
echo "$info" | grep -Eq '^ Version: 1\.' || fail "package version: $info"
echo "$info" | grep -Eq '^ Maintainer: .+' || fail "no maintainer: $info"
echo "$info" | grep -Eq '^ Depends: .*libc6' || fail "no libc6 dependency: $info"
echo "$info" | grep -E '^ (Depends|Architecture):'

# Every entry as "path" or "path -> target", without the leading "." .
contents=$(dpkg-deb --contents "$deb" | awk '{ $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }')
expect() {
  grep -Fxq -- "$1" <<<"$contents" || fail "the package lacks $1"
}
for header in kelvaro.h classlib.h; do expect "/usr/include/kelvaro/$header"; done
for lib in KelvaroXml KelvaroClassLib; do
  real=$(grep -E "^/usr/$libdir/lib$lib\.so\.[0-9]+\.[0-9]+\.[0-9]+\$" <<<"$contents" || true)
  [ -n "$real" ] || fail "the package lacks the real file of lib$lib.so"
  version=${real##*.so.}
  expect "/usr/$libdir/lib$lib.so.${version%%.*} -> lib$lib.so.$version"
  expect "/usr/$libdir/lib$lib.so -> lib$lib.so.${version%%.*}"
done
expect /usr/bin/kelvaro-host
expect /usr/bin/exchange-sim
expect "/usr/$libdir/pkgconfig/kelvaroxml.pc"
for file in KelvaroXmlConfig.cmake KelvaroXmlConfigVersion.cmake KelvaroXmlTargets.cmake; do
  expect "/usr/$libdir/cmake/KelvaroXml/$file"
done
for doc in README.md docs/host-integration.md docs/operations.md docs/packaging.md docs/protocol.md \
           sim/README.md bench/README.md; do
  expect "/usr/share/doc/kelvaroxml/$doc"
done
expect /usr/share/doc/kelvaroxml/examples/minimal-host/minimal_host.c
expect /usr/share/doc/kelvaroxml/examples/tcp-host/tcp_host.c
expect /usr/share/doc/kelvaroxml/examples/systemd/kelvaro-host.service
expect /etc/logrotate.d/kelvaro-host
dpkg-deb --info "$deb" conffiles | grep -Fxq /etc/logrotate.d/kelvaro-host ||
  fail "/etc/logrotate.d/kelvaro-host is not a conffile"
if grep -q '^/etc/systemd\|^/lib/systemd\|^/usr/lib/systemd' <<<"$contents"; then
  fail "the systemd unit is an example: it must not be installed where systemd looks"
fi

echo "--- unpacking into $root"
dpkg-deb -x "$deb" "$root"
rootlib=$root/usr/$libdir
soname=$(objdump -p "$rootlib/libKelvaroXml.so" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == libKelvaroXml.so.[0-9]* ]] || fail "libKelvaroXml.so has the soname '$soname'"
unit=$root/usr/share/doc/kelvaroxml/examples/systemd/kelvaro-host.service
grep -Fq -- "--driver /usr/$libdir/libKelvaroXml.so" "$unit" || fail "the unit example does not name /usr/$libdir"
# systemctl help shows the unit's documents: each file: one must be in the
# package.
docs=$(sed -n 's/^Documentation=//p' "$unit" | tr ' ' '\n' | sed -n 's/^file://p')
[ -n "$docs" ] || fail "the unit example names no file: document"
for doc in $docs; do
  [ -f "$root$doc" ] || fail "the unit's Documentation=file:$doc is not in the package"
done
# The file the unit logs to is the one logrotate rotates.
grep -Fq -- "--log %L/kelvaro-host/events.log" "$unit" &&
  grep -Fxq "/var/log/kelvaro-host/events.log {" "$root/etc/logrotate.d/kelvaro-host" ||
  fail "the unit's event log and the logrotate file name different files"

echo "--- links of the packaged documents"
# Every relative link must lead to a file the package holds (and an
# #anchor to one of its headings): the documents are read from the
# package, not beside the source tree.
python3 "$source_dir/tests/docs/check_docs.py" links --docs "$root/usr/share/doc/kelvaroxml" --inside "$root" ||
  fail "the packaged documents have broken links"

# The package's own copy of the example, in a folder that can be written
# (the driver writes its trace beside the executable).
example=$scratch/example
cp -r "$root/usr/share/doc/kelvaroxml/examples/minimal-host" "$example"

echo "--- minimal host with pkg-config"
# PKG_CONFIG_LIBDIR replaces the default search path, so a KelvaroXml
# installed on this machine cannot stand in for the unpacked one.
pc_flags=$(PKG_CONFIG_LIBDIR=$rootlib/pkgconfig pkg-config --cflags --libs kelvaroxml)
echo "pkg-config --cflags --libs kelvaroxml: $pc_flags"
[ "$(PKG_CONFIG_LIBDIR=$rootlib/pkgconfig pkg-config --modversion kelvaroxml)" = "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
  fail "pkg-config --modversion does not give the project's version"
# With the run path that docs/packaging.md gives for an installation
# outside the system's library path, the program runs without
# LD_LIBRARY_PATH.
pc_libdir=$(PKG_CONFIG_LIBDIR=$rootlib/pkgconfig pkg-config --variable=libdir kelvaroxml)
PKG_CONFIG_LIBDIR=$rootlib/pkgconfig make -C "$example" CC="$cc" CFLAGS="-O2 -Werror" \
  LDFLAGS="-Wl,-rpath,$pc_libdir" >"$scratch/make.log" 2>&1 ||
  { cat "$scratch/make.log"; fail "make with pkg-config"; }
"$example/minimal_host" >"$scratch/minimal-pc.out" 2>&1 ||
  { cat "$scratch/minimal-pc.out"; fail "the minimal host built with pkg-config"; }
tail -n 2 "$scratch/minimal-pc.out"

echo "--- minimal host with find_package"
cmake -S "$example" -B "$scratch/example-build" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS=-Werror -DCMAKE_PREFIX_PATH="$root/usr" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  >"$scratch/example-configure.log" 2>&1 || { cat "$scratch/example-configure.log"; fail "configure the example"; }
found=$(sed -n 's/^KelvaroXml_DIR:PATH=//p' "$scratch/example-build/CMakeCache.txt")
[ "$found" = "$rootlib/cmake/KelvaroXml" ] || fail "find_package found $found, not the unpacked package"
cmake --build "$scratch/example-build" >"$scratch/example-build.log" 2>&1 ||
  { cat "$scratch/example-build.log"; fail "build the example"; }
# No LD_LIBRARY_PATH: CMake gives the program the run path of the
# libraries it links, wherever the package was unpacked.
"$scratch/example-build/minimal_host" >"$scratch/minimal-cmake.out" 2>&1 ||
  { cat "$scratch/minimal-cmake.out"; fail "the minimal host built with find_package"; }
tail -n 1 "$scratch/minimal-cmake.out"

echo "--- a program that calls only Run, against an installation under another prefix"
# Linked with --as-needed, the program records only libKelvaroXml.so.1; the
# module must find the class library from its own folder, since the
# program's run path does not serve the module's dependencies.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install --prefix"; }
cmake -S "$source_dir/tests/package/only-run" -B "$scratch/only-run" -G "$generator" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$scratch/only-run.log" 2>&1 &&
  cmake --build "$scratch/only-run" >>"$scratch/only-run.log" 2>&1 || { cat "$scratch/only-run.log"; fail "build the only-Run program"; }
found=$(sed -n 's/^KelvaroXml_DIR:PATH=//p' "$scratch/only-run/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/KelvaroXml" ] || fail "find_package found $found, not the installation under $prefix"
if objdump -p "$scratch/only-run/only_run" | grep -q 'NEEDED *libKelvaroClassLib'; then
  fail "the only-Run program records the class library itself, so it cannot show the module finding it"
fi
"$scratch/only-run/only_run" >"$scratch/only-run.out" 2>&1 || { cat "$scratch/only-run.out"; fail "the only-Run program did not start and run"; }
tail -n 1 "$scratch/only-run.out"

# run_host NAME PROGRAM ARGS...: starts a kelvaro-host listening on an
# ephemeral loopback port with no exchange (the link stays down), waits
# until it has loaded its driver, stops it with SIGTERM and expects exit 0.
# Leaves the driver path it loaded in $loaded.
run_host() {
  local name=$1 program=$2
  shift 2
  local log=$scratch/$name.log err=$scratch/$name.err pid status=0
  "$program" --listen 127.0.0.1:0 --no-stdin --log "$log" --records "$scratch/$name.jsonl" \
    --store "$scratch/$name.db" \
    --interface-name PackageCheck "$@" 2>"$err" &
  pid=$!
  for _ in $(seq 100); do
    grep -q 'driver: ' "$log" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -q 'driver: ' "$log" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" || true
    cat "$err" "$log" 2>/dev/null || true
    fail "$name: kelvaro-host did not load its driver"
  fi
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$err" "$log"; fail "$name: kelvaro-host exited $status after SIGTERM"; }
  loaded=$(sed -n 's/.*driver: //p' "$log" | head -n 1)
  echo "$name: kelvaro-host loaded $loaded and stopped"
}

echo "--- kelvaro-host from the package"
# Without LD_LIBRARY_PATH: the class library comes through the program's
# RPATH and the driver through its compiled-in relative library folder,
# as they will from /usr/bin.
run_host installed "$root/usr/bin/kelvaro-host"
[ "$(realpath "$loaded")" = "$(realpath "$rootlib/libKelvaroXml.so")" ] ||
  fail "kelvaro-host loaded $loaded, not the packaged driver"

echo "--- kelvaro-host as the systemd unit runs it"
# A copy in a writable state directory, the driver named with --driver and
# the credentials in a private file.  The trace must land beside the copy.
state=$scratch/state
mkdir -p "$state"
install -m 0755 "$root/usr/bin/kelvaro-host" "$state/kelvaro-host"
install -m 0600 /dev/null "$state/exchange.credentials"
printf 'user=front\npassword=office\n' >"$state/exchange.credentials"
LD_LIBRARY_PATH=$rootlib run_host service "$state/kelvaro-host" --driver "$rootlib/libKelvaroXml.so" \
  --credentials "$state/exchange.credentials"
[ "$loaded" = "$rootlib/libKelvaroXml.so" ] || fail "the copy loaded $loaded, not the --driver module"
grep -q 'user name set, password set' "$scratch/service.log" || fail "the copy did not read its credentials file"
compgen -G "$state/*-PackageCheck-1.trace" >/dev/null || fail "no trace file beside the copied program in $state"
[ -s "$scratch/service.db" ] || fail "the packaged kelvaro-host made no store"

echo "--- kelvaro-host installed under another prefix, and a copy of it run from elsewhere"
# The installation under $prefix was made from the /usr build: the host
# finds its class library relative to itself.
env -u LD_LIBRARY_PATH "$prefix/bin/kelvaro-host" --help >"$scratch/prefix-help.out" 2>&1 ||
  { cat "$scratch/prefix-help.out"; fail "kelvaro-host --help under $prefix"; }
# A build for a prefix of its own (the same tree, configured again: only
# what names the prefix is made again), installed there, and its program
# copied to a folder outside it, as the systemd unit does: the class
# library and the driver are found in the installation's library folder.
opt=$scratch/opt
cmake -S "$source_dir" -B "$build" -DCMAKE_INSTALL_PREFIX="$opt" >"$scratch/opt-configure.log" 2>&1 &&
  cmake --build "$build" -j "$jobs" >"$scratch/opt-build.log" 2>&1 &&
  cmake --install "$build" >"$scratch/opt-install.log" 2>&1 ||
  { cat "$scratch/opt-configure.log" "$scratch/opt-build.log" "$scratch/opt-install.log"; fail "build and install for $opt"; }
optlib=$opt/$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
elsewhere=$scratch/elsewhere
mkdir -p "$elsewhere"
install -m 0755 "$opt/bin/kelvaro-host" "$elsewhere/kelvaro-host"
env -u LD_LIBRARY_PATH "$elsewhere/kelvaro-host" --help >"$scratch/copy-help.out" 2>&1 ||
  { cat "$scratch/copy-help.out"; fail "a copy of kelvaro-host run outside $opt"; }
run_host copy "$elsewhere/kelvaro-host"
[ "$(realpath "$loaded")" = "$(realpath "$optlib/libKelvaroXml.so")" ] ||
  fail "the copy loaded $loaded, not the driver of $opt"

echo "package test passed"
