#!/usr/bin/env bash
# Installs the velna component into a prefix of the build tree and builds the client programs of the
# end-to-end tests against what was installed, with the command the README gives an application.
#   install_layout.sh <build dir> <layout dir> <c++ compiler> "<extra compiler and linker flags>" <program source>...
# Each program lands in <layout dir>/bin under its source's name without the extension.
set -euo pipefail
build_dir=$1
layout=$2
compiler=$3
extra_flags=$4
shift 4

rm -rf "$layout"
cmake --install "$build_dir" --component velna --prefix "$layout" >/dev/null
mkdir -p "$layout/bin"
pc_dir=$(dirname "$(find "$layout" -name velna.pc)")
for source in "$@"; do
  program=$layout/bin/$(basename "${source%.*}" | tr _ -)
  # shellcheck disable=SC2046,SC2086
  "$compiler" -std=c++20 $extra_flags "$source" -o "$program" $(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs velna)
done
