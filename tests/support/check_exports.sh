#!/bin/sh
# Checks that a shared library defines exactly the tarvel entry points (the
# eight classic ones and the options API) in its dynamic symbol table:
# every defined symbol of every type counts, except the version node
# definitions (TARVEL_0, TARVEL_1, type A).
set -eu
lib=$1
expected='tarvel_batch
tarvel_cleanup
tarvel_compress
tarvel_compress_dir
tarvel_compress_memory
tarvel_format_extension
tarvel_format_from_name
tarvel_format_name
tarvel_format_of_path
tarvel_formats
tarvel_free
tarvel_init
tarvel_last_error
tarvel_lossless
tarvel_options_init
tarvel_quality
tarvel_result_json
tarvel_same_file
tarvel_sniff
tarvel_stats
tarvel_target_size'

syms=$(nm -D --defined-only "$lib") || { echo "nm failed on $lib"; exit 1; }
# Lines look like "000000000001234 T tarvel_init@@TARVEL_0" (the version
# suffix depends on the binutils release).
got=$(printf '%s\n' "$syms" | awk '
  NF == 0 { next }
  { type = $(NF-1); name = $NF; sub(/@.*/, "", name) }
  type == "A" && name ~ /^TARVEL_[0-9]+$/ { next }
  { print type, name }' | sort)
want=$(printf '%s\n' "$expected" | sed 's/^/T /')
if [ "$got" != "$want" ]; then
  echo "exported symbols differ from the entry points"
  echo "--- expected"; printf '%s\n' "$want"
  echo "--- found";    printf '%s\n' "$got"
  exit 1
fi
echo "exports ok: $(printf '%s\n' "$got" | wc -l) symbols"
