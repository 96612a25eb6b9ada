# shellcheck shell=bash
# Sourced by scripts/test and .ci/run (bash): the local brokers a run needs, started when they do
# not run yet and stopped again when the script exits. Brokers that already ran are left alone,
# so a script that calls another one starts them once: the inner one finds them running.
#
#   start_brokers NAME...   starts every instance NAME (main, second, ...) that
#                           `scripts/broker status NAME` does not find, and sets an EXIT trap
#                           that stops exactly those; it replaces any EXIT trap of the caller

korvan_broker_script=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/broker
korvan_started_brokers=()

stop_started_brokers() {
  local name
  for name in "${korvan_started_brokers[@]}"; do
    "$korvan_broker_script" stop "$name" >/dev/null || true
  done
  korvan_started_brokers=()
}

start_brokers() {
  local name
  trap stop_started_brokers EXIT
  for name in "$@"; do
    if ! "$korvan_broker_script" status "$name" >/dev/null 2>&1; then
      "$korvan_broker_script" start "$name"
      korvan_started_brokers+=("$name")
    fi
  done
}
