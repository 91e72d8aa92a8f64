# The NAS's own Docker Engine (Debian's dockerd), run inside the simulated NAS by
# tests/nas/simnas engine-up / engine-down. The client that tests/nas/simnas copied to
# $E/bin/docker becomes the make's docker command, a wrapper that talks to this daemon only.
#
#   engine.sh up ugreen|synology|qnap     start the daemon (nothing when it runs already);
#                                         QV_ENGINE_STORE=containerd: containerd's image store
#   engine.sh down                        stop it, its containers and what it set up
#   engine.sh status                      exit 0 while it runs
# shellcheck shell=sh
set -eu

E=/var/lib/qvnas/engine
NAS_IP=10.77.0.2
NAS_LINK=qvnas1

# A process that has ended but was not yet reaped by whoever adopted it counts as gone.
alive() {
    kill -0 "$1" 2>/dev/null && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

running() {
    [ -f "$E/dockerd.pid" ] && alive "$(cat "$E/dockerd.pid")"
}

# Kills every process of the daemon's containers (their cgroup is the daemon's own parent).
kill_containers() {
    for procs in /sys/fs/cgroup/pids/qvnas-docker/*/cgroup.procs; do
        [ -f "$procs" ] || continue
        xargs -r kill -KILL <"$procs" 2>/dev/null || true
    done
}

# "ip netns exec" gave the NAS a sysfs of its own without the machine's cgroup hierarchies; the
# daemon needs them, mounted as the machine has them ($1: "dir type options" per line).
mount_cgroups() {
    printf '%s\n' "$1" | while read -r dir type opts; do
        [ -n "$dir" ] || continue
        mountpoint -q "$dir" && continue
        if [ "$type" = cgroup ] && ! mountpoint -q "${dir%/*}"; then
            mount -t tmpfs -o mode=0755 cgroup "${dir%/*}"
        fi
        mkdir -p "$dir"
        mount -t "$type" -o "$opts" "$type" "$dir"
    done
}

up() {
    mount_cgroups "${2:-}"
    case "${1:-}" in
    ugreen)
        root=/volume1/@docker
        client=/usr/local/bin/docker
        ;;
    synology)
        root=/volume1/@docker
        client=/var/packages/ContainerManager/target/usr/bin/docker
        ;;
    qnap)
        root=/share/CACHEDEV1_DATA/Container/container-station-data/lib/docker
        client=/share/CACHEDEV1_DATA/.qpkg/container-station/bin/docker
        ;;
    *)
        echo "usage: engine.sh up ugreen|synology|qnap" >&2
        exit 1
        ;;
    esac
    running && return 0
    [ -x "$E/bin/docker" ] || { echo "engine.sh: no client at $E/bin/docker" >&2; exit 1; }
    mkdir -p "$E/exec" "$E/client" "$root"
    # The containerd image store, as Engine 29 uses it by default and 24 to 28 offer it. No storage
    # driver is named: with that store it would be read as a snapshotter's name.
    features=''
    if [ "${QV_ENGINE_STORE:-classic}" = containerd ]; then
        features=',
  "features": {"containerd-snapshotter": true}'
    fi
    # Containers ask the NAS itself for names, where nothing answers: nothing a container or a
    # build resolves leaves the NAS, and a lookup fails at once.
    cat >"$E/daemon.json" <<EOF
{
  "data-root": "$root",
  "exec-root": "$E/exec",
  "pidfile": "$E/dockerd.pid",
  "hosts": ["unix://$E/docker.sock"],
  "deprecated-key-path": "$E/key.json",
  "cgroup-parent": "qvnas-docker",
  "dns": ["$NAS_IP"],
  "shutdown-timeout": 5$features
}
EOF
    # Debian's engine unpacked into the build folder (tests/nas/simnas passes where): dockerd
    # finds containerd, runc, docker-proxy and docker-init beside it.
    if [ -n "${QV_ENGINE_ROOT:-}" ]; then
        PATH=$QV_ENGINE_ROOT/usr/sbin:$QV_ENGINE_ROOT/usr/bin:$PATH
        export PATH
    fi
    setsid dockerd --config-file "$E/daemon.json" </dev/null >>"$E/dockerd.log" 2>&1 &
    i=0
    until DOCKER_CONFIG=$E/client "$E/bin/docker" -H "unix://$E/docker.sock" version \
        >/dev/null 2>&1; do
        i=$((i + 1))
        if [ "$i" -gt 300 ] || ! alive "$!"; then
            echo "engine.sh: dockerd did not start; its log:" >&2
            tail -n 20 "$E/dockerd.log" >&2
            exit 1
        fi
        sleep 0.2
    done
    # Published ports answer on the NAS's address; what a container sends goes no further
    # than the simulated NAS's own network.
    iptables -I DOCKER-USER -o "$NAS_LINK" ! -d "${NAS_IP%.*}.0/24" -j REJECT
    mkdir -p "$(dirname "$client")"
    cat >"$client" <<EOF
#!/bin/sh
# Docker client of the simulated NAS: the real client, talking to the NAS's own engine.
DOCKER_HOST=unix://$E/docker.sock DOCKER_CONFIG=$E/client
export DOCKER_HOST DOCKER_CONFIG
exec $E/bin/docker "\$@"
EOF
    chmod 0755 "$client"
    printf '%s\n' "$client" >"$E/client-path"
}

down() {
    if running; then
        pid=$(cat "$E/dockerd.pid")
        kill -TERM "$pid" 2>/dev/null || true
        i=0
        while alive "$pid" && [ "$i" -lt 300 ]; do
            i=$((i + 1))
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    fi
    kill_containers
    # Mounts the daemon leaves behind when it was killed (layers, network namespaces).
    awk '$2 ~ "^(/volume1/@docker|/share/CACHEDEV1_DATA/Container/container-station-data|/var/lib/qvnas/engine)/" { print $2 }' \
        /proc/self/mounts | sort -r | while read -r m; do umount -l "$m" 2>/dev/null || true; done
    if [ -f "$E/client-path" ]; then
        rm -f "$(cat "$E/client-path")" "$E/client-path"
    fi
    rm -f "$E/dockerd.pid" "$E/docker.sock"
    # The NAS's network as it was: no bridge, no rules.
    if ip link show docker0 >/dev/null 2>&1; then
        ip link del docker0 2>/dev/null || true
        for table in nat filter; do
            iptables -t "$table" -F 2>/dev/null || true
            iptables -t "$table" -X 2>/dev/null || true
        done
        iptables -P FORWARD ACCEPT 2>/dev/null || true
    fi
}

case "${1:-}" in
up)
    shift
    up "$@"
    ;;
down) down ;;
status) running ;;
*)
    echo "usage: engine.sh up ugreen|synology|qnap | down | status" >&2
    exit 1
    ;;
esac
