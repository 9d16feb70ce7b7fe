#!/usr/bin/env bash
# Runs the agent for development (`make run`) until Ctrl-C or SIGTERM:
#   scripts/dev-run.sh AGENT TESTPLUGIN [VAR]
# Builds the development plugin repository under VAR (./var by default; see dev-repo.py), serves
# it over HTTPS on 127.0.0.1 for exactly as long as the agent runs, and runs the agent in the
# foreground on settings generated under VAR/dev from those in dev/: the same settings with their
# ./var/ paths moved to VAR, plus the repository's index URL, key and certificate authority, and
# the development plugins as the agent's plugins. The repository's requests go to
# VAR/log/dev-repo-requests.log, the agent's log to standard error.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
agent=$(realpath "$1")
testplugin=$(realpath "$2")
var=${3:-$root/var}
mkdir -p "$var/dev" "$var/log"
var=$(cd "$var" && pwd)

python3 "$root/scripts/dev-repo.py" "$var" "$testplugin"

# The server ends when its standard input closes, which is when this script ends, however it
# ends; its first line of output is its port. It ignores the interrupt: Ctrl-C reaches the whole
# foreground process group, and Python would answer it with a traceback in the middle of the
# agent's shutdown log.
fifo="$var/dev/repo-server.out"
rm -f "$fifo"
mkfifo "$fifo"
exec {to_repo}> >(trap '' INT; exec python3 "$root/tests/fixtures/repo_server.py" \
  --root "$var/dev-repo" --cert "$var/dev-tls/server.pem" --key "$var/dev-tls/server.key" \
  >"$fifo")
repo_pid=$!
exec {from_repo}<"$fifo"
rm -f "$fifo"
port=
read -r port <&"$from_repo" || true
if [[ ! "$port" =~ ^[0-9]+$ ]]; then
  echo "dev-run: the repository server did not start" >&2
  exit 1
fi
cat <&"$from_repo" >"$var/log/dev-repo-requests.log" {to_repo}>&- &
drain_pid=$!
exec {from_repo}<&-

conf="$var/dev/belmoric.conf"
sed "s#\./var/#$var/#g" "$root/dev/belmoric.conf" >"$conf"
cat >>"$conf" <<CONF
# The development repository that scripts/dev-run.sh serves for this run.
agent.plugin_manifest_url = https://127.0.0.1:$port/plugins/belmoric-repo-index.yaml
agent.plugin_repo_public_key = $(cat "$var/dev-keys/repo_key.pub.b64")
agent.plugin_repo_ca_file = $var/dev-tls/ca.pem
CONF
{
  cat "$root/dev/belmoric-settings.conf"
  printf '\n# The plugins of the development repository.\n[agent]\n'
  printf 'plugins = ["dev-store", "dev-web"]\n'
} >"$var/dev/belmoric-settings.conf"

"$agent" serve -c "$conf" {to_repo}>&- &
agent_pid=$!
# A signal to this script stops the agent the way the signal would have; the agent takes a second
# one (Ctrl-C reaches both) without acting on it.
trap 'kill -TERM "$agent_pid" 2>/dev/null || true' INT TERM
status=0
while :; do
  wait "$agent_pid" && status=0 || status=$?
  # A wait that a signal cut short leaves the agent running, or ended but not yet reaped.
  kill -0 "$agent_pid" 2>/dev/null || break
done

exec {to_repo}>&-
wait "$repo_pid" || true
wait "$drain_pid" || true
exit "$status"
