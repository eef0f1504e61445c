#!/usr/bin/env bash
# The Debian package installed into a scratch root (dpkg -x), as a user meets it: the programs
# run, the manual pages render (and are what the units' Documentation= names), the completion
# completes, and systemd accepts the units as installed.
#
#   tests/install/package_test.sh PACKAGE.deb
set -euo pipefail
deb="$1"
root="$(mktemp -d)"
trap 'rm -rf "$root"' EXIT
fail() { echo "package test: $*" >&2; exit 1; }

dpkg -x "$deb" "$root/fs"
bin="$root/fs/usr/bin"
export MANPATH="$root/fs/usr/share/man"
export HOME="$root/home"
mkdir -p "$HOME"

version="$(dpkg-deb -f "$deb" Version)"
[ "$("$bin/cedar-folder" --version)" = "Cedar Folder version ${version%-*}" ] || fail "cedar-folder --version"
"$bin/cedar-grove" --help | grep -q '^Usage: cedar-grove' || fail "cedar-grove --help"
"$bin/cedar-folder" invite --help | grep -q 'Turn it on with' || fail "help without a configuration"
# A new user's doctor names the missing configuration, and fails.
if out="$("$bin/cedar-folder" doctor)"; then fail "doctor found nothing wrong: $out"; fi
grep -q 'no configuration directory at' <<<"$out" || fail "doctor: $out"

for page in cedar-folder.1 cedar-grove.1 cedar-folder-files.5; do
    [ "$(man -w "${page%.*}" 2>/dev/null)" = "$MANPATH/man${page##*.}/$page.gz" ] || fail "man -w ${page%.*}"
    warnings="$(MANWIDTH=80 man --warnings -l "$MANPATH/man${page##*.}/$page.gz" 2>&1 >/dev/null)"
    [ -z "$warnings" ] || fail "$page renders with warnings: $warnings"
done

completed="$(PATH="$bin:$PATH" bash -c '
    source "$1/usr/share/bash-completion/completions/cedar-folder"
    COMP_WORDS=(cedar-folder se); COMP_CWORD=1; _cedar_folder; echo "${COMPREPLY[*]}"' bash "$root/fs")"
[ "$completed" = "set-config service" ] || fail "completion offered: $completed"

# systemd-analyze checks the units' syntax, that their programs exist and that the manual
# pages of Documentation= are found. Offline (no user manager) it needs a runtime directory;
# it has no root-directory option for user units, so it reads copies whose programs point
# into the scratch root.
mkdir -m 700 "$root/runtime" "$root/units"
for unit in cedar-grove.service cedar-folder.service; do
    sed "s|\"/usr/bin/|\"$bin/|" "$root/fs/usr/lib/systemd/user/$unit" >"$root/units/$unit"
done
verified="$(XDG_RUNTIME_DIR="$root/runtime" systemd-analyze --user verify \
    "$root/units/cedar-grove.service" "$root/units/cedar-folder.service" 2>&1)" || fail "units: $verified"
[ -z "$verified" ] || fail "units: $verified"
echo "package test: $(basename "$deb") works from a scratch root"
