#!/usr/bin/env bash
# vitrane's set, setMask and inspect on large windows, and drawing one full-screen mask; each figure
# beside a reference measured in the same run. Needs a build folder with vitrane built.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${BUILD:-$ROOT/build-bench}
case "$BUILD" in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
node "$ROOT/bench/vitrane.mjs" "$BUILD/vitrane/vitrane.node" "$BUILD/vitrane/vitrane_testkit.node"
