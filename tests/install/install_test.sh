#!/usr/bin/env bash
# The install as a user or an integrator meets it: cmake --install into a
# temporary prefix writes nothing outside it; the systemd units there pass
# systemd-analyze verify and their ExecStart=/ExecStop= lines, run as a shell
# would, make and remove the configured blocks; then the tree is moved
# elsewhere, and from there a C program builds with pkg-config and a CMake
# project with find_package(shmem), and both run against a real block, as
# do the installed utility, the plugin (gst-inspect-1.0) and shmem-rtsp.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR CMAKE C_COMPILER
set -euo pipefail
build=$1 source=$2 cmake=$3 cc=$4
work=$(mktemp -d "$build/install-test.XXXXXX")
# Keys of this run only: 0x53, the pid's low 16 bits, a counter.
key_base=$(( 0x53000000 | (($$ & 0xFFFF) << 8) ))
keys=()
new_key() { keys+=($((key_base + ${#keys[@]}))); }
cleanup() {
  for k in "${keys[@]}"; do
    ipcrm -M "$k" 2>/dev/null || true
    ipcrm -S "$k" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }

step "cmake --install into a temporary prefix"
# Staged below DESTDIR as well, so that a rule which leaves the prefix shows
# up below the stage instead of writing into this machine's folders.
prefix=$work/prefix stage=$work/stage
DESTDIR=$stage "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log"; fail "install"; }
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | sed 's/ -> .*//' |
          grep -v "^$stage$prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
mv "$stage$prefix" "$prefix"
for f in bin/shmem bin/shmem-allocate bin/shmem-delete include/shmem.h lib/pkgconfig/shmem.pc \
         lib/cmake/shmem/shmemConfig.cmake lib/libshmem.so.1 lib/libshmem.a \
         lib/systemd/system/shmem-blocks.service; do
  [ -e "$prefix/$f" ] || fail "$f is not installed"
done

step "systemd units"
unit=$prefix/lib/systemd/system/shmem-blocks.service
example=$prefix/share/doc/shmem-utils/examples/shmem-producer-example.service
if command -v systemd-analyze >/dev/null; then
  # The man pages are below the prefix, where man(1) does not look.
  systemd-analyze verify --man=no "$unit" "$example" || fail "systemd-analyze verify"
else
  echo "systemd-analyze is not installed: not verified"
fi
grep -qx 'Type=oneshot' "$unit" && grep -qx 'RemainAfterExit=yes' "$unit" || fail "not a oneshot that remains"
for l in 'Requires=shmem-blocks.service' 'After=shmem-blocks.service'; do
  grep -qx "$l" "$example" || fail "the example producer lacks $l"
done
new_key; new_key
config=$work/config_shmem.xml
cat >"$config" <<XML
<root><shmem>
  <block0><type>sysv</type><totalsize>2M</totalsize><shmkey>${keys[0]}</shmkey>
    <sector0><mode>stream</mode><size>1M</size><tag>main</tag></sector0></block0>
  <block1><type>sysv</type><totalsize>2M</totalsize><shmkey>${keys[1]}</shmkey>
    <sector0><mode>stream</mode><size>1M</size><tag>sub</tag></sector0></block1>
</shmem></root>
XML
run_unit_line() {  # what systemd would run for Exec$1= of the unit
  local line
  line=$(sed -n "s/^Exec$1=//p" "$unit")
  [ -n "$line" ] || fail "no Exec$1= in the unit"
  SHMEM_CONFIG=$config bash -c "$line" >"$work/exec.log" 2>&1 || { cat "$work/exec.log"; fail "Exec$1=$line"; }
}
has_block() { ipcs -m | awk '{print $1}' | grep -qix "$(printf '0x%08x' "$1")"; }
run_unit_line Start
for k in "${keys[@]:0:2}"; do has_block "$k" || fail "ExecStart= made no block $k"; done
run_unit_line Stop
for k in "${keys[@]:0:2}"; do ! has_block "$k" || fail "ExecStop= left block $k"; done

step "the tree moved elsewhere: pkg-config"
moved=$work/moved/usr
mkdir -p "$work/moved"
mv "$prefix" "$moved"
export PKG_CONFIG_PATH=$moved/lib/pkgconfig
flags=$(pkg-config --cflags --libs shmem)
echo "pkg-config --cflags --libs shmem: $flags"
[[ $flags == *"-I$moved/lib/pkgconfig/../../include"* ]] || fail "the include folder is not below the moved tree"
libdir=$(pkg-config --variable=libdir shmem)
# shellcheck disable=SC2086  # the flags are words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/downstream_pc" "$source/tests/install/downstream.c" $flags \
  -Wl,-rpath,"$libdir"
new_key
"$work/downstream_pc" "${keys[-1]}" || fail "the pkg-config build did not read its frame back"

step "the tree moved elsewhere: find_package(shmem)"
"$cmake" -S "$source/tests/install/project" -B "$work/project" -DCMAKE_PREFIX_PATH="$moved" \
  -DCMAKE_C_COMPILER="$cc" >"$work/project.log" 2>&1 || { cat "$work/project.log"; fail "configure"; }
"$cmake" --build "$work/project" >>"$work/project.log" 2>&1 || { cat "$work/project.log"; fail "build"; }
for p in downstream_static downstream_shared; do
  new_key
  "$work/project/$p" "${keys[-1]}" || fail "$p did not read its frame back"
done
ldd "$work/project/downstream_shared" | grep -q "$moved/lib/libshmem.so.1" ||
  fail "downstream_shared does not load the moved libshmem.so.1"

step "the moved utility and plugin"
new_key
sed "s/${keys[0]}/${keys[-1]}/" "$config" | sed '/<block1>/,/<\/block1>/d' >"$work/one.xml"
SHMEM_CONFIG=$work/one.xml "$moved/bin/shmem-allocate" >/dev/null || fail "moved shmem-allocate"
has_block "${keys[-1]}" || fail "moved shmem-allocate made no block"
SHMEM_CONFIG=$work/one.xml "$moved/bin/shmem-delete" >/dev/null || fail "moved shmem-delete"
! has_block "${keys[-1]}" || fail "moved shmem-delete left the block"
if [ -e "$moved/lib/gstreamer-1.0/libgstshmem.so" ] && command -v gst-inspect-1.0 >/dev/null; then
  out=$(GST_REGISTRY="$work/registry.bin" GST_PLUGIN_PATH="$moved/lib/gstreamer-1.0" gst-inspect-1.0 shmemsink 2>&1) ||
    { echo "$out"; fail "gst-inspect-1.0 shmemsink"; }
  grep -q "Filename *$moved/lib/gstreamer-1.0/libgstshmem.so" <<<"$out" || fail "shmemsink not from the moved tree"
  grep -q 'License *MIT/X11' <<<"$out" || fail "the plugin's license is not the project's"
fi
if [ -e "$moved/bin/shmem-rtsp" ]; then
  out=$("$moved/bin/shmem-rtsp" --version 2>&1) || { echo "$out"; fail "moved shmem-rtsp --version"; }
  [[ $out == "shmem-rtsp (shmem) "* ]] || fail "moved shmem-rtsp --version said: $out"
  [ -e "$moved/share/man/man1/shmem-rtsp.1.gz" ] || fail "no man page of shmem-rtsp"
fi
echo "install test: passed"
