# Shared by the packaging tests: every check prints ok or FAIL and is counted; finish exits
# non-zero when one failed. Output of systemd-analyze is read in the C locale ("+" set, "-" not).

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failures=$((failures + 1)); fi
}
finish() {
  echo "$failures failed check(s)"
  [ "$failures" -eq 0 ]
}

# The systemd-analyze security table, in the C locale, for the given arguments.
security_table() { LC_ALL=C systemd-analyze security "$@" 2>&1; }
# The overall exposure printed at the end of a table (e.g. 1.6).
exposure_of() { sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p' <<<"$1"; }
# Whether number $1 is below number $2.
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a != "" && a + 0 < b + 0) }'; }
# Whether the table $1 shows the test named $2 as set ("+") or not ("-"), as $3 says.
row_is() { awk -v name="$2" -v mark="$3" '$2 == name { found = ($1 == mark) } END { exit !found }' <<<"$1"; }

# The value of KEY in a unit file as systemd reads it: the last assignment wins.
unit_value() { sed -n "s/^$2=//p" "$1" | tail -n 1; }
