# Sourced by the run scripts that measure the TUN capture end to end (after local_port.sh,
# which sets HARNESS), with APP, PEER, OUT, QUICK and ONLY set:
# - tun_netns LINK NET makes the namespaces APP and PEER joined by a veth (LINK-app in APP
#   with NET.1/24 and the default route, LINK-peer in PEER with NET.2/24) and gives PEER
#   203.0.113.7, beyond the application's subnet, so the default route reaches it and a
#   tunnel's routes take it over;
# - start_sink starts the harness's sink in PEER on 203.0.113.7 ports 19000 to 19015 (its
#   pid in SINK_PID);
# - run_harness LABEL [ARGS] runs bench.py --direct against that sink in APP, writing
#   OUT/LABEL.json and OUT/LABEL.out.
tun_netns() {
  local link=$1 net=$2
  ip netns add "$APP"
  ip netns add "$PEER"
  ip link add "$link-app" type veth peer name "$link-peer"
  ip link set "$link-app" netns "$APP"
  ip link set "$link-peer" netns "$PEER"
  ip -n "$APP" addr add "$net.1/24" dev "$link-app"
  ip -n "$PEER" addr add "$net.2/24" dev "$link-peer"
  for ns in "$APP" "$PEER"; do ip -n "$ns" link set lo up; done
  ip -n "$APP" link set "$link-app" up
  ip -n "$PEER" link set "$link-peer" up
  ip -n "$APP" route add default via "$net.2" dev "$link-app"
  ip -n "$PEER" addr add 203.0.113.7/32 dev lo
  # The application namespace's ephemeral ports are its own; connection runs recycle them fast.
  ip netns exec "$APP" sysctl -qw net.ipv4.tcp_tw_reuse=1
}

start_sink() {
  # The harness's programs, built once into its build folder.
  local sinksrc
  sinksrc=$(python3 - "$HARNESS" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import bench
bench.build()
print(os.path.join(bench.BUILD, "sinksrc"))
PY
)
  ip netns exec "$PEER" "$sinksrc" -a 203.0.113.7 -p 19000 -n 16 -t 4 > "$OUT/sink.log" 2>&1 &
  SINK_PID=$!
  for _ in $(seq 50); do grep -q listening "$OUT/sink.log" && break; sleep 0.1; done
}

run_harness() {
  local label=$1
  shift
  ip netns exec "$APP" python3 "$HARNESS/bench.py" --direct --sink 203.0.113.7:19000 \
    --no-src-spread --label "$label" --json "$OUT/$label.json" "${QUICK[@]}" "${ONLY[@]}" "$@" \
    > "$OUT/$label.out" 2>&1 || { echo "harness failed for $label:" >&2; cat "$OUT/$label.out" >&2; }
}
