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
