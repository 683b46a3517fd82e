#!/bin/sh
# Builds the metadata reading fuzzer with clang and runs it.
#   tests/photos/fuzz/run-fuzzer.sh [seconds]   (default 60)
# It starts from seeds it writes itself (the damaged media of the tests, a
# movie with metadata keys, a maker note, dates, the helper's messages) plus
# the inputs kept in tests/photos/testdata/fuzz/. Crashing inputs are written
# there and replayed by the unit tests (MetadataFuzzInputsTest) from then on.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
out=${KELVANE_FUZZ_BUILD:-$root/build/fuzz}
seconds=${1:-60}
kept="$root/tests/photos/testdata/fuzz"
mkdir -p "$out/metadata-corpus" "$out/metadata-seeds" "$kept"
compiler="clang++"
if command -v ccache >/dev/null 2>&1; then compiler="ccache clang++"; fi
flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined"
photos="$root/platform/linux/photos"
# One object per source, so that ccache keeps them between runs.
objects=""
for source in "$here/MetadataFuzzer.cpp" "$here/MetadataFuzzTargets.cpp" \
  "$root/tests/support/photos/DamagedMedia.cpp" "$root/tests/support/photos/PhotoFolderBuilder.cpp" \
  "$photos/AppleMakerNote.cpp" "$photos/QuickTimeKeys.cpp" "$photos/MetadataDates.cpp" "$photos/TextRepair.cpp" \
  "$photos/MediaFileKind.cpp" "$photos/MetadataReader.cpp" "$photos/MetadataReaderProtocol.cpp" \
  "$photos/MetadataReaderPool.cpp" "$root/core/Log.cpp" "$root/core/Redaction.cpp"; do
  object="$out/metadata-objects/$(basename "$source" .cpp).o"
  mkdir -p "$out/metadata-objects"
  # shellcheck disable=SC2086
  $compiler $flags -I"$root" -DKELVANE_PHOTOS_TESTDATA="\"$root/tests/photos/testdata\"" \
    $(pkg-config --cflags exiv2 icu-uc) -c "$source" -o "$object"
  objects="$objects $object"
done
# shellcheck disable=SC2086
clang++ $flags $objects $(pkg-config --libs exiv2 icu-uc) -o "$out/metadata-fuzzer"
KELVANE_FUZZ_SEEDS="$out/metadata-seeds" "$out/metadata-fuzzer" -max_total_time="$seconds" -max_len=8192 -timeout=30 \
  -artifact_prefix="$kept/" "$out/metadata-corpus" "$out/metadata-seeds" "$kept"
