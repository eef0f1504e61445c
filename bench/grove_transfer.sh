#!/usr/bin/env bash
# Transfers one large file to and from a cedar-grove node three ways, side by side in one run:
# through GroveClient (the `cedar-grove put` / `get` commands), through curl against the same
# node, and as a plain `cp` of the file. Prints each time and the GroveClient/curl ratios.
#
#   bench/grove_transfer.sh [--rados] [BIN_DIR] [SIZE_MIB] [tls]   (defaults: build/bin, 1024)
#
# With --rados the node stores in a pool of a throwaway storage cluster on this machine
# (scripts/ceph-test-cluster, started and stopped by this script) instead of its local store.
# With "tls" the node also listens for other machines on 127.0.0.2 (served through TLS, as on
# any network address), and the same transfers run a second time through that listener:
# GroveClient with a node directory made by `cedar-grove connect`, curl pinned to the node's
# public key (--pinnedpubkey) with the access token. Then the TLS/plain ratios show what TLS
# costs; the goal is GroveClient through TLS within 1.10x of curl through the same pinned
# certificate. Needs the openssl command for the pin.
#
# Each upload is measured after a first, unmeasured upload of the same bytes, so that every
# measured upload finds the object stored already and all of them do the same work on the node.
# Every transfer runs twice; the faster run counts.
set -euo pipefail
cd "$(dirname "$0")/.."

rados=false
if [ "${1:-}" = --rados ]; then
    rados=true
    shift
fi
bin=${1:-build/bin}
size_mib=${2:-1024}
tls=${3:-}
[ -z "$tls" ] || [ "$tls" = tls ] || { echo "the third argument is \"tls\" or nothing" >&2; exit 1; }
grove="$bin/cedar-grove"
[ -x "$grove" ] || { echo "no $grove (build the cedar-grove target first)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/cedar-bench-XXXXXX")
node_pid=""
cleanup() {
    exec 3>&- 2>/dev/null || true
    if [ -n "$node_pid" ]; then wait "$node_pid" 2>/dev/null || true; fi
    if $rados; then scripts/ceph-test-cluster stop "$work/ceph" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

backend=()
if $rados; then
    conf=$(scripts/ceph-test-cluster start "$work/ceph" --owner $$)
    backend=(--backend rados --ceph-conf "$conf" --pool test)
fi
listen=()
if [ -n "$tls" ]; then
    listen=(--listen 127.0.0.2:0)
fi
"$grove" create "$work/node" "${backend[@]}" "${listen[@]}" >/dev/null
mkfifo "$work/stdin"
"$grove" run "$work/node" <"$work/stdin" >"$work/node.log" 2>&1 &
node_pid=$!
exec 3>"$work/stdin"   # the node runs until this end of its standard input closes
for _ in $(seq 1 500); do [ -s "$work/node/node.url" ] && break; sleep 0.02; done
url=$(tr -d '[:space:]' <"$work/node/node.url")

echo "writing ${size_mib} MiB of random data..."
head -c "$((size_mib * 1024 * 1024))" /dev/urandom >"$work/data"
cap=$("$grove" put "$work/node" "$work/data")

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
best=""
measure() {  # measure NAME COMMAND...: runs twice, keeps the faster time in $best
    local fastest="" start end t
    for _ in 1 2; do
        sync
        start=$(now)
        "${@:2}" >/dev/null
        end=$(now)
        t=$(calc "$end - $start")
        if [ -z "$fastest" ] || [ "$(calc "$t < $fastest")" = 1 ]; then fastest=$t; fi
    done
    best=$fastest
    printf "  %-28s %8.3f s  %8.1f MiB/s\n" "$1" "$best" "$(calc "$size_mib / $best")"
}

echo "transfers of ${size_mib} MiB against $url ($($rados && echo "a RADOS pool" || echo "the local store"))"
measure "upload, curl" curl -sS --fail -T "$work/data" -H "Expect:" "${url}uri"
up_curl=$best
measure "upload, GroveClient" "$grove" put "$work/node" "$work/data"
up_client=$best
measure "download, curl" curl -sS --fail -o "$work/copy-curl" "${url}uri?uri=$cap"
down_curl=$best
measure "download, GroveClient" "$grove" get "$work/node" "$cap" "$work/copy-client"
down_client=$best
measure "cp" cp "$work/data" "$work/copy-cp"
copy=$best

cmp -s "$work/data" "$work/copy-client" || { echo "GroveClient download differs" >&2; exit 1; }
cmp -s "$work/data" "$work/copy-curl" || { echo "curl download differs" >&2; exit 1; }

if [ -n "$tls" ]; then
    "$grove" connect "$work/device" "$("$grove" address "$work/node")" >/dev/null
    tls_url=$(tr -d '[:space:]' <"$work/device/node.url")
    # curl pins the public key of the same certificate the node client pins by its hash, and
    # reads the token from a file rather than the command line.
    pin="sha256//$(openssl x509 -in "$work/node/tls.crt" -pubkey -noout | openssl pkey -pubin -outform der |
        openssl dgst -sha256 -binary | base64)"
    printf 'Authorization: Bearer %s\n' "$(tr -d '[:space:]' <"$work/node/private/access.token")" >"$work/token.header"
    chmod 600 "$work/token.header"
    tls_curl=(curl -sS --fail --insecure --pinnedpubkey "$pin" -H "@$work/token.header")

    echo "the same through TLS at $tls_url"
    measure "upload, curl, TLS" "${tls_curl[@]}" -T "$work/data" -H "Expect:" "${tls_url}uri"
    up_curl_tls=$best
    measure "upload, GroveClient, TLS" "$grove" put "$work/device" "$work/data"
    up_client_tls=$best
    measure "download, curl, TLS" "${tls_curl[@]}" -o "$work/copy-curl-tls" "${tls_url}uri?uri=$cap"
    down_curl_tls=$best
    measure "download, GroveClient, TLS" "$grove" get "$work/device" "$cap" "$work/copy-client-tls"
    down_client_tls=$best
    cmp -s "$work/data" "$work/copy-client-tls" || { echo "GroveClient download through TLS differs" >&2; exit 1; }
    cmp -s "$work/data" "$work/copy-curl-tls" || { echo "curl download through TLS differs" >&2; exit 1; }
fi

echo "ratios (target: GroveClient within 1.2x of curl)"
printf "  upload   GroveClient/curl  %5.2f\n" "$(calc "$up_client / $up_curl")"
printf "  download GroveClient/curl  %5.2f\n" "$(calc "$down_client / $down_curl")"
printf "  upload   GroveClient/cp    %5.2f\n" "$(calc "$up_client / $copy")"
printf "  download GroveClient/cp    %5.2f\n" "$(calc "$down_client / $copy")"
if [ -n "$tls" ]; then
    # The goal is the node's TLS against curl's over the same pinned certificate: what TLS
    # itself costs (curl's TLS/plain) is the baseline, not part of the node's share.
    echo "ratios of TLS to plain (what TLS itself costs)"
    printf "  upload   GroveClient  %5.2f\n" "$(calc "$up_client_tls / $up_client")"
    printf "  download GroveClient  %5.2f\n" "$(calc "$down_client_tls / $down_client")"
    printf "  upload   curl         %5.2f\n" "$(calc "$up_curl_tls / $up_curl")"
    printf "  download curl         %5.2f\n" "$(calc "$down_curl_tls / $down_curl")"
    echo "ratios through TLS against curl with the same pinned certificate (goal: at most 1.10)"
    printf "  upload   GroveClient/curl, TLS    %5.2f\n" "$(calc "$up_client_tls / $up_curl_tls")"
    printf "  download GroveClient/curl, TLS    %5.2f\n" "$(calc "$down_client_tls / $down_curl_tls")"
fi
