#!/bin/sh
# Another first program, named by "rdinit=" or "init=".
echo "E2E: alternative init ran as pid $$ from $0"
echo "E2E: end"
while :; do sleep 1000; done
