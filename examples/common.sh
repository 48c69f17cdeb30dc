# Shared by the examples: finds the client, makes a scratch folder and
# checks every reply. Set VELMORA_CLI to the client program and
# VELMORA_ENGINE_SOCK (or VELMORA_ENGINE_TCP_ADDR) to reach the engine.
#
# An example may define example_stop, the requests that stop what it
# started: it runs when the script exits, with the exit status as $1, also
# after a failed reply or an interruption; the scratch folder made here is
# then removed (one given in EXAMPLE_DIR is left to its owner).
set -eu
CLI=${VELMORA_CLI:-velmora_cli}
if ! command -v "$CLI" >/dev/null 2>&1; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  CLI="$here/build/velmora_cli"
fi
if [ -n "${EXAMPLE_DIR:-}" ]; then
  WORK=$EXAMPLE_DIR
  made_work=""
else
  WORK=$(mktemp -d /tmp/velmora-example.XXXXXX)
  made_work=$WORK
fi
mkdir -p "$WORK"

example_exit() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  if declare -F example_stop >/dev/null; then example_stop "$status" >/dev/null 2>&1; fi
  [ -z "$made_work" ] || rm -rf "$made_work"
  exit "$status"
}
trap example_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# v ARGS...: one request through the client; prints the reply and stops the
# script on an error or warning reply.
v() {
  local reply
  reply=$("$CLI" "$@")
  printf '%s\n' "$reply"
  case "$reply" in
    Error*|Warning*) echo "example failed at: $*" >&2; exit 1 ;;
  esac
}
