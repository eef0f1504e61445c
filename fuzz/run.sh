#!/usr/bin/env bash
# Builds libFuzzer targets for the parsers that take outside input (with clang's libFuzzer,
# apart from the CMake build: each target is compiled from the few sources it needs) and runs
# them for a bounded number of inputs. Fails on any crash or broken property.
#
#   fuzz/run.sh                      the short run of the test command: every target in turn
#   fuzz/run.sh TARGET               one target's short run
#   fuzz/run.sh TARGET -runs=-1 -max_total_time=3600
#                                    the long run: an hour (any libFuzzer options may be given,
#                                    later ones win)
#   fuzz/run.sh TARGET CRASH-FILE    replays one input
#   fuzz/run.sh -runs=-1 ...         (no target, options first) the capability target, as before
#
# Targets: capability (capability strings), mangling (personal-directory entry names and the
# relpaths they give), endpoints (server and client endpoint strings), metadata (the snapshot
# directory description and metadata JSON a peer publishes), http (raw bytes a client sends to
# the HTTP server on one connection), api (the API's JSON request bodies and the status
# command's view of the status stream), ignore (a folder's ignore file and the relpaths matched
# against its patterns).
#
# Interesting inputs accumulate in build-fuzz/corpus (capability) or build-fuzz/corpus-TARGET;
# seeds live in fuzz/seeds (capability) and fuzz/seeds/TARGET. A crash leaves
# build-fuzz/TARGET-crash-* (capability: build-fuzz/crash-*), replayed by passing its path.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-fuzz
all_targets=(capability mangling endpoints metadata http api ignore)

text_sources=(src/text/utf8.cpp src/text/nfc.cpp)
grid_sources=(src/grid/base32.cpp src/grid/netstring.cpp src/grid/hashutil.cpp src/grid/capability.cpp)

# Per target: its sources, the headers that make it stale, its libraries and its short run.
configure() {
    flags=()
    case "$1" in
        capability)
            sources=(fuzz/capability_fuzz.cpp "${grid_sources[@]}")
            headers=(src/grid/*.h)
            libs=(-lsodium -lcrypto -lfmt)
            run_options=(-runs=200000 -dict=fuzz/capability.dict -max_len=512)
            corpus=("$out/corpus" fuzz/seeds)
            artifacts="$out/"
            ;;
        mangling)
            sources=(fuzz/mangling_fuzz.cpp src/engine/cedarpath.cpp src/fs/beneath.cpp src/fs/relpath.cpp src/fs/files.cpp
                     src/fs/path_state.cpp)
            headers=(src/engine/cedarpath.h src/fs/*.h)
            libs=(-lfmt)
            run_options=(-runs=100000 -dict=fuzz/mangling.dict -max_len=256)
            ;;
        endpoints)
            sources=(fuzz/endpoints_fuzz.cpp src/config/endpoints.cpp)
            headers=(src/config/endpoints.h)
            libs=(-lfmt)
            run_options=(-runs=50000 -dict=fuzz/endpoints.dict -max_len=256)
            ;;
        metadata)
            sources=(fuzz/metadata_fuzz.cpp src/snapshot/snapshot_reader.cpp src/snapshot/author.cpp
                     src/snapshot/base64.cpp src/snapshot/signature.cpp "${text_sources[@]}" "${grid_sources[@]}")
            headers=(src/snapshot/*.h src/grid/*.h src/text/*.h)
            libs=(-lsodium -lcrypto -lfmt -lutf8proc)
            run_options=(-runs=100000 -dict=fuzz/metadata.dict -max_len=2048)
            ;;
        http)
            # The slowest to build (Asio and Beast under the sanitizers: about two minutes here).
            sources=(fuzz/http_fuzz.cpp src/net/http_server.cpp src/net/connection_admission.cpp src/net/http.cpp
                     src/net/endpoint.cpp src/net/tls.cpp src/net/file_send.cpp
                     src/async/task_group.cpp src/async/semaphore.cpp src/async/cancelled.cpp src/log/log.cpp
                     src/log/redact.cpp src/log/unhandled.cpp src/fs/files.cpp)
            headers=(src/net/*.h src/async/*.h src/log/*.h src/fs/files.h)
            libs=(-lfmt -lboost_url -lssl -lcrypto -lsodium)
            # clang 14 cannot emit the function-type check's prologue data for split coroutines.
            flags=(-fno-sanitize=function)
            run_options=(-runs=5000 -dict=fuzz/http.dict -max_len=1024)
            ;;
        api)
            sources=(fuzz/api_fuzz.cpp src/daemon/api/api_requests.cpp src/config/errors.cpp src/snapshot/author.cpp
                     src/snapshot/base64.cpp src/cli/status_view.cpp "${text_sources[@]}" "${grid_sources[@]}")
            headers=(src/daemon/api/api_requests.h src/config/errors.h src/snapshot/*.h src/cli/status_view.h
                     src/status/ordered_map.h src/grid/*.h src/text/*.h)
            libs=(-lsodium -lcrypto -lfmt -lutf8proc)
            run_options=(-runs=100000 -dict=fuzz/api.dict -max_len=1024)
            ;;
        ignore)
            sources=(fuzz/ignore_fuzz.cpp src/engine/ignore_pattern.cpp src/text/utf8.cpp)
            headers=(src/engine/ignore_pattern.h src/text/utf8.h)
            libs=(-lfmt)
            run_options=(-runs=100000 -dict=fuzz/ignore.dict -max_len=512 -timeout=10)
            ;;
        *)
            echo "fuzz/run.sh: unknown target '$1' (known: ${all_targets[*]})" >&2
            exit 2
            ;;
    esac
    binary="$out/$1_fuzz"
    if [ "$1" != capability ]; then
        corpus=("$out/corpus-$1" "fuzz/seeds/$1")
        artifacts="$out/$1-"
    fi
}

build() {
    mkdir -p "$out" "${corpus[0]}"
    if [ ! -x "$binary" ] || [ -n "$(find fuzz/run.sh "${sources[@]}" "${headers[@]}" -newer "$binary")" ]; then
        clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
            ${flags[@]+"${flags[@]}"} -Wall -Wextra -Werror -Isrc "${sources[@]}" "${libs[@]}" -o "$binary"
    fi
}

# Runs one target; the remaining arguments are libFuzzer options (or one input to replay).
run() {
    local target=$1
    shift
    configure "$target"
    build
    if [ $# -gt 0 ] && [ -f "$1" ]; then
        exec "$binary" "$@"
    fi
    local log="$out/last-run-$target.log"
    "$binary" "${run_options[@]}" -seed=1 -artifact_prefix="$artifacts" "$@" "${corpus[@]}" 2> "$log" ||
        { tail -40 "$log"; exit 1; }
    echo "$target: $(tail -1 "$log")"
}

if [ $# -eq 0 ]; then
    for target in "${all_targets[@]}"; do
        run "$target"
    done
elif [[ " ${all_targets[*]} " == *" $1 "* ]]; then
    run "$@"
elif [ -f "$1" ]; then
    # A crash file alone: its name says which target left it.
    name=$(basename "$1")
    target=capability
    for candidate in "${all_targets[@]}"; do
        [[ "$name" == "$candidate-"* ]] && target=$candidate
    done
    run "$target" "$@"
else
    run capability "$@"
fi
