#!/bin/sh
# Remakes the command-line test fixtures with the real age tools (run from this folder).
set -eu
age-keygen 2>/dev/null | grep '^AGE-SECRET-KEY-' > identity.key
age-keygen 2>/dev/null | grep '^AGE-SECRET-KEY-' > other.key
recipient=$(age-keygen -y identity.key)
printf 'AGE-ENC:%s\n' "$(printf %s 's3cret value' | age -r "$recipient" | base64 -w0)" > value.txt
# The same value as a chart's b64enc writes it (a Secret's data: {{ .Values.x | b64enc }}).
printf %s "$(cat value.txt)" | base64 -w0 > wrapped.txt
echo >> wrapped.txt
# A key file as age-keygen writes it (comment lines first), and a value for it.
rm -f keygen.key
age-keygen -o keygen.key 2>/dev/null
printf 'AGE-ENC:%s\n' "$(printf %s 'keygen value' | age -r "$(age-keygen -y keygen.key)" | base64 -w0)" > keygen-value.txt
# A rotated key file: that key, then a new one that age-keygen appended; a value for the new one.
{ cat keygen.key; age-keygen 2>/dev/null; } > rotated.key
printf 'AGE-ENC:%s\n' "$(printf %s 'rotated value' | age -r "$(age-keygen -y rotated.key | sed -n 2p)" | base64 -w0)" > rotated-value.txt
