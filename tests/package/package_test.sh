#!/usr/bin/env bash
# The Debian packages as a lab or a cluster gets them: scripts/package builds
# both; lintian checks them; in a fresh minimal Debian 12 root (mmdebstrap,
# from this machine's Debian mirror) `apt-get install ./batsift-cli_….deb`
# brings its dependencies, and the installed batsift gives the same call
# table as the build's on a recording the test makes; then batsift replaces
# batsift-cli in one step and batsift-cli replaces it back, and the installed
# desktop entry and metainfo pass desktop-file-validate and appstreamcli.
#   package_test.sh SOURCE_DIR BUILT_BATSIFT MAKE_ARCHIVE
# Needs root (mmdebstrap's root mode, chroot) and the mirror: skipped (77)
# with the reason otherwise.
set -euo pipefail
source_dir=$1
built_batsift=$2
make_archive=$3

skip() {
  echo "SKIP: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root (a Debian root made with mmdebstrap, chroot)"
for tool in mmdebstrap lintian desktop-file-validate appstreamcli dpkg-deb; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/deps.sh installs it)"
done

work=$(mktemp -d /tmp/batsift-package-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
started=$SECONDS
step() { echo "[$((SECONDS - started)) s] $*"; }

step "scripts/package"
if ! "$source_dir/scripts/package" >"$work/package.log" 2>&1; then
  tail -40 "$work/package.log"
  echo "FAIL: scripts/package"
  exit 1
fi
version=$(sed -n 's/^project(batsift VERSION \([0-9.]*\) .*/\1/p' "$source_dir/CMakeLists.txt")
arch=$(dpkg --print-architecture)
deb_gui="$source_dir/build/packages/batsift_${version}-1_${arch}.deb"
deb_cli="$source_dir/build/packages/batsift-cli_${version}-1_${arch}.deb"
for deb in "$deb_gui" "$deb_cli"; do
  [ -f "$deb" ] || { echo "FAIL: scripts/package made no $deb"; ls "$source_dir/build/packages"; exit 1; }
done

failed=0
fail() {
  echo "FAIL: $*"
  failed=1
}

# Lintian: no errors (warnings are listed, not failed on).
for deb in "$deb_gui" "$deb_cli"; do
  step "lintian $(basename "$deb")"
  lintian --tag-display-limit 0 "$deb" >"$work/lintian.txt" 2>&1 || true
  grep -v 'running with root privileges' "$work/lintian.txt" | sed 's/^/  /' || true
  grep -q '^E: ' "$work/lintian.txt" && fail "lintian reports errors for $(basename "$deb")"
done

# What each package holds, and how the two relate.
dpkg-deb -c "$deb_cli" >"$work/cli-files.txt"
for path in ./usr/bin/batsift ./usr/share/man/man1/batsift.1.gz ./usr/share/man/man1/batsift-calls.1.gz \
  ./usr/share/bash-completion/completions/batsift ./usr/share/doc/batsift-cli/copyright \
  ./usr/share/doc/batsift-cli/changelog.Debian.gz; do
  grep -q " $path\$" "$work/cli-files.txt" || fail "batsift-cli lacks $path"
done
grep -q 'share/applications/' "$work/cli-files.txt" && fail "batsift-cli holds a desktop entry, but has no window"
[ "$(dpkg-deb -f "$deb_cli" Version)" = "${version}-1" ] || fail "batsift-cli's version is not ${version}-1"
[ "$(dpkg-deb -f "$deb_gui" Provides)" = "batsift-cli (= ${version}-1)" ] || fail "batsift provides no batsift-cli"
[ "$(dpkg-deb -f "$deb_gui" Conflicts)" = "batsift-cli" ] || fail "batsift does not conflict with batsift-cli"
[ "$(dpkg-deb -f "$deb_cli" Conflicts)" = "batsift" ] || fail "batsift-cli does not conflict with batsift"
for deb in "$deb_gui" "$deb_cli"; do
  echo "  $(dpkg-deb -f "$deb" Package) Depends: $(dpkg-deb -f "$deb" Depends)"
done
# The commands alone need no display libraries: a compute node has none.
dpkg-deb -f "$deb_cli" Depends | grep -Eq 'libqt6(gui|widgets|multimedia)|libx11|libgl|libegl|libopengl' &&
  fail "batsift-cli depends on a display library: $(dpkg-deb -f "$deb_cli" Depends)"

# A recording with calls (the first of an archive: 3 s of raw samples at
# 500 kHz with sweeps every 100 ms in some stretches) and its table from the
# build's own batsift.
"$make_archive" "$work/archive" 1 3
mkdir "$work/fixture"
cp "$work/archive/site a/night 1/rec-000.raw" "$work/fixture/call.raw"
(cd "$work/fixture" && HOME="$work" "$built_batsift" calls call.raw --csv >"$work/expected.csv")
[ "$(wc -l <"$work/expected.csv")" -gt 1 ] || fail "the fixture holds no calls for the build's batsift"

# The fresh root: minbase (essential packages and apt) from the mirrors this
# machine uses. Everything inside happens in mmdebstrap's customize hook,
# which has /proc, /dev and the mirror set up; its output lands in $work.
mirrors=()
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
  [ -s "$f" ] && grep -q '^[^#]' "$f" && mirrors+=("$f")
done
[ ${#mirrors[@]} -gt 0 ] || skip "no Debian mirror configured in /etc/apt"
cat >"$work/inside.sh" <<INSIDE
#!/bin/bash
# mmdebstrap's customize hook: \$1 is the new root.
set -uo pipefail
root=\$1
out=$(printf %q "$work")
in_root() { chroot "\$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root DEBIAN_FRONTEND=noninteractive "\$@"; }
mark() { echo "\$(date +%s) \$*" >>"\$out/times.txt"; }
mark root made
mkdir -p "\$root/tmp/fixture"
cp $(printf %q "$deb_cli") $(printf %q "$deb_gui") "\$root/tmp/"
cp "\$out/fixture/call.raw" "\$root/tmp/fixture/"
in_root sh -c 'cd /tmp && apt-get install -y ./$(basename "$deb_cli")' >"\$out/install-cli.log" 2>&1
echo \$? >"\$out/install-cli.status"
mark batsift-cli installed
in_root batsift --version >"\$out/version.txt" 2>&1
in_root sh -c 'cd /tmp/fixture && batsift calls call.raw --csv' >"\$out/calls.csv" 2>"\$out/calls.err"
echo \$? >"\$out/calls.status"
in_root dpkg-query -W -f='\${Package} \${Status}\n' 'batsift*' >"\$out/after-cli.txt" 2>&1
# batsift replaces batsift-cli in one step, and batsift-cli replaces it back.
in_root sh -c 'cd /tmp && apt-get install -y ./$(basename "$deb_gui")' >"\$out/install-gui.log" 2>&1
echo \$? >"\$out/install-gui.status"
mark batsift installed over it
in_root dpkg-query -W -f='\${Package} \${Status}\n' 'batsift*' >"\$out/after-gui.txt" 2>&1
in_root batsift --version >"\$out/version-gui.txt" 2>&1
mkdir -p "\$out/installed"
cp -r "\$root/usr/share/applications" "\$root/usr/share/metainfo" "\$out/installed/" 2>/dev/null
in_root sh -c 'cd /tmp && apt-get install -y ./$(basename "$deb_cli")' >"\$out/back-to-cli.log" 2>&1
echo \$? >"\$out/back-to-cli.status"
mark batsift-cli installed back
in_root dpkg-query -W -f='\${Package} \${Status}\n' 'batsift*' >"\$out/back-to-cli.txt" 2>&1
exit 0
INSIDE
chmod +x "$work/inside.sh"

step "mmdebstrap bookworm (minbase) and the installs inside it"
if ! mmdebstrap --mode=root --variant=minbase --customize-hook="$work/inside.sh" \
  bookworm "$work/root" "${mirrors[@]}" >"$work/mmdebstrap.log" 2>&1; then
  tail -20 "$work/mmdebstrap.log"
  if grep -qE 'Could not resolve|Failed to fetch|Temporary failure|Unable to connect|Could not connect' \
    "$work/mmdebstrap.log"; then
    skip "the Debian mirror cannot be reached"
  fi
  echo "FAIL: mmdebstrap"
  exit 1
fi
step "checks"
# How long each part inside the root took, and what apt brought.
prev=""
while read -r t what; do
  [ -n "$prev" ] && echo "  $what: $((t - prev)) s"
  prev=$t
done <"$work/times.txt"
for log in install-cli install-gui back-to-cli; do
  echo "  $log: $(grep -E '^[0-9]+ upgraded' "$work/$log.log" || echo 'no apt summary')"
done

if [ "$(cat "$work/install-cli.status")" != 0 ]; then
  tail -20 "$work/install-cli.log"
  fail "apt-get install ./$(basename "$deb_cli") in the fresh root"
fi
[ "$(cat "$work/version.txt")" = "batsift $version" ] || fail "batsift --version in the root: $(cat "$work/version.txt")"
if [ "$(cat "$work/calls.status")" != 0 ]; then
  cat "$work/calls.err"
  fail "batsift calls in the root"
elif ! cmp -s "$work/expected.csv" "$work/calls.csv"; then
  diff "$work/expected.csv" "$work/calls.csv" | head -10
  fail "batsift-cli's call table differs from the build's"
fi
echo "  batsift calls in the root: $(($(wc -l <"$work/calls.csv") - 1)) calls, the same table as the build's"
grep -qx 'batsift-cli install ok installed' "$work/after-cli.txt" ||
  fail "batsift-cli not installed: $(cat "$work/after-cli.txt")"

if [ "$(cat "$work/install-gui.status")" != 0 ]; then
  tail -20 "$work/install-gui.log"
  fail "apt-get install ./$(basename "$deb_gui") over batsift-cli"
fi
grep -qx 'batsift install ok installed' "$work/after-gui.txt" || fail "batsift not installed: $(cat "$work/after-gui.txt")"
grep -q '^batsift-cli install ok installed' "$work/after-gui.txt" && fail "batsift-cli still installed beside batsift"
[ "$(cat "$work/version-gui.txt")" = "batsift $version" ] || fail "batsift --version after batsift: $(cat "$work/version-gui.txt")"
if [ "$(cat "$work/back-to-cli.status")" != 0 ]; then
  tail -20 "$work/back-to-cli.log"
  fail "apt-get install ./$(basename "$deb_cli") over batsift"
fi
grep -qx 'batsift-cli install ok installed' "$work/back-to-cli.txt" ||
  fail "batsift-cli not installed back: $(cat "$work/back-to-cli.txt")"
grep -q '^batsift install ok installed' "$work/back-to-cli.txt" && fail "batsift still installed beside batsift-cli"

# The installed desktop files.
desktop="$work/installed/applications/org.batsift.batsift.desktop"
metainfo="$work/installed/metainfo/org.batsift.batsift.metainfo.xml"
if [ ! -f "$desktop" ] || [ ! -f "$metainfo" ]; then
  fail "batsift installed no desktop entry or metainfo"
else
  report=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate"
  echo "  desktop-file-validate: ${report:-no remarks}"
  grep -qx 'Exec=batsift %f' "$desktop" || fail "the desktop entry does not run batsift %f"
  # --no-net: the project's web site (homepage, screenshot) is not reachable from here.
  report=$(appstreamcli validate --no-net "$metainfo" 2>&1) || fail "appstreamcli validate"
  echo "  appstreamcli validate --no-net: $report"
fi

step "done"
if [ "$failed" = 0 ]; then echo "the packages install, run, replace each other and validate"; fi
exit "$failed"
