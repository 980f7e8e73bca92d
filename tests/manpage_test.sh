#!/bin/sh
# The manual page renders without a warning from either formatter.
set -eu
page=$1
mandoc -T lint -W warning "$page"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "$warnings"
  exit 1
fi
echo "manual page: no warnings"
