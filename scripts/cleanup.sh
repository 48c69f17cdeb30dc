#!/usr/bin/env bash
# Sourced by the scripts that start processes: ending what they started, by
# pid, without stopping at the first failure (a process that already ended is
# no error).

# velmora_stop_pid PID...: asks each process to end (SIGTERM), waits up to
# 5 s for it, then kills it; reaps it when it is the caller's child.
velmora_stop_pid() {
  local p i
  for p in "$@"; do
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || continue
    for i in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  return 0
}

# velmora_stop_tree PID...: the same for each process, then for every
# process that was below it (a background subshell's own children do not get
# the subshell's signal). The parent goes first, so it reports nothing about
# its children's ends.
velmora_stop_tree() {
  local p children
  for p in "$@"; do
    [ -n "$p" ] || continue
    children=$(ps -o pid= --ppid "$p" 2>/dev/null || true)
    velmora_stop_pid "$p"
    # shellcheck disable=SC2086
    velmora_stop_tree $children
  done
  return 0
}
