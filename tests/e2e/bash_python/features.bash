# A script of the shell's own features, run by Debian's bash in the guest and
# by the same bash on the build machine, each time in an empty directory of
# its own with standard input from /dev/null: the two outputs (standard error
# included) must be the same byte for byte. It prints nothing that depends on
# the machine (no process ids, times or paths), and runs only the outside
# programs busybox and the build machine both have, with options they share.
set -u
shopt -s extglob

section() { printf '== %s\n' "$1"; }

section "indexed arrays"
a=(zero one "two words" three)
a+=(four)
a[10]=ten
echo "count ${#a[@]} indices ${!a[*]}"
echo "slice ${a[*]:1:2}"
for x in "${a[@]}"; do printf '[%s]' "$x"; done; echo
unset 'a[1]'
echo "after unset ${#a[@]}: ${a[*]}"
echo "lengths ${#a[2]} ${#a[10]}"
b=("${a[@]/#/pre-}")
echo "prefixed ${b[*]}"
mapfile -t lines < <(printf '%s\n' gamma alpha beta)
echo "mapfile ${#lines[@]} ${lines[1]}"
IFS=$'\n' sorted=($(sort <<<"${lines[*]}")); unset IFS
echo "sorted ${sorted[*]}"
declare -p a

section "associative arrays"
declare -A colour=([apple]=red [banana]=yellow [cherry]="dark red")
colour[date]=brown
unset 'colour[banana]'
for k in $(printf '%s\n' "${!colour[@]}" | sort); do echo "$k=${colour[$k]}"; done
echo "count ${#colour[@]}"
[[ -v colour[apple] ]] && echo "apple set"
[[ -v colour[banana] ]] || echo "banana unset"
declare -A count=()
for w in the cat and the hat and the bat; do count[$w]=$(( ${count[$w]:-0} + 1 )); done
for k in $(printf '%s\n' "${!count[@]}" | sort); do printf '%s:%d ' "$k" "${count[$k]}"; done; echo

section "command substitution"
n=$(echo "$(echo "$(echo nested)")")
echo "nested: $n"
lines=$(printf 'a\nb\nc\n\n\n')
echo "trailing newlines stripped: ${#lines}"
status=$(exit 7; echo no) || echo "status of failed substitution $?"
echo "arith $(( $(echo 6) * $(echo 7) ))"
backtick=`echo old style`
echo "$backtick"

section "process substitution"
cmp -s <(printf '%s\n' 1 2 3 4) <(printf '%s\n' 1 2 4 5) && echo same || echo "cmp status $?"
cmp -s <(seq 1 1000) <(seq 1 1000) && echo "same output of two substitutions"
grep -vxF -f <(printf '%s\n' b d e) <(printf '%s\n' a b c d)
paste -d, <(seq 1 3) <(seq 4 6) <(seq 7 9)
total=0
while read -r v; do total=$((total + v)); done < <(seq 1 100)
echo "sum read from a substitution $total (kept in this shell)"
printf '%s\n' c a b > >(sort > sorted.txt)
wait $!
cat sorted.txt
echo "fd path $(echo <(true) | sed 's/[0-9][0-9]*$/N/')"
cat <(cat <(echo inner))

section "here-strings and here-documents"
read -r first second rest <<<"one two three four"
echo "first=$first second=$second rest=$rest"
wc -c <<<"12345"
tr a-z A-Z <<<"$first and $second"
cat <<EOT
expanded $first $((1 + 2))
EOT
cat <<'EOT'
not expanded $first $((1 + 2))
EOT
cat <<-EOT
	tabs stripped
	EOT
big=$(head -c 100000 /dev/zero | tr '\0' x)
cat <<<"$big" | wc -c

section "traps"
trap 'echo "EXIT trap of subshell"' EXIT
( trap 'echo "subshell exit trap runs"' EXIT; echo "in subshell" )
trap - EXIT
got=0
trap 'got=$((got + 1)); echo "USR1 handled"' USR1
kill -USR1 $$
echo "after kill got=$got"
sleep 30 &
sleeper=$!
( sleep 0.2; kill -USR1 $$ ) &
wait $sleeper
echo "wait interrupted status $? got=$got"
kill $sleeper
wait $sleeper 2>/dev/null
echo "sleeper ended status $?"
trap - USR1
( trap 'echo "ERR trap: status $?"' ERR; false; echo "continues after ERR" )
( set -e; trap 'echo "ERR then exit"' ERR; false; echo "not printed" )
echo "set -e subshell status $?"
f() { trap 'echo "RETURN trap of f"' RETURN; echo "in f"; }
f
trap - RETURN
( trap '' TERM; kill -TERM $BASHPID; echo "ignored TERM" )
( kill -TERM $BASHPID; echo "not printed" )
echo "killed by TERM: status $?"
trap 'echo "INT trap"' INT
kill -INT $$
trap - INT

section "pipelines and jobs"
set -o pipefail
false | true | true
echo "pipefail status $?"
true | (exit 3) | true
echo "PIPESTATUS ${PIPESTATUS[*]}"
set +o pipefail
wait
pids=()
for i in 1 2 3; do (sleep 0.$i; exit $i) & pids+=($!); done
codes=()
while (( ${#codes[@]} < 3 )); do
	wait -n -p id
	st=$?
	(( st == 127 )) && break
	for p in "${pids[@]}"; do [[ $id == "$p" ]] && codes+=($st); done
done
echo "wait -n codes $(printf '%s\n' "${codes[@]}" | sort | tr '\n' ' ')"
# The coprocess answers each line at once; bash forgets its variables once
# it has reaped it, so the descriptors and the id are kept first.
coproc UPPER { while read -r l; do echo "${l^^}"; done; exit 4; }
to=${UPPER[1]} from=${UPPER[0]} upper_pid=$UPPER_PID
echo "through the coprocess" >&"$to"
read -r reply <&"$from"
echo "second line" >&"$to"
read -r reply2 <&"$from"
exec {to}>&-
wait "$upper_pid"
echo "coproc: $reply, $reply2, status $?"

section "expansions"
s="Hello, World"
echo "${s,,} ${s^^} ${s:7} ${s: -5:3} ${s/o/0} ${s//o/0} ${s#*, } ${s%,*}"
file=archive.tar.gz
echo "${file%%.*} ${file#*.} ${file##*.}"
echo {a,b}{1..3} {10..0..5} {x..z}
unset nope
echo "${nope:-default} ${nope-unset} ${#s}"
name=s
echo "indirect ${!name}"
printf -v padded '%05d|%-6s|%x' 42 ab 255
echo "$padded"
if [[ "2026-12-17" =~ ^([0-9]+)-([0-9]+)-([0-9]+)$ ]]; then echo "match ${BASH_REMATCH[3]}.${BASH_REMATCH[2]}.${BASH_REMATCH[1]}"; fi
case "photo.jpeg" in *.@(jpg|jpeg)) echo "extglob match";; esac
touch f1.txt f2.txt f3.log
echo *.txt !(*.txt)
echo $(( 2 ** 40 )) $(( -7 / 2 )) $(( -7 % 2 )) $(( 0x1f | 2#101 )) $(( 1 << 62 ))
x=5; (( x += 3, x *= 2 )); echo "x=$x"
fib() { local n=$1; (( n < 2 )) && { echo "$n"; return; }; echo $(( $(fib $((n - 1))) + $(fib $((n - 2))) )); }
echo "fib 12 = $(fib 12)"

section "redirections"
exec 3>out.txt
echo "to fd 3" >&3
exec 3>&-
{ echo out; echo err >&2; } > both.txt 2>&1
cat out.txt both.txt
echo append >> out.txt
wc -l < out.txt
cat < <(echo "read from" ; cat out.txt) | head -2
exec 4<out.txt
read -r -u 4 l1
read -r -u 4 l2
exec 4<&-
echo "fd 4 lines: $l1 / $l2"
echo "noclobber: $(set -C; { echo x > out.txt; } 2>/dev/null && echo overwrote || echo refused)"
section end
