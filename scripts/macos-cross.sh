#!/usr/bin/env bash
# Cross-builds the whole project for macOS (arm64 and x86_64) with the toolchain and dependencies of
# scripts/macos-deps.sh: every library, program, test, test support and fuzz target source must compile
# for both with warnings as errors; the two programs are linked (dependencies static), joined into
# universal binaries under build/macos-universal/, and checked to load nothing but libSystem and the
# Security and Core Foundation frameworks. Also checks that the dependencies and the programs carry a stack
# protector and that every arm64 slice, thin and universal, has a valid ad-hoc code signature (Apple
# silicon refuses to run an arm64 program without one). Prints each program's arches, size and loaded
# libraries, and what the checks found. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

LIPO=llvm-lipo-14
OBJDUMP=llvm-objdump-14
NM=llvm-nm-14
SIGCHECK=scripts/check-macho-signature.py
# The share of a dependency's objects with code that must call the stack protector's failure handler.
# -fstack-protector-strong instruments every function with a local array or a local whose address is
# taken (about half of OpenSSL's objects); a library built without it has none. The floor catches a build
# where the flag reached only part of a library.
MIN_PROTECTED_PERCENT=10
ALLOWED=(
  /usr/lib/libSystem.B.dylib
  /System/Library/Frameworks/Security.framework/Versions/A/Security
  /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation
)
PROGRAMS=(vexa-posture vexa-setup-helper)
JOBS=${VEXA_MACOS_JOBS:-$(nproc)}

start=$(date +%s)
VEXA_MACOS_DEPS=$(bash scripts/macos-deps.sh | tail -n 1)
export VEXA_MACOS_DEPS
deps_done=$(date +%s)

failed=()
for preset in macos-arm64 macos-x86_64; do
  echo "== macOS cross build: $preset"
  # A fresh build folder each time compiles without depfiles so that zig reuses its cached objects;
  # keep going after a failure so that every source that does not compile is listed.
  rm -rf "build/$preset"
  mkdir -p build
  if ! cmake --preset "$preset" -DVEXA_MACOS_NO_DEPFILES=ON >"build/$preset-configure.log" 2>&1; then
    cat "build/$preset-configure.log" >&2
    failed+=("$preset (configure)")
    continue
  fi
  if ! cmake --build --preset "$preset" -j "$JOBS" -- -k 0; then
    failed+=("$preset")
  fi
done
if ((${#failed[@]})); then
  echo "macOS cross build FAILED: ${failed[*]}" >&2
  exit 1
fi

status=0

# protected_share ARCHIVE: "<objects calling ___stack_chk_fail> <objects defining code>".
protected_share() {
  local with code
  with=$("$NM" -A --undefined-only "$1" 2>/dev/null | awk '$NF == "___stack_chk_fail" {sub(/: +(U +)?___stack_chk_fail$/, ""); print}' |
    sort -u | wc -l)
  code=$("$NM" -A --defined-only "$1" 2>/dev/null | awk '$(NF-1) ~ /^[Tt]$/ {sub(/: [0-9a-f]+ [Tt] .*$/, ""); print}' |
    sort -u | wc -l)
  echo "$with $code"
}

echo "== stack protector in the dependencies (objects calling ___stack_chk_fail / objects with code)"
for arch in aarch64 x86_64; do
  for lib in libcrypto libssl libre2 libyaml-cpp; do
    a=$VEXA_MACOS_DEPS/$arch/lib/$lib.a
    if [[ ! -f $a ]]; then
      echo "   $arch $lib.a: missing" >&2
      status=1
      continue
    fi
    read -r with code < <(protected_share "$a")
    pct=$((code > 0 ? with * 100 / code : 0))
    if ((with == 0 || pct < MIN_PROTECTED_PERCENT)); then
      echo "   $arch $lib.a: $with/$code ($pct%)   <- NO STACK PROTECTOR (at least $MIN_PROTECTED_PERCENT% expected)" >&2
      status=1
    else
      echo "   $arch $lib.a: $with/$code ($pct%)"
    fi
  done
done

out=build/macos-universal
mkdir -p "$out"
for p in "${PROGRAMS[@]}"; do
  arm=$(find build/macos-arm64 -type f -name "$p" -perm -u+x | head -n 1)
  x86=$(find build/macos-x86_64 -type f -name "$p" -perm -u+x | head -n 1)
  if [[ -z $arm || -z $x86 ]]; then
    echo "macOS cross build: $p was not linked for both arches" >&2
    status=1
    continue
  fi
  for bin in "$arm" "$x86"; do
    imports=$("$NM" --undefined-only "$bin" | awk '{print $NF}')
    for sym in ___stack_chk_fail ___stack_chk_guard; do
      if ! grep -qx "$sym" <<<"$imports"; then
        echo "macOS cross build: $bin does not use $sym (no stack protector)" >&2
        status=1
      fi
    done
  done
  "$LIPO" -create "$arm" "$x86" -output "$out/$p"
  echo "== $out/$p"
  echo "   arches: $("$LIPO" -archs "$out/$p")"
  echo "   size:   $(stat -c %s "$out/$p") bytes (arm64 $(stat -c %s "$arm"), x86_64 $(stat -c %s "$x86"))"
  for arch in arm64 x86_64; do
    libs=$("$OBJDUMP" --macho --dylibs-used --arch="$arch" "$out/$p" | tail -n +2 | sed -E 's/^[[:space:]]+//; s/ \(.*$//')
    echo "   loads ($arch):"
    while IFS= read -r lib; do
      [[ -n $lib ]] || continue
      ok=0
      for a in "${ALLOWED[@]}"; do [[ $lib == "$a" ]] && ok=1; done
      if ((ok)); then
        echo "     $lib"
      else
        echo "     $lib   <- NOT ALLOWED" >&2
        status=1
      fi
    done <<<"$libs"
  done
  # The arm64 program as linked and the arm64 slice of the universal one.
  echo "   signature:"
  if ! python3 "$SIGCHECK" "$arm" "$out/$p" | sed 's/^/     /'; then status=1; fi
done

# The signature check must see a broken page: one flipped byte in a copy must fail it.
if [[ -n ${arm:-} && -f ${arm:-} ]]; then
  broken=$(mktemp)
  cp "$arm" "$broken"
  python3 -c 'import sys; b = bytearray(open(sys.argv[1], "rb").read()); b[len(b) // 2] ^= 1
open(sys.argv[1], "wb").write(b)' "$broken"
  if python3 "$SIGCHECK" "$broken" >/dev/null 2>&1; then
    echo "macOS cross build: the signature check accepted a program with a changed page" >&2
    status=1
  else
    echo "== signature check refuses a changed page: $(python3 "$SIGCHECK" "$broken" 2>&1 | sed 's/^.*: SIGNATURE/SIGNATURE/')"
  fi
  rm -f "$broken"
fi
end=$(date +%s)
echo "== macOS cross build: dependencies $((deps_done - start)) s, project $((end - deps_done)) s"
if ((status)); then
  echo "macOS cross build FAILED: a program is missing, loads more than libSystem, Security and CoreFoundation, lacks a stack protector (or a dependency does), or an arm64 slice is not validly signed" >&2
fi
exit "$status"
