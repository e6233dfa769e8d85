#!/bin/bash
# The README as this configuration installs it: the sample collection and
# the examples under the configured directories, while the paragraph on
# the package's own layout still says /usr.
# Usage: installed_readme_test.sh BUILT_README DATA_DIR
set -u
readme=$1 data_dir=$2
fail() { echo "FAIL: $*" >&2; exit 1; }
grep -qF 'collection in `/usr/share/quipwell/thoughts.txt`' "$readme" ||
  fail "the package's layout no longer names /usr/share/quipwell/thoughts.txt"
grep -qF 'The package puts `quipwell` and `quipdat` in `/usr/bin`' "$readme" ||
  fail "the package's layout no longer names /usr/bin"
grep -qF "quipdat import $data_dir/thoughts.txt" "$readme" || fail "the sample collection is not named at $data_dir"
echo "ok"
