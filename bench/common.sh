# What every benchmark shares; sourced from the repository's root after
# scripts/setup. Builds the shipped agent (Release, build/run) into $agent.
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
nice ninja -C build/run -j2 quorvik-agent >/dev/null
agent=build/run/packages/local-agent/quorvik-agent

# A port that was free a moment ago.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A process's private memory, in KiB.
rss_anon() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
