#!/bin/sh
# Remakes the age fixtures of this folder with the real age tool (age 1.1.1, age-keygen).
# key.txt is the fixed test identity of tests/support/age_writer.cpp; it is kept, not remade.
# The plaintexts: small.txt as below; pattern-N holds N bytes where byte i is i % 251.
set -eu
cd "$(dirname "$0")"

pattern() { python3 -c "import sys; sys.stdout.buffer.write(bytes(i % 251 for i in range($1)))"; }

other=$(mktemp)
trap 'rm -f "$other"' EXIT
rm -f "$other" && age-keygen -o "$other" 2>/dev/null
me=$(age-keygen -y key.txt)
them=$(age-keygen -y "$other")

printf 'hello, tessermoor\n' > small.txt
age -r "$me" -o small.age small.txt
printf '' | age -r "$me" -o empty.age
pattern 65536 | age -r "$me" -o pattern-65536.age
pattern 65537 | age -r "$me" -o pattern-65537.age
age -a -r "$me" -o armored.age small.txt
age -r "$them" -r "$me" -o multi.age small.txt
age -r "$them" -o other.age small.txt
