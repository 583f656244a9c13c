#!/bin/sh
# SPDX-License-Identifier: MIT
# bench/denoise_psnr.sh on a short clip: its table has a figure in every cell it fills, the
# motion guard lifts each vornel row above the same row without it and the guarded denoise look
# above the noisy input; and bad options, and a vornel run that fails partway, fail with a message
# and no table.
#   denoise_psnr_test.sh SCRIPT VORNEL
set -eu
script=${1:?usage: denoise_psnr_test.sh SCRIPT VORNEL} vornel=${2:?usage: denoise_psnr_test.sh SCRIPT VORNEL}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

table=$(sh "$script" --vornel "$vornel" --size 320x180 --frames 12 --sweep "16 24 32") || fail "the script failed"
echo "$table"
echo "$table" | awk -F'|' '
  function num(s) { gsub(/ /, "", s); sub(/\(.*/, "", s); return s }
  function bad(what) { print "FAIL: " what > "/dev/stderr"; failed = 1 }
  $2 ~ /noisy input/ { noisy = num($3) }
  $2 ~ /vornel/ {
    rows++
    plain = num($3); guarded = num($4)
    if (plain !~ /^[0-9]+\.[0-9]+$/ || guarded !~ /^[0-9]+\.[0-9]+$/) bad("no figures in" $0)
    if (!(guarded + 0 > plain + 0)) bad("the guard does not lift" $2 ": " plain " -> " guarded)
    if ($2 ~ /--denoise/) { look = guarded; best = num($5) }
  }
  $2 ~ /ffmpeg/ { peers++; if (num($3) !~ /^[0-9]+\.[0-9]+$/) bad("no figure in" $0) }
  END {
    if (noisy == "" || rows != 4 || peers != 5) bad("rows missing: noisy " noisy ", " rows " vornel, " peers " ffmpeg")
    if (!(look + 0 > noisy + 0)) bad("the guarded denoise look " look " is not above the noisy input " noisy)
    if (!(best + 0 >= look + 0)) bad("the best threshold swept " best " is below T = 24 " look)
    exit failed
  }' || fail "the table is wrong"

# Refused options: exit status 1, a message, nothing on standard output.
for args in "--size 320" "--frames 0" "--sweep 300" "--vornel /nonexistent/vornel" "--colour red"; do
  # shellcheck disable=SC2086
  if out=$(sh "$script" --vornel "$vornel" $args 2>/tmp/denoise_psnr_test.$$); then
    fail "$args was taken"
  fi
  grep -q "denoise_psnr.sh: " /tmp/denoise_psnr_test.$$ || fail "$args: no message"
  [ -z "$out" ] || fail "$args: a table after all"
done

# A vornel that has the option but whose third run fails: the script fails, with no table.
stub_dir=$(mktemp -d /tmp/denoise_psnr_test.XXXXXX)
trap 'rm -rf "$stub_dir" /tmp/denoise_psnr_test.$$' EXIT
cat >"$stub_dir/vornel" <<STUB
#!/bin/sh
[ "\$2" = --help ] && exec "$vornel" run --help
n=\$(cat "$stub_dir/runs" 2>/dev/null || echo 0)
echo \$((n + 1)) >"$stub_dir/runs"
[ "\$n" -lt 2 ] || { echo "the stub fails" >&2; exit 1; }
exec "$vornel" "\$@"
STUB
chmod +x "$stub_dir/vornel"
if out=$(sh "$script" --vornel "$stub_dir/vornel" --size 64x36 --frames 3 --sweep "24" 2>/tmp/denoise_psnr_test.$$); then
  fail "a failed vornel run was taken"
fi
grep -q "denoise_psnr.sh: vornel run .* failed" /tmp/denoise_psnr_test.$$ || fail "no message for the failed run"
[ -z "$out" ] || fail "a table after a failed run: $out"
echo "the table and the refusals are as they should be"
