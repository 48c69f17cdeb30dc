# Shared by the examples: finds the client, makes a scratch folder and
# checks every reply. Set VELMORA_CLI to the client program and
# VELMORA_ENGINE_SOCK (or VELMORA_ENGINE_TCP_ADDR) to reach the engine.
set -eu
CLI=${VELMORA_CLI:-velmora_cli}
if ! command -v "$CLI" >/dev/null 2>&1; then
  here=$(cd "$(dirname "$0")/.." && pwd)
  CLI="$here/build/velmora_cli"
fi
WORK=${EXAMPLE_DIR:-$(mktemp -d /tmp/velmora-example.XXXXXX)}
mkdir -p "$WORK"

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
