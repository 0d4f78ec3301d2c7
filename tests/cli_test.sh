#!/usr/bin/env bash
# Runs marlix-cli as a user would, from a folder of its own, and checks what it
# prints, its exit status and the "config.dat" it leaves beside itself.
set -u
cli_src=$1
work=$(mktemp -d)
holder=
trap 'rm -rf "$work"; [ -z "$holder" ] || kill "$holder" 2>/dev/null' EXIT
cp "$cli_src" "$work/marlix-cli"
cli="$work/marlix-cli"
failures=0

check() {  # name, expected, actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    failures=$((failures + 1))
  fi
}

# A port that stays bound without listening while the test runs: connecting
# is refused, and no test running beside this one can take it.
exec 3< <(exec python3 -c 'import os, socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(os.getpid(), s.getsockname()[1], flush=True)
time.sleep(600)')
read -r holder closed_port <&3
export DOVREL_RELAY="http://127.0.0.1:$closed_port"
export USERNAME=cli-test

out=$("$cli" call SetNickname '"一二三四五六七八九十一二三四五六七八九十"'); rc=$?
check "SetNickname status" 0 "$rc"
check "SetNickname output" null "$out"
check "config.dat beside the binary" yes "$([ -f "$work/config.dat" ] && echo yes || echo no)"
out=$("$cli" call Bootstrap)
nickname=$(printf '%s' "$out" | python3 -c 'import json,sys; print(json.load(sys.stdin)["nickname"])')
check "stored nickname" "一二三四五六七八九十一二三四五六" "$nickname"

err=$("$cli" call Login '"a"' '""' false 2>&1 >/dev/null); rc=$?
check "Login without password status" 1 "$rc"
check "Login without password text" "请填写账号和密码" "$err"

start=$(date +%s%N)
err=$("$cli" call Login '"a"' '"b"' true 2>&1 >/dev/null); rc=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
check "Login to a closed port status" 1 "$rc"
check "Login to a closed port text" \
  "连不上联机服务端（$DOVREL_RELAY/v1/auth/login）—— 端口拒绝连接：服务端进程没在跑，或 9100 被别的程序占用" "$err"
check "Login waited the three retry steps" yes "$([ "$elapsed_ms" -ge 1800 ] && echo yes || echo no)"

"$cli" call Login '"a"' '"b"' '"true"' >/dev/null 2>&1; rc=$?
check "wrongly typed argument status" 1 "$rc"
"$cli" call SetNickname 'not json' >/dev/null 2>&1; rc=$?
check "argument that is not JSON status" 2 "$rc"
"$cli" list | grep -qx 'Login(account text, password text, remember boolean)'; rc=$?
check "list shows Login" 0 "$rc"

if [ "$failures" -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "cli: all checks passed"
