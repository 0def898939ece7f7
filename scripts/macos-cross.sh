#!/usr/bin/env bash
# Cross-builds the whole project for macOS (arm64 and x86_64) with the toolchain and dependencies of
# scripts/macos-deps.sh: every library, program, test, test support and fuzz target source must compile
# for both with warnings as errors; the two programs are linked (dependencies static), joined into
# universal binaries under build/macos-universal/, and checked to load nothing but libSystem and the
# Security and Core Foundation frameworks. Prints each program's arches, size and loaded libraries.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

LIPO=llvm-lipo-14
OBJDUMP=llvm-objdump-14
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

out=build/macos-universal
mkdir -p "$out"
status=0
for p in "${PROGRAMS[@]}"; do
  arm=$(find build/macos-arm64 -type f -name "$p" -perm -u+x | head -n 1)
  x86=$(find build/macos-x86_64 -type f -name "$p" -perm -u+x | head -n 1)
  if [[ -z $arm || -z $x86 ]]; then
    echo "macOS cross build: $p was not linked for both arches" >&2
    status=1
    continue
  fi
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
done
end=$(date +%s)
echo "== macOS cross build: dependencies $((deps_done - start)) s, project $((end - deps_done)) s"
if ((status)); then
  echo "macOS cross build FAILED: a program is missing or loads more than libSystem, Security and CoreFoundation" >&2
fi
exit "$status"
