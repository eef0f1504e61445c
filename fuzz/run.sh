#!/usr/bin/env bash
# Builds the capability-parser fuzz target with clang's libFuzzer (apart from the CMake build:
# only the capability sources, which include no Asio) and runs it for a bounded number of
# inputs. Fails on any crash or broken property.
#
#   fuzz/run.sh                      the short run of the test command (200000 inputs)
#   fuzz/run.sh -runs=-1 -max_total_time=3600
#                                    an hour; any libFuzzer options may be given, later ones win.
#                                    Interesting inputs accumulate in build-fuzz/corpus; a crash
#                                    leaves crash-* in build-fuzz/, replayed by passing its path.
set -euo pipefail
cd "$(dirname "$0")/.."

out=build-fuzz
mkdir -p "$out/corpus"
sources=(src/grid/base32.cpp src/grid/netstring.cpp src/grid/hashutil.cpp src/grid/capability.cpp)
binary="$out/capability_fuzz"
if [ ! -x "$binary" ] || [ -n "$(find fuzz/capability_fuzz.cpp "${sources[@]}" src/grid/*.h -newer "$binary")" ]; then
    clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
        -Wall -Wextra -Werror -Isrc fuzz/capability_fuzz.cpp "${sources[@]}" \
        -lsodium -lfmt -o "$binary"
fi

# Reproducing a crash file: run it alone.
if [ $# -gt 0 ] && [ -f "$1" ]; then
    exec "$binary" "$@"
fi
"$binary" -runs=200000 -dict=fuzz/capability.dict -max_len=512 -seed=1 "$@" "$out/corpus" fuzz/seeds \
    2> "$out/last-run.log" || { tail -40 "$out/last-run.log"; exit 1; }
tail -1 "$out/last-run.log"
