#!/bin/sh
# A table of everyday busybox commands, run the same way in the guest and on
# the build machine (tests/e2e/bbtable.py compares the two outputs).
#
#   table.sh DIR          runs every case, each in a fresh DIR/<case> and in a
#                         shell of its own, and prints for each:
#                           @@bbt case NAME
#                           <what the case printed, stdout and stderr>
#                           @@bbt rc STATUS
#                         then "@@bbt end".
#   table.sh --one NAME   runs one case in the current directory.
#
# A case is a function c_<name>; CASES lists them in order. A case prints only
# what both machines print alike, or fields the comparison masks (its rules
# are keyed by case name). A case that cannot run somewhere prints
# "@@bbt skip REASON" and stops. Where a case kills a background job, the
# shell reports the signal ("Terminated") whenever it happens to reap the job,
# so the kill and the wait run with the shell's error output discarded.

CASES="files_ls files_copy files_links files_stat files_chmod files_du dd_basic dd_conv
 text_sort text_uniq text_cut_tr text_diff text_sed text_awk text_grep text_misc text_hash
 calc archive_tar archive_tar_gz archive_cpio archive_gzip archive_bzip2 find_basic find_exec
 proc_ps proc_kill proc_killall proc_status sh_trap sh_trap_child sh_pipeline sh_heredoc
 sh_bgjobs sh_subshell timeout_basic nice_renice time_cmd taskset_basic unshare_uts
 unshare_mount unshare_pid unshare_user nsenter_basic ip_link ip_link_set ip_addr ip_route ping_lo"

umask 022
export TZ=UTC LC_ALL=C

# Waits up to ten seconds for a file to appear.
wait_for() {
	local n=0
	while [ ! -e "$1" ] && [ $n -lt 100 ]; do
		usleep 100000
		n=$((n + 1))
	done
	[ -e "$1" ] || echo "no $1 after 10 s"
}

# Waits up to ten seconds for process $1 to run the program named $2 (a
# child started with & runs as a copy of the shell until its exec).
wait_comm() {
	local n=0
	while [ "$(cat /proc/$1/comm 2>/dev/null)" != "$2" ] && [ $n -lt 100 ]; do
		usleep 100000
		n=$((n + 1))
	done
	[ "$(cat /proc/$1/comm 2>/dev/null)" = "$2" ] || echo "process $1 is not $2 after 10 s"
}

# Waits up to ten seconds for a process to be asleep (state S): a sleep whose
# name is already "sleep" may still be on its way into the wait.
wait_asleep() {
	local n=0
	while [ "$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null)" != S ] && [ $n -lt 100 ]; do
		usleep 100000
		n=$((n + 1))
	done
	[ "$(cut -d' ' -f3 /proc/$1/stat 2>/dev/null)" = S ] || echo "process $1 is not asleep after 10 s"
}

# A small fixed tree: d/a.txt d/b.dat d/sub/c.txt d/sub/deep/e.txt d/empty/
mktree() {
	mkdir -p d/sub/deep d/empty
	printf 'alpha\nbeta\ngamma\n' > d/a.txt
	seq 1 500 > d/b.dat
	printf 'one line\n' > d/sub/c.txt
	awk 'BEGIN { for (i = 0; i < 2000; i++) printf "%04d %s\n", i, (i % 7 ? "x" : "seven") }' > d/sub/deep/e.txt
	chmod 755 d/sub/c.txt
}

c_files_ls() {
	mkdir -p a/b/c
	touch a/f1 a/b/f2
	printf 'hello\n' > a/f3
	ls a
	ls -R a
	ls -la a
	ls -lnd a/f3
	ls -1F a
	ls -s a/f3
}

c_files_copy() {
	mktree
	cp d/a.txt copy.txt && cat copy.txt
	cp -r d d2 && ls -R d2
	cp -a d/sub/c.txt keep.txt && ls -l keep.txt | cut -c1-10
	mv copy.txt moved.txt && ls
	mv d2 d3 && ls -d d*
	rm -r d3 && ls
	rm moved.txt nosuch 2>&1
	echo "rm status $?"
	mkdir x && rmdir x && ls
	rmdir d 2>&1
	echo "rmdir status $?"
	printf 'abc' > t && truncate -s 10 t && wc -c < t && od -c t
	truncate -s 2 t && cat t && echo
}

c_files_links() {
	echo target > f
	ln -s f sym
	ln f hard
	readlink sym
	realpath sym
	ls -l sym | awk '{ print $1, $2, $(NF-2), $(NF-1), $NF }'
	stat -c '%h %F %N' f sym hard
	ln -s nowhere dangling
	cat dangling 2>&1
	readlink -f dangling
	ln -s a loop1 && ln -s loop1 a
	cat a 2>&1
	rm hard && stat -c '%h' f
	basename /x/y/z.txt .txt
	dirname /x/y/z.txt
}

c_files_stat() {
	printf '0123456789' > f
	mkdir dir
	stat f
	stat -c '%n %s %a %A %u %g %U %G %F %b %h' f dir
	stat -f . >/dev/null && echo "stat -f ok"
}

c_files_chmod() {
	touch f g
	chmod 640 f && ls -l f | cut -c1-10
	chmod u+x,g-r,o+w f && ls -l f | cut -c1-10
	chmod 4755 g && ls -l g | cut -c1-10
	chmod -R go-rwx . && ls -l | cut -c1-10
	chown 1000:100 f && ls -ln f | awk '{ print $1, $3, $4 }'
	chgrp 0 f && stat -c '%u %g' f
	chown 0:0 f && stat -c '%U %G' f
	mkdir -m 700 priv && stat -c '%a' priv
}

c_files_du() {
	mktree
	du -b d/b.dat d/sub/deep/e.txt
	du -k d/sub/deep/e.txt | sed 's/^/blocks /'
	du -s d | sed 's/^/blocks /'
	du -a d | sort -k2 | sed 's/^/blocks /'
	du -c d/a.txt d/b.dat | sed 's/^/blocks /'
}

c_dd_basic() {
	dd if=/dev/zero of=z bs=1k count=16
	wc -c < z
	seq 1 1000 > src
	dd if=src of=part bs=10 skip=3 count=5 2>/dev/null && cat part && echo
	dd if=src of=part bs=1 seek=4 count=3 conv=notrunc 2>/dev/null && head -c 20 part | od -c
	dd if=src bs=512 2>&1 >/dev/null
	dd if=/nonexistent of=x 2>&1
	echo "dd status $?"
}

c_dd_conv() {
	printf 'abcdefgh' | dd conv=swab 2>/dev/null && echo
	printf 'short' | dd bs=8 count=1 conv=sync 2>/dev/null | od -c
	printf '0123456789' | dd ibs=3 obs=4 2>&1 | od -c
}

c_text_sort() {
	printf '10 b\n9 a\n100 c\n9 a\n-1 d\n' > n
	sort n
	sort -n n
	sort -rn n
	sort -u n
	sort -k2,2 -k1,1n n
	printf 'x:3\ny:1\nz:2\n' | sort -t: -k2n
	printf 'B\na\nA\nb\n' | sort -f
	printf '1.10\n1.9\n1.10.1\n' | sort -V
	printf 'Mar\nJan\nFeb\n' | sort -M
	printf 'b\na\n' | sort -c 2>&1
	echo "sort -c $?"
	sort -m n n | head -3
}

c_text_uniq() {
	printf 'a\na\nb\nc\nc\nc\na\n' > u
	uniq u
	uniq -c u
	uniq -d u
	uniq -u u
	sort u | uniq -c | sort -rn
}

c_text_cut_tr() {
	printf 'root:x:0:0:root:/root:/bin/sh\nuser:x:1000:100::/home/user:/bin/sh\n' > p
	cut -d: -f1,3 p
	cut -c1-4 p
	cut -d: -f6- p
	echo 'Hello, World' | tr a-z A-Z
	echo 'Hello, World' | tr -d lo
	echo 'aaabbbccc' | tr -s ab
	echo 'hello' | tr -c 'a-z\n' '_'
	printf 'a\tb\n' | expand -t 4 | od -c
	echo 'a    b' | unexpand -a -t 4 | od -c
	paste -d, p p | cut -c1-40
	seq 1 6 | paste - - -
	seq 1 4 | paste -s -d+
	echo 'abcdefghij' | fold -w 3
	printf 'x\ny\nz\n' | nl
	printf 'l1\nl2\nl3\n' | tac
	echo 'stressed' | rev
}

c_text_diff() {
	printf 'a\nb\nc\n' > c1
	printf 'b\nc\nd\n' > c2
	diff c1 c2
	echo "diff status $?"
	diff -u c1 c2 | tail -n +3
	cp c1 c3 && diff -u c1 c2 > p.diff; patch c3 p.diff && cmp c2 c3 && echo patched
	cmp c1 c2
	echo "cmp status $?"
	cmp c1 c1 && echo same
}

c_text_sed() {
	seq 1 10 > s
	sed -n '3,5p' s
	sed '2,9d' s
	sed 's/1/one/g' s | head -3
	sed -n '/^[57]$/=' s
	sed -e '1i\' -e 'top' -e '$a\' -e 'bottom' s | sed -n '1p;$p'
	echo 'hello world' | sed 's/\(hello\) \(world\)/\2 \1/'
	echo 'a.b.c' | sed 'y/abc/xyz/'
	echo 'path/to/file' | sed -E 's#([^/]+)$#[\1]#'
	sed -i 's/^/> /' s && head -2 s
	printf 'a\nb\nc\n' | sed -n '$='
	printf 'one\ntwo\n' | sed 'N;s/\n/+/'
}

c_text_awk() {
	printf 'alice 30 paris\nbob 25 rome\ncarol 35 paris\n' > people
	awk '{ print $1 }' people
	awk '$2 > 28 { print $1, $3 }' people
	awk '{ s += $2 } END { print "sum", s, "avg", s / NR }' people
	awk '{ c[$3]++ } END { for (k in c) print k, c[k] }' people | sort
	awk -F: '{ print NF ":" $NF }' <<EOF
a:b:c
d:e
EOF
	awk 'BEGIN { printf "%5.2f|%-4s|%x|%c\n", 3.14159, "ab", 255, 65 }'
	awk 'BEGIN { n = split("a,b,c", arr, ","); print n, arr[3]; print length("hello"), substr("hello", 2, 3), index("hello", "ll") }'
	awk 'BEGIN { s = "foo bar foo"; gsub(/foo/, "baz", s); print s, toupper("x"), tolower("Y") }'
	awk 'BEGIN { print int(7 / 2), 7 % 3, 2 * 512, 10 / 4 }'
	awk 'NR % 2 == 0' people
	awk 'BEGIN { while (("echo piped" | getline l) > 0) print "got", l }'
	seq 1 5 | awk '{ printf "%s%s", sep, $1; sep = "-" } END { print "" }'
}

c_text_grep() {
	printf 'apple\nbanana\ncherry\nApple pie\ndate\n' > g
	grep an g
	grep -c a g
	grep -v a g
	grep -n -i apple g
	grep -E '^(a|d)' g
	grep -o 'an' g
	grep -w date g
	grep -l apple g /dev/null
	grep -x banana g
	grep -A1 cherry g
	grep nothing g
	echo "grep status $?"
	grep x /nonexistent 2>&1
	echo "grep status $?"
	grep -q cherry g && echo quiet found
	grep -F 'a.p' g
	echo "grep -F status $?"
}

c_text_misc() {
	printf 'one two\nthree\n' > w
	wc w
	wc -l < w
	wc -w w
	head -n 1 w
	tail -n 1 w
	seq 1 100 | head -n 3
	seq 1 100 | tail -n 3
	seq 1 100 | tail -n +98
	seq 1 20 | head -c 10 | od -c
	echo hello | tee t1 t2 >/dev/null && cat t1 t2
	seq 1 8 | xargs -n 3 echo
	printf 'a b\0c\0' | xargs -0 -n 1 echo
	yes abc | head -n 3
	printf 'line\r\n' | dos2unix | od -c
	strings -n 4 /dev/null; printf 'ab\001\002text\000more\n' | strings
	echo shuffled | shuf
}

c_text_hash() {
	seq 1 10000 > data
	md5sum data
	sha1sum data
	sha256sum data
	sha512sum data | cut -c1-32
	crc32 data 2>/dev/null || cksum data
	head -c 64 data | base64
	head -c 64 data | base64 | base64 -d | head -c 16 && echo
	head -c 32 data | od -A x -t x1
	head -c 32 data | hexdump -C
	head -c 32 data | xxd
	head -c 32 data | xxd -p | xxd -r -p | head -c 32 | md5sum
	echo hello | uuencode x.txt
	md5sum data > sums && md5sum -c sums
	echo corrupt >> data && md5sum -c sums 2>&1
	echo "md5sum -c status $?"
}

c_calc() {
	expr 6 \* 7
	expr length hello
	expr 10 / 3 + 1
	expr abc : 'a\(.*\)'
	echo $((2 ** 10)) $((17 % 5)) $((-7 / 2)) $((1 << 20)) $((0x10 + 010))
	printf '%d %05.1f %s %x %o %e\n' 42 3.14159 str 255 8 12345.678
	printf '%-6s|%6s|\n' ab cd
	seq 5 -2 -3
	seq -s, 1 5
	seq -w 8 11
	factor 360 97 1001
	echo '2^64; scale=5; 22/7; sqrt(2)' | bc
	echo '3 4 + 5 * p' | dc
	date -u -d @0
	date -u -d @1234567890 '+%Y-%m-%d %H:%M:%S %a %j'
	date -u -d '2020-02-29 12:34:56' +%s
	cal 2 2024
	test 5 -gt 3 && echo gt
	[ -z "" ] && [ -n x ] && echo strings
	[ abc \< abd ] && echo less
}

c_archive_tar() {
	mktree
	ln -s a.txt d/link
	tar cf a.tar d
	tar tf a.tar | sort
	tar tvf a.tar | sort -k6
	mkdir out && tar xf a.tar -C out && diff -r d out/d && echo extracted same
	readlink out/d/link
	stat -c '%a %n' out/d/sub/c.txt
	tar cf - -C d sub | tar tf - | sort
	tar xf a.tar -O d/a.txt
	tar tf nosuch.tar 2>&1
	echo "tar status $?"
}

c_archive_tar_gz() {
	mktree
	tar czf a.tgz d
	gzip -t a.tgz && echo gzip ok
	tar tzf a.tgz | sort
	mkdir out && tar xzf a.tgz -C out && diff -r d out/d && echo extracted same
	tar cjf a.tbz d && tar tjf a.tbz | sort | head -3
	tar cf - d | gzip -c | gunzip -c | tar tf - | wc -l
	tar cf a.tar d && head -c 2000 a.tar > cut.tar && tar tf cut.tar 2>&1 | sort
}

c_archive_cpio() {
	mktree
	find d | sort | cpio -o -H newc > a.cpio
	cpio -it < a.cpio
	mkdir out && cd out && cpio -id < ../a.cpio && cd .. && diff -r d out/d && echo extracted same
	cpio -itv < a.cpio | sort -k6
	find d -name '*.txt' | sort | cpio -o -H newc | cpio -it
	printf 'garbage that is not an archive' | cpio -it 2>&1
	echo "cpio status $?"
}

c_archive_gzip() {
	seq 1 20000 > f
	gzip -n -c f > f.gz
	md5sum f.gz
	ls -l f.gz | awk '{ print $5 }'
	gunzip -c f.gz | md5sum
	cp f g && gzip -9 g && ls g* && gunzip g.gz && cmp f g && echo round trip
	zcat f.gz | tail -n 1
	echo 'not gzip' > bad.gz && gunzip -t bad.gz 2>&1
	echo "gunzip status $?"
	head -c 100 f.gz > trunc.gz && gunzip -c trunc.gz 2>&1 >/dev/null
	echo "gunzip status $?"
	lzop -c f | lzop -dc | md5sum
}

c_archive_bzip2() {
	seq 1 20000 > f
	bzip2 -c f > f.bz2
	md5sum f.bz2
	bunzip2 -c f.bz2 | cmp - f && echo round trip
	bzcat f.bz2 | wc -l
	echo junk | bunzip2 -c 2>&1
	echo "bunzip2 status $?"
}

c_find_basic() {
	mktree
	touch -d '2000-01-01 00:00' d/a.txt
	find d | sort
	find d -type f | sort
	find d -type d | sort
	find d -name '*.txt' | sort
	find d -iname 'A*' | sort
	find d -size +4k | sort
	find d -maxdepth 1 | sort
	find d -mindepth 2 -type f | sort
	find d -empty | sort
	find d -perm -u+x -type f | sort
	find d -newer d/a.txt -type f | sort
	find d -mtime +365 | sort
	find d -path '*sub*' -prune -o -type f -print | sort
	find d -name nothing
	find nosuch 2>&1
	echo "find status $?"
}

c_find_exec() {
	mktree
	find d -type f -exec wc -l {} \; | sort -k2
	find d -type f -exec echo {} + | tr ' ' '\n' | sort
	find d -type f -print0 | xargs -0 wc -c | sort -k2
	find d -name '*.txt' | xargs grep -l line | sort
	find d -type f | wc -l
	find d -type f -exec rm {} + && find d | sort
}

# The state column carries the niceness's mark ("N" above 0, "<" below): a
# table run under nice on the build machine drops the mark of its own
# niceness, so both sides show the state of a process at the base level.
c_proc_ps() {
	base=$(cut -d' ' -f19 /proc/self/stat)
	sleep 3171 &
	p=$!
	wait_comm $p sleep
	wait_asleep $p
	ps -o pid,ppid,comm,args | awk -v p=$p 'NR == 1 || $1 == p'
	ps | awk -v p=$p '$1 == p'
	ps -o pid,stat,comm | awk -v p=$p -v b=$base '$1 == p { if (b != 0) sub(/[N<] /, "  "); print }'
	{ kill $p; wait $p; } 2>/dev/null
	echo "wait status $?"
	pidof no-such-program
	echo "pidof status $?"
}

c_proc_kill() {
	kill -l 9 15 1
	kill -l | head -n 2 | cut -c1-40
	sleep 300 &
	p=$!
	kill -0 $p && echo alive
	kill -STOP $p
	kill -CONT $p
	{ kill -9 $p; wait $p; } 2>/dev/null
	echo "status $?"
	kill -0 $p 2>&1
	echo "kill status $?"
	sleep 300 &
	{ kill -s USR1 $!; wait $!; } 2>/dev/null
	echo "USR1 status $?"
	kill -BOGUS $$ 2>&1
	echo "bogus status $?"
}

# Processes with a name of their own (bbk and this shell's pid, so that two
# runs on one machine stay apart): a script waiting in a read from a FIFO
# nobody writes (no child of its own that killall could hit too), until the
# signal killall sends ends it (or a minute passes, should the case be cut off).
c_proc_killall() {
	name=bbk$$
	mkfifo never
	printf '#!/bin/busybox sh\ntrap "exit 7" USR1\nread -t 60 x <> never\necho read returned\n' > $name
	chmod +x $name
	./$name &
	a=$!
	./$name &
	b=$!
	wait_comm $a $name
	wait_comm $b $name
	pidof $name | wc -w
	for q in $(pidof $name); do [ $q = $a ] || [ $q = $b ] || echo "pidof found $q"; done
	ps -o ppid,comm | awk -v s=$$ -v n=$name '$1 == s && $2 == n' | wc -l
	killall -USR1 $name
	wait $a
	echo "killall status $?"
	wait $b
	echo "killall status $?"
	out=$(killall $name 2>&1)
	rc=$?
	echo "$out" | sed "s/$name/NAME/"
	echo "killall none status $rc"
	killall -q $name
	echo "killall -q status $?"
	pidof $name
	echo "pidof status $?"
}

c_proc_status() {
	grep -E '^(Name|State|Umask|Threads|SigBlk|SigIgn|Uid|Gid)' /proc/self/status
	cut -d' ' -f3 /proc/self/stat
	cat /proc/self/cmdline | tr '\0' ' ' && echo
	[ "$(readlink /proc/self)" != "$$" ] && echo self is the reader
	sh -c 'echo $$ > pid; exec sleep 300' &
	wait_for pid
	p=$(cat pid)
	wait_comm $p sleep
	tr '\0' ' ' < /proc/$p/cmdline && echo
	readlink /proc/$p/cwd | sed "s#^$PWD#CWD#"
	ls /proc/$p/fd | sort -n | head -3
	{ kill $p; wait; } 2>/dev/null
	ls /proc/$p 2>&1 | sed "s/$p/PID/"
}

c_sh_trap() {
	trap 'echo got USR1' USR1
	kill -USR1 $$
	trap 'echo got USR2; trap - USR2' USR2
	kill -USR2 $$
	trap - USR1
	trap 'echo exit trap' EXIT
	(trap 'echo subshell exit' EXIT; echo in subshell)
	sh -c 'trap "echo term caught; exit 3" TERM; kill -TERM $$; echo not here'
	echo "sh status $?"
	sh -c 'trap "" INT; kill -INT $$; echo ignored int'
	sh -c 'kill -TERM $$; echo not here'
	echo "killed status $?"
	trap
}

c_sh_trap_child() {
	sh -c 'trap "echo got HUP; exit 0" HUP; touch ready; while :; do usleep 50000; done' &
	p=$!
	wait_for ready
	kill -HUP $p
	wait $p
	echo "child status $?"
	sh -c 'trap "echo cleanup; rm -f tmpfile; exit 4" TERM INT; touch tmpfile ready2; while :; do usleep 50000; done' &
	p=$!
	wait_for ready2
	kill -TERM $p
	wait $p
	echo "child status $? tmpfile $(ls tmpfile 2>/dev/null | wc -l)"
	sh -c 'trap "echo alarm" ALRM; kill -ALRM $$; kill -ALRM $$; echo twice'
}

c_sh_pipeline() {
	seq 1 1000 | grep 7 | sed 's/7/seven/' | sort -r | head -n 4
	seq 1 100000 | awk '{ print $1 % 97 }' | sort -n | uniq -c | sort -rn | head -n 3
	printf 'the quick brown fox\njumps over the lazy dog\nthe end\n' | tr ' ' '\n' | sort | uniq -c | sort -k1,1nr -k2 | head -n 3
	yes | head -n 50000 | tr -d '\n' | wc -c | awk '{ print $1 / 2 }'
	seq 1 5 | while read n; do echo "n=$n"; done | tac | paste -s -d' ' | rev
	false | true | true | true | true
	echo "status $?"
	set -o pipefail
	false | true | true | true | true
	echo "pipefail status $?"
	echo data | cat | cat | cat | cat | wc -c
}

c_sh_heredoc() {
	name=world
	cat <<EOF
hello $name
sum $((1 + 2)) cmd $(echo sub) \$escaped
EOF
	cat <<'EOF'
literal $name $(echo no)
EOF
	cat <<-EOF
		tab-stripped $name
	EOF
	while read a b; do echo "[$a|$b]"; done <<EOF
x 1
y 2 3
EOF
	sh <<'EOF'
echo "in sh: $((6 * 7))"
exit 5
EOF
	echo "sh status $?"
	wc -l <<EOF
$(seq 1 300)
EOF
	cat <<EOF | tr a-z A-Z
piped heredoc
EOF
	read -r line <<EOF
back\slash kept
EOF
	echo "$line"
}

c_sh_bgjobs() {
	for i in 3 1 2; do
		(usleep $((i * 100000)); echo "job $i" > j$i) &
	done
	wait
	cat j1 j2 j3
	(exit 7) &
	wait $!
	echo "wait status $?"
	sh -c 'sleep 300 & jobs; kill %1; wait; jobs; echo "jobs left: $(jobs | wc -l)"'
	for i in 1 2 3 4 5 6 7 8; do sh -c "echo $i" > o$i & done
	wait
	cat o1 o2 o3 o4 o5 o6 o7 o8 | paste -s -d' '
	{ sleep 7; echo never; } &
	{ kill $!; wait $!; } 2>/dev/null
	echo "group status $?"
	setsid sh -c 'echo in new session' < /dev/null
	sh -c 'trap "" HUP; sh -c "kill -HUP \$\$; echo HUP ignored by the child"'
}

c_sh_subshell() {
	x=outer
	(x=inner; echo $x)
	echo $x
	echo "$(echo nested $(echo deeper))"
	y=$(exit 3)
	echo "status $?"
	f() { local v=local; echo "$1 $v $#"; return 2; }
	f arg1 arg2
	echo "f status $?"
	set -- a b c
	shift
	echo "$# $*"
	case foo.txt in *.txt) echo text ;; *) echo other ;; esac
	i=0; while [ $i -lt 3 ]; do i=$((i + 1)); done; echo $i
	for w in "a b" c; do echo "<$w>"; done
	v="  spaced  out "; echo "${#v} ${v# } ${v%out*}|"
	p=/a/b/c.tar.gz; echo "${p##*/} ${p%%.*} ${p#/a} ${unset:-default} ${p/b/B}"
	IFS=: read a b c <<EOF
1:2:3
EOF
	echo "$c$b$a"
	eval 'echo evaluated $((3 * 3))'
	command -v cat >/dev/null && echo has cat
	type nosuchcommand 2>&1 | sed 's/.*not found/not found/'
	nosuchcommand 2>/dev/null
	echo "missing status $?"
	exec 3> fd3 && echo via fd3 >&3 && exec 3>&- && cat fd3
}

c_timeout_basic() {
	timeout 1 sleep 10
	echo "timeout status $?"
	timeout -s KILL 1 sleep 10
	echo "timeout KILL status $?"
	timeout 5 true
	echo "timeout true status $?"
	timeout 5 sh -c 'exit 9'
	echo "timeout exit status $?"
	timeout -s INT 2 sh -c 'trap "echo got INT; exit 6" INT; while :; do usleep 50000; done'
	echo "timeout INT status $?"
}

# Debian's busybox has no nice applet: start-stop-daemon -N starts a program
# at a nice level, renice changes it. Levels are relative to the runner's own.
ssd_nice() {
	start-stop-daemon -S -p ./nopid -N "$1" -a sh -x /bin/busybox -- -c "$2"
}

c_nice_renice() {
	base=$(cut -d' ' -f19 /proc/self/stat)
	echo "nicelevel +5: $(($(ssd_nice 5 'cut -d" " -f19 /proc/self/stat') - base))"
	echo "nicelevel +3+2: $(($(ssd_nice 3 'ssd_nice() { start-stop-daemon -S -p ./nopid -N $1 -a sh -x /bin/busybox -- -c "$2"; }; ssd_nice 2 "cut -d\" \" -f19 /proc/self/stat"') - base))"
	sleep 3172 &
	p=$!
	wait_comm $p sleep
	renice -n 4 -p $p
	echo "renice status $?"
	echo "renice +4: $(($(cut -d' ' -f19 /proc/$p/stat) - base))"
	renice -n 3 -p $p
	ps -o pid,nice,comm | awk -v p=$p -v b=$base '$1 == p { print $2 - b, $3 }'
	renice -n 50 -p $p
	cut -d' ' -f19 /proc/$p/stat
	renice -n -100 -p $p
	cut -d' ' -f19 /proc/$p/stat
	kill $p
}

c_time_cmd() {
	time sleep 0.2
	time sh -c 'exit 3'
	echo "time status $?"
	uptime >/dev/null && echo uptime ok
	date +%s | grep -Eq '^[0-9]+$' && echo date ok
}

c_taskset_basic() {
	if [ "$(nproc)" -lt 2 ]; then
		echo "@@bbt skip one processor: taskset needs two"
		return
	fi
	taskset -c 0,1 sh -c 'taskset -p $$'
	taskset -c 1 sh -c 'taskset -p $$'
	taskset 1 grep Cpus_allowed_list /proc/self/status
	taskset -c 0,1 sh -c 'taskset -p 2 $$ >/dev/null; grep Cpus_allowed_list /proc/self/status'
	taskset -c 0,1 sh -c 'taskset -cp 0 $$'
	sleep 300 &
	taskset -p 1 $! | sed -n 2p
	kill $!
	taskset -c 1 sh -c 'for i in 1 2 3; do cut -d" " -f39 /proc/self/stat; done' | sort -u
	taskset 0 true 2>&1
	echo "taskset status $?"
}

c_unshare_uts() {
	h=$(hostname)
	unshare -u sh -c 'hostname bbt-uts; hostname; uname -n'
	[ "$(hostname)" = "$h" ] && echo outer name kept
	unshare --uts sh -c 'hostname inner; unshare -u sh -c "hostname deeper; hostname"; hostname'
}

c_unshare_mount() {
	mkdir m
	unshare -m sh -c 'mount -t tmpfs none m && echo inside > m/f && cat m/f && grep -c " $PWD/m tmpfs" /proc/self/mounts'
	echo "outside: $(ls m | wc -l) files, $(grep -c " $PWD/m tmpfs" /proc/self/mounts) mounts"
	unshare -m --propagation private sh -c 'mount -t tmpfs none m; mkdir m/x; mount --bind m/x m; ls m | wc -l; umount m; ls m'
}

c_unshare_pid() {
	unshare -p -f sh -c 'echo "pid $$"'
	unshare -p -f --mount-proc sh -c 'ps -o pid,comm; ls -d /proc/[0-9]*'
	unshare -p -f --mount-proc sh -c 'sleep 300 & sleep 300 &
		n=0; while [ "$(cat /proc/2/comm /proc/3/comm)" != "$(printf "sleep\nsleep")" ] && [ $n -lt 100 ]; do usleep 100000; n=$((n + 1)); done
		ps -o pid,comm'
	echo "status $?"
	unshare -p -f sh -c 'kill -KILL $$; echo survived'
	echo "init kill status $?"
	unshare -p -f sh -c 'exit 5'
	echo "exit status $?"
	unshare -p sh -c 'echo "no fork: pid is 1? $( [ $$ = 1 ] && echo yes || echo no)"' 2>&1
}

c_unshare_user() {
	unshare -U sh -c 'id -u; id -g; cat /proc/self/uid_map | wc -l; cat /proc/self/setgroups'
	unshare -U -r sh -c 'id; cat /proc/self/uid_map /proc/self/gid_map; cat /proc/self/setgroups'
	unshare -r -u sh -c 'hostname userns-host && hostname'
	unshare -U -r -m -u -p -f --mount-proc sh -c 'echo "all: pid $$ uid $(id -u)"; ps -o pid,comm'
	unshare --setgroups deny -U -r cat /proc/self/setgroups
	# The maps are written once, from outside: a namespace waiting for them.
	unshare -U sh -c 'touch uready; while [ ! -e mapped ]; do usleep 50000; done; id -u; id -g; cat /proc/self/uid_map' &
	p=$!
	wait_for uready
	echo "0 1000 10" > /proc/$p/uid_map && echo "uid map written"
	echo "0 2000 1" > /proc/$p/uid_map 2>&1 || echo "second uid map refused"
	echo deny > /proc/$p/setgroups && echo "setgroups denied"
	echo allow > /proc/$p/setgroups 2>&1 || echo "setgroups stays denied"
	echo "5 100 1" > /proc/$p/gid_map && echo "gid map written"
	cat /proc/$p/uid_map /proc/$p/gid_map /proc/$p/setgroups
	echo "0 0 1 junk" > /proc/$$/uid_map 2>&1 || echo "own namespace's map refused"
	touch mapped
	wait $p
	echo "status $?"
}

c_nsenter_basic() {
	mkdir m
	unshare -u -m sh -c "hostname nsx; mount -t tmpfs none m; touch m/inner; touch ready; exec sleep 3173" &
	p=$!
	wait_for ready
	nsenter -t $p -u hostname
	nsenter -t $p -m ls "$PWD/m"
	echo "outside: $(ls m | wc -l) files"
	nsenter -t $p -u -m -w sh -c 'echo "$(hostname) sees $(ls m) in $(basename $PWD)"'
	nsenter -t $p --uts=/proc/$p/ns/uts hostname
	kill $p
	unshare -p -f sh -c 'touch pready; exec sleep 3174' &
	u=$!
	wait_for pready
	c=$(ps -o pid,ppid | awk -v u=$u '$2 == u { print $1 }')
	nsenter -t $c -p sh -c 'echo "pid in namespace $$"'
	nsenter -t $c -p sh -c 'kill -0 1 && echo "sees its init"'
	kill -TERM $c
	usleep 200000
	kill -0 $c && echo "namespace init ignores TERM from outside"
	{ kill -KILL $c; wait $u; } 2>/dev/null
	echo "unshare status $?"
	nsenter -t 2147483647 -u true 2>&1
	echo "nsenter status $?"
}

# The loopback device: only where the kernel has network devices.
no_net_reason() {
	if ! grep -q "lo:" /proc/net/dev 2>/dev/null; then
		echo "@@bbt skip no network devices in this kernel: $1"
		return 0
	fi
	return 1
}

# In a network namespace of its own, where "lo" is the only device and down.
c_ip_link() {
	out=$(unshare -n ip link show 2>&1)
	rc=$?
	if [ $rc -ne 0 ] && no_net_reason "ip link said '$out' (status $rc)"; then
		return 0
	fi
	unshare -n sh -c '
		ip link show
		ip link add kt0 type nosuchkind; echo "add unknown kind $?"
		ip link show | grep -c "^[0-9]"
	' 2>&1
}

# Busybox's ip changes a device through ioctls on an IPv4 socket.
c_ip_link_set() {
	out=$(unshare -n ip link set lo mtu 1280 2>&1)
	rc=$?
	if [ $rc -ne 0 ] && echo "$out" | grep -q "socket: "; then
		echo "@@bbt skip no IPv4 socket for ip's requests: ip said '$out' (status $rc)"
		return 0
	fi
	unshare -n sh -c '
		ip link set lo up && ip link set lo mtu 1280 && ip -o link show lo | cut -d" " -f2-7
		ip link set lo down && ip link set lo name lo2 && ip -o link show lo2 | cut -d" " -f2-7
		ip link show lo; echo "old name $?"
	' 2>&1
}

c_ip_addr() {
	out=$(unshare -n ip addr show lo 2>&1)
	rc=$?
	if [ $rc -ne 0 ] && no_net_reason "ip addr said '$out' (status $rc)"; then
		return 0
	fi
	echo "$out" | grep -E 'inet |lo:'
}

# Routes of the loopback device and of an address added to it, in a namespace of its own.
# Whether a subnet's network address gets a broadcast route differs between
# kernels: those lines are left out of the local table.
c_ip_route() {
	out=$(unshare -n ip route show 2>&1)
	rc=$?
	if [ $rc -ne 0 ] && no_net_reason "ip route said '$out' (status $rc)"; then
		return 0
	fi
	unshare -n sh -c '
		ip link set lo up
		ip route show; echo "main $?"
		ip route show table local | grep -v "^broadcast [0-9.]*\.0 dev"
		ip route add 10.5.0.0/16 dev lo; echo "add $?"
		ip route add 10.5.0.0/16 dev lo; echo "add again $?"
		ip route show
		ip route del 10.5.0.0/16 dev lo; echo "del $?"
		ip route del 10.5.0.0/16 dev lo; echo "del again $?"
		ip addr add 10.1.2.3/24 dev lo; echo "addr $?"
		ip route show
		ip route show table local | grep -v "^broadcast [0-9.]*\.0 dev"
	' 2>&1
}

# Echo requests to the loopback address.
c_ping_lo() {
	out=$(unshare -n ip link set lo up 2>&1)
	rc=$?
	if [ $rc -ne 0 ] && no_net_reason "ip link said '$out' (status $rc)"; then
		return 0
	fi
	unshare -n sh -c 'ip link set lo up && ping -c 3 127.0.0.1' 2>&1
}

if [ "$1" = --one ]; then
	"c_$2"
	exit $?
fi

dir=${1:?usage: table.sh DIR | --one CASE}
self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
for c in ${BBT_CASES:-$CASES}; do
	mkdir -p "$dir/$c"
	echo "@@bbt case $c"
	(cd "$dir/$c" && timeout -s KILL 120 sh "$self" --one "$c" > "$dir/$c.out" 2>&1)
	rc=$?
	cat "$dir/$c.out"
	echo "@@bbt rc $rc"
done
echo "@@bbt end"
