/*
 * The bpf system call from a program, with our own loader (raw bpf(2)
 * calls, programs assembled from instruction tables): array, per-CPU
 * array and hash maps created, written, read, deleted and walked, with
 * the errors at full maps, bad indexes and bad key sizes; a socket-filter
 * program that counts every datagram in an array map and drops the long
 * ones, attached with SO_ATTACH_BPF to a local datagram socket; verifier
 * refusals with their log lines; malformed attribute blocks and unknown
 * commands; and the unprivileged rules, last because the switch that
 * forbids unprivileged use stays set until reboot.
 * Prints "bpf_sock: passed" when every check held.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define NR_bpf 321

enum { MAP_CREATE, MAP_LOOKUP, MAP_UPDATE, MAP_DELETE, MAP_NEXT_KEY, PROG_LOAD, OBJ_PIN, OBJ_GET };
enum { MAP_HASH = 1, MAP_ARRAY = 2, MAP_PROG_ARRAY = 3, MAP_PERCPU_HASH = 5, MAP_PERCPU_ARRAY = 6 };
enum { PROG_SOCKET_FILTER = 1, PROG_KPROBE = 2, PROG_SCHED_CLS = 3, PROG_SCHED_ACT = 4 };
#define SO_ATTACH_BPF_OPT 50

/* The 48-byte attribute block, as one set of words per command. */
union attr {
	struct {
		uint32_t map_type, key_size, value_size, max_entries, map_flags;
	};
	struct {
		uint32_t map_fd, pad;
		uint64_t key, value, flags;
	};
	struct {
		uint32_t prog_type, insn_cnt;
		uint64_t insns, license;
		uint32_t log_level, log_size;
		uint64_t log_buf;
		uint32_t kern_version;
	};
	unsigned char bytes[48];
};

struct insn {
	uint8_t code;
	uint8_t regs; /* dst in the low nibble, src in the high one */
	int16_t off;
	int32_t imm;
};

#define I(c, d, s, o, i) ((struct insn){ (c), (uint8_t)((d) | ((s) << 4)), (o), (i) })
#define MOV64_IMM(d, i) I(0xb7, d, 0, 0, i)
#define MOV64_REG(d, s) I(0xbf, d, s, 0, 0)
#define ADD64_IMM(d, i) I(0x07, d, 0, 0, i)
#define LDX_W(d, s, o) I(0x61, d, s, o, 0)
#define LDX_B(d, s, o) I(0x71, d, s, o, 0)
#define LDX_DW(d, s, o) I(0x79, d, s, o, 0)
#define ST_W(d, o, i) I(0x62, d, 0, o, i)
#define STX_W(d, s, o) I(0x63, d, s, o, 0)
#define STX_DW(d, s, o) I(0x7b, d, s, o, 0)
#define XADD_DW(d, s, o) I(0xdb, d, s, o, 0)
#define JEQ_IMM(d, i, o) I(0x15, d, 0, o, i)
#define JGT_IMM(d, i, o) I(0x25, d, 0, o, i)
#define JA(o) I(0x05, 0, 0, o, 0)
#define CALL(f) I(0x85, 0, 0, 0, f)
#define EXIT() I(0x95, 0, 0, 0, 0)
#define LD_MAP_FD(d, fd) I(0x18, d, 1, 0, fd), I(0, 0, 0, 0, 0)

static int failures;

static void fail(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	printf("bpf_sock: FAIL ");
	vprintf(fmt, ap);
	printf("\n");
	va_end(ap);
	failures++;
}

#define CHECK(cond, ...)                  \
	do {                              \
		if (!(cond))              \
			fail(__VA_ARGS__); \
	} while (0)

static long sys_bpf(int cmd, void *attr, unsigned int size)
{
	return syscall(NR_bpf, cmd, attr, size);
}

/* The call's result, or -errno. */
static long bpf_call(int cmd, union attr *a)
{
	long r = sys_bpf(cmd, a, sizeof(*a));

	return r < 0 ? -errno : r;
}

static long map_create(uint32_t type, uint32_t ks, uint32_t vs, uint32_t max, uint32_t flags)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.map_type = type;
	a.key_size = ks;
	a.value_size = vs;
	a.max_entries = max;
	a.map_flags = flags;
	return bpf_call(MAP_CREATE, &a);
}

static long map_op(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.key = (uintptr_t)key;
	a.value = (uintptr_t)value;
	a.flags = flags;
	return bpf_call(cmd, &a);
}

static char log_text[65536];

static long prog_load(uint32_t type, const struct insn *insns, unsigned int n, int log)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.prog_type = type;
	a.insns = (uintptr_t)insns;
	a.insn_cnt = n;
	a.license = (uintptr_t)"GPL";
	log_text[0] = 0;
	if (log) {
		a.log_level = 1;
		a.log_size = sizeof(log_text);
		a.log_buf = (uintptr_t)log_text;
	}
	return bpf_call(PROG_LOAD, &a);
}

/* The text /proc/self/fdinfo shows for a descriptor, empty when it cannot be read. */
static void read_fdinfo(long fd, char *text, size_t size)
{
	char path[64];
	int i, n;

	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	i = open(path, O_RDONLY);
	n = i >= 0 ? (int)read(i, text, size - 1) : -1;
	if (i >= 0)
		close(i);
	text[n > 0 ? n : 0] = 0;
}

static void maps(void)
{
	uint64_t v = 0, out = 0;
	uint32_t k, next;
	long fd, hfd, pfd;
	char text[512];
	int i;

	fd = map_create(MAP_ARRAY, 4, 8, 4, 0);
	CHECK(fd >= 0, "array map create: %ld", fd);
	k = 2;
	v = 0x1122334455667788ULL;
	CHECK(map_op(MAP_UPDATE, fd, &k, &v, 0) == 0, "array update");
	CHECK(map_op(MAP_LOOKUP, fd, &k, &out, 0) == 0 && out == v, "array lookup gives %llx",
	      (unsigned long long)out);
	k = 4;
	CHECK(map_op(MAP_UPDATE, fd, &k, &v, 0) == -E2BIG, "array update out of range");
	CHECK(map_op(MAP_LOOKUP, fd, &k, &out, 0) == -ENOENT, "array lookup out of range");
	k = 1;
	CHECK(map_op(MAP_UPDATE, fd, &k, &v, 1) == -EEXIST, "array create-only update");
	CHECK(map_op(MAP_UPDATE, fd, &k, &v, 2) == 0, "array replace-only update");
	CHECK(map_op(MAP_UPDATE, fd, &k, &v, 3) == -EINVAL, "array update flags 3");
	CHECK(map_op(MAP_DELETE, fd, &k, NULL, 0) == -EINVAL, "array delete");
	k = 3;
	CHECK(map_op(MAP_NEXT_KEY, fd, &k, &next, 0) == -ENOENT, "array next key of the last");
	k = 0xffffffff;
	CHECK(map_op(MAP_NEXT_KEY, fd, &k, &next, 0) == 0 && next == 0, "array next key of a missing key");
	k = 1;
	CHECK(map_op(MAP_NEXT_KEY, fd, &k, &next, 0) == 0 && next == 2, "array next key of 1");

	read_fdinfo(fd, text, sizeof(text));
	CHECK(strstr(text, "map_type:\t2\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t4\nmap_flags:\t0"),
	      "array fdinfo (errno %d): %s", errno, text);
	close((int)fd);

	/* Bad creations. */
	CHECK(map_create(MAP_ARRAY, 8, 8, 4, 0) == -EINVAL, "array with an 8-byte key");
	CHECK(map_create(MAP_ARRAY, 4, 8, 0, 0) == -EINVAL, "array of no entries");
	CHECK(map_create(MAP_ARRAY, 4, 1 << 21, 4, 0) == -E2BIG, "array of 2 MiB values");
	CHECK(map_create(MAP_HASH, 0, 8, 4, 0) == -EINVAL, "hash with a key of 0 bytes");
	CHECK(map_create(MAP_HASH, 513, 8, 4, 0) == -E2BIG, "hash with a 513-byte key");
	CHECK(map_create(MAP_HASH, 4, 8, 4, 2) == -EINVAL, "hash with unknown flags");
	CHECK(map_create(0, 4, 8, 4, 0) == -EINVAL, "map of type 0");
	CHECK(map_create(99, 4, 8, 4, 0) == -EINVAL, "map of type 99");

	/* A full hash: new keys refused, existing ones still replaced. */
	for (int prealloc = 0; prealloc < 2; prealloc++) {
		uint32_t seen = 0;

		hfd = map_create(MAP_HASH, 4, 8, 4, prealloc ? 0 : 1);
		CHECK(hfd >= 0, "hash create (prealloc %d): %ld", prealloc, hfd);
		for (k = 10; k < 14; k++) {
			v = k * 100;
			CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 1) == 0, "hash insert %u", k);
		}
		k = 14;
		CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 0) == -E2BIG, "hash insert into a full table");
		k = 11;
		v = 7;
		CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 0) == 0, "hash replace in a full table");
		CHECK(map_op(MAP_LOOKUP, hfd, &k, &out, 0) == 0 && out == 7, "hash lookup after replace");
		CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 1) == -EEXIST, "hash create-only of an existing key");
		k = 99;
		CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 2) == -ENOENT, "hash replace-only of a missing key");
		CHECK(map_op(MAP_LOOKUP, hfd, &k, &out, 0) == -ENOENT, "hash lookup of a missing key");
		CHECK(map_op(MAP_DELETE, hfd, &k, NULL, 0) == -ENOENT, "hash delete of a missing key");
		/* Walk every key from one that is not there. */
		k = 99;
		for (i = 0; i < 8 && map_op(MAP_NEXT_KEY, hfd, &k, &next, 0) == 0; i++) {
			if (next >= 10 && next < 14)
				seen |= 1U << (next - 10);
			k = next;
		}
		CHECK(i == 4 && seen == 0xf, "hash walk saw %d keys (mask %x)", i, seen);
		k = 12;
		CHECK(map_op(MAP_DELETE, hfd, &k, NULL, 0) == 0, "hash delete");
		k = 20;
		CHECK(map_op(MAP_UPDATE, hfd, &k, &v, 0) == 0, "hash insert after a delete");
		close((int)hfd);
	}

	/* Per-CPU values: one 8-byte-rounded slot per possible processor. */
	{
		long ncpu = sysconf(_SC_NPROCESSORS_CONF);
		unsigned char buf[64 * 16], back[64 * 16];

		pfd = map_create(MAP_PERCPU_ARRAY, 4, 12, 2, 0);
		CHECK(pfd >= 0, "per-CPU array create: %ld", pfd);
		for (i = 0; i < ncpu * 16; i++)
			buf[i] = (unsigned char)(i + 1);
		k = 1;
		CHECK(map_op(MAP_UPDATE, pfd, &k, buf, 0) == 0, "per-CPU update");
		memset(back, 0, sizeof(back));
		CHECK(map_op(MAP_LOOKUP, pfd, &k, back, 0) == 0, "per-CPU lookup");
		CHECK(!memcmp(buf, back, (size_t)ncpu * 16), "per-CPU values of %ld processors read back", ncpu);
		CHECK(back[ncpu * 16] == 0, "per-CPU lookup wrote past %ld slots", ncpu);
		close((int)pfd);

		/* The per-CPU hash: full at two keys, an existing one still rewritten in place. */
		for (int prealloc = 0; prealloc < 2; prealloc++) {
			pfd = map_create(MAP_PERCPU_HASH, 4, 12, 2, prealloc ? 0 : 1);
			CHECK(pfd >= 0, "per-CPU hash create: %ld", pfd);
			for (k = 1; k <= 2; k++)
				CHECK(map_op(MAP_UPDATE, pfd, &k, buf, 0) == 0, "per-CPU hash insert %u", k);
			k = 3;
			CHECK(map_op(MAP_UPDATE, pfd, &k, buf, 0) == -E2BIG, "per-CPU hash insert into a full table");
			k = 2;
			buf[0] = 0xee;
			CHECK(map_op(MAP_UPDATE, pfd, &k, buf, 2) == 0, "per-CPU hash replace in a full table");
			memset(back, 0, sizeof(back));
			CHECK(map_op(MAP_LOOKUP, pfd, &k, back, 0) == 0 && !memcmp(buf, back, (size_t)ncpu * 16),
			      "per-CPU hash values of %ld processors read back", ncpu);
			CHECK(map_op(MAP_DELETE, pfd, &k, NULL, 0) == 0, "per-CPU hash delete");
			CHECK(map_op(MAP_LOOKUP, pfd, &k, back, 0) == -ENOENT, "per-CPU hash lookup after delete");
			close((int)pfd);
		}
		CHECK(map_create(MAP_PERCPU_HASH, 4, 32769, 2, 0) == -E2BIG, "per-CPU hash of 32776-byte values");
	}
	printf("bpf_sock: maps\n");
}

static void filter(void)
{
	long mfd, pfd;
	int sv[2];
	char buf[256];
	uint32_t k = 0;
	uint64_t count = 0;
	int kept = 0;

	mfd = map_create(MAP_ARRAY, 4, 8, 1, 0);
	CHECK(mfd >= 0, "counter map: %ld", mfd);
	/*
	 * r6 = ctx; count every packet in element 0; keep a packet of at most
	 * 100 bytes whole, drop a longer one.
	 */
	struct insn prog[] = {
		MOV64_REG(6, 1),
		ST_W(10, -4, 0),
		MOV64_REG(2, 10),
		ADD64_IMM(2, -4),
		LD_MAP_FD(1, (int)mfd),
		CALL(1),
		JEQ_IMM(0, 0, 2),
		MOV64_IMM(1, 1),
		XADD_DW(0, 1, 0),
		LDX_W(7, 6, 0),
		MOV64_IMM(0, 0),
		JGT_IMM(7, 100, 1),
		MOV64_IMM(0, -1),
		EXIT(),
	};
	pfd = prog_load(PROG_SOCKET_FILTER, prog, sizeof(prog) / sizeof(prog[0]), 1);
	CHECK(pfd >= 0, "socket filter load: %ld log %s", pfd, log_text);
	CHECK(strstr(log_text, "processed ") != NULL, "log of an accepted program: %s", log_text);

	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "socketpair");
	{
		int ufd = (int)pfd;

		CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &ufd, sizeof(ufd)) == 0,
		      "SO_ATTACH_BPF: %d", errno);
		ufd = (int)mfd;
		CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &ufd, sizeof(ufd)) < 0 && errno == EINVAL,
		      "SO_ATTACH_BPF of a map descriptor");
		ufd = 999;
		CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &ufd, sizeof(ufd)) < 0 && errno == EBADF,
		      "SO_ATTACH_BPF of a closed descriptor");
	}
	/* The socket keeps the program after its descriptor is closed. */
	close((int)pfd);
	memset(buf, 'x', sizeof(buf));
	for (int i = 0; i < 6; i++)
		CHECK(send(sv[0], buf, i % 2 ? 200 : 50, 0) == (i % 2 ? 200 : 50), "send %d", i);
	while (recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) > 0)
		kept++;
	CHECK(kept == 3, "filter kept %d of 6 datagrams (3 short ones)", kept);
	CHECK(map_op(MAP_LOOKUP, mfd, &k, &count, 0) == 0 && count == 6, "filter counted %llu datagrams",
	      (unsigned long long)count);
	close(sv[0]);
	close(sv[1]);
	close((int)mfd);

	/*
	 * A 32-bit division and modulo by r1 = 2^32 + 3 leave r1 whole: the
	 * filter keeps 10 * (r1 >> 32) + 5 bytes, 15 when r1 kept its upper half.
	 */
	struct insn div_prog[] = {
		MOV64_IMM(1, 1),
		I(0x67, 1, 0, 0, 32),	/* r1 <<= 32 */
		ADD64_IMM(1, 3),
		MOV64_IMM(0, 9),
		I(0x3c, 0, 1, 0, 0),	/* w0 /= w1 */
		I(0x9c, 0, 1, 0, 0),	/* w0 %= w1 */
		MOV64_REG(2, 1),
		I(0x77, 2, 0, 0, 32),	/* r2 >>= 32 */
		I(0x27, 2, 0, 0, 10),	/* r2 *= 10 */
		I(0x0f, 0, 2, 0, 0),	/* r0 += r2 */
		ADD64_IMM(0, 5),
		EXIT(),
	};
	pfd = prog_load(PROG_SOCKET_FILTER, div_prog, sizeof(div_prog) / sizeof(div_prog[0]), 0);
	CHECK(pfd >= 0, "division filter load: %ld", pfd);
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "socketpair");
	{
		int ufd = (int)pfd;

		CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &ufd, sizeof(ufd)) == 0,
		      "SO_ATTACH_BPF of the division filter: %d", errno);
	}
	close((int)pfd);
	CHECK(send(sv[0], buf, 50, 0) == 50, "send to the division filter");
	{
		long got = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);

		CHECK(got == 15, "division filter kept %ld bytes, want 15 (the divisor's upper half kept)", got);
	}
	close(sv[0]);
	close(sv[1]);
	printf("bpf_sock: socket filter counts and drops\n");
}

/*
 * A filter that only tail-calls, into a program that writes its first
 * control word: the write is gone after the run, so the sender's
 * credentials, which a local socket keeps in the same bytes, arrive as
 * they were sent.
 */
static void tail_call_control_words(void)
{
	struct insn writer[] = { MOV64_IMM(2, 4242), STX_W(1, 2, 48), MOV64_IMM(0, -1), EXIT() };
	long afd = map_create(MAP_PROG_ARRAY, 4, 4, 1, 0), wfd, cfd;
	uint32_t k = 0, v;
	int sv[2], on = 1;
	char buf[16], ctl[CMSG_SPACE(sizeof(struct ucred))];
	struct iovec iov = { buf, sizeof(buf) };
	struct msghdr mh = { .msg_iov = &iov, .msg_iovlen = 1, .msg_control = ctl, .msg_controllen = sizeof(ctl) };

	CHECK(afd >= 0, "program array for the control-word writer: %ld", afd);
	wfd = prog_load(PROG_SOCKET_FILTER, writer, sizeof(writer) / sizeof(writer[0]), 1);
	CHECK(wfd >= 0, "control-word writer: %ld %s", wfd, log_text);
	struct insn caller[] = { LD_MAP_FD(2, (int)afd), MOV64_IMM(3, 0), CALL(12), MOV64_IMM(0, 0), EXIT() };
	cfd = prog_load(PROG_SOCKET_FILTER, caller, sizeof(caller) / sizeof(caller[0]), 1);
	CHECK(cfd >= 0, "caller of the control-word writer: %ld %s", cfd, log_text);
	v = (uint32_t)wfd;
	CHECK(map_op(MAP_UPDATE, afd, &k, &v, 0) == 0, "control-word writer into its slot");
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "socketpair");
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) == 0, "SO_PASSCRED");
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &cfd, sizeof(int)) == 0, "attach the caller");
	{
		/* The sender's own credentials, given: the datagram carries them from the send on. */
		struct ucred own = { getpid(), getuid(), getgid() };
		char sctl[CMSG_SPACE(sizeof(own))];
		struct iovec siov = { (void *)"x", 1 };
		struct msghdr smh = { .msg_iov = &siov, .msg_iovlen = 1, .msg_control = sctl, .msg_controllen = sizeof(sctl) };
		struct cmsghdr *scm = CMSG_FIRSTHDR(&smh);

		scm->cmsg_level = SOL_SOCKET;
		scm->cmsg_type = SCM_CREDENTIALS;
		scm->cmsg_len = CMSG_LEN(sizeof(own));
		memcpy(CMSG_DATA(scm), &own, sizeof(own));
		CHECK(sendmsg(sv[0], &smh, 0) == 1, "send with credentials past the control-word writer: %d", errno);
	}
	CHECK(recvmsg(sv[1], &mh, MSG_DONTWAIT) == 1, "the control-word writer keeps the datagram");
	struct cmsghdr *cm = CMSG_FIRSTHDR(&mh);
	struct ucred cred = { 0, 0, 0 };

	if (cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS)
		memcpy(&cred, CMSG_DATA(cm), sizeof(cred));
	CHECK(cm && cm->cmsg_type == SCM_CREDENTIALS && cred.uid == getuid() && cred.gid == getgid(),
	      "credentials past a tail-called filter are the sender's: uid %u gid %u", cred.uid, cred.gid);
	close(sv[0]);
	close(sv[1]);
	close((int)cfd);
	close((int)wfd);
	close((int)afd);
}

/* A filter that tail-calls slot 0 of a program array and drops the packet when the slot is empty. */
static void tail_calls(void)
{
	struct insn keep[] = { MOV64_IMM(0, -1), EXIT() };
	long afd = map_create(MAP_PROG_ARRAY, 4, 4, 2, 0), kfd, cfd, mfd;
	uint32_t k = 0, v;
	int sv[2], kept = 0;
	char buf[64], buf2[256], *page;

	CHECK(afd >= 0, "program array create: %ld", afd);
	CHECK(map_create(MAP_PROG_ARRAY, 4, 8, 2, 0) == -EINVAL, "program array with 8-byte values");
	kfd = prog_load(PROG_SOCKET_FILTER, keep, 2, 0);
	struct insn caller[] = {
		LD_MAP_FD(2, (int)afd),
		MOV64_IMM(3, 0),
		CALL(12),
		MOV64_IMM(0, 0),
		EXIT(),
	};
	cfd = prog_load(PROG_SOCKET_FILTER, caller, sizeof(caller) / sizeof(caller[0]), 1);
	CHECK(cfd >= 0, "tail-calling program: %ld %s", cfd, log_text);
	CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "socketpair");
	CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &cfd, sizeof(int)) == 0, "attach the caller");

	send(sv[0], buf, 10, 0);
	v = (uint32_t)kfd;
	CHECK(map_op(MAP_UPDATE, afd, &k, &v, 1) == -EINVAL, "program array update with flags 1");
	k = 2;
	CHECK(map_op(MAP_UPDATE, afd, &k, &v, 0) == -E2BIG, "program array update out of range");
	k = 0;
	mfd = map_create(MAP_ARRAY, 4, 4, 1, 0);
	v = (uint32_t)mfd;
	CHECK(map_op(MAP_UPDATE, afd, &k, &v, 0) == -EINVAL, "a map stored in a program array");
	v = (uint32_t)kfd;
	CHECK(map_op(MAP_UPDATE, afd, &k, &v, 0) == 0, "program array update");
	/* The value is the 4-byte descriptor: one in the last bytes of a page before a hole is read whole. */
	read_fdinfo(afd, buf2, sizeof(buf2));
	CHECK(strstr(buf2, "map_type:\t3\nkey_size:\t4\nvalue_size:\t4\nmax_entries:\t2\n"),
	      "program array fdinfo: %s", buf2);
	page = mmap(NULL, 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(page != MAP_FAILED && munmap(page + 4096, 4096) == 0, "a page before a hole");
	if (page != MAP_FAILED) {
		memcpy(page + 4096 - 4, &v, 4);
		k = 1;
		CHECK(map_op(MAP_UPDATE, afd, &k, page + 4096 - 4, 0) == 0,
		      "program array update from a descriptor at a page's end");
		CHECK(map_op(MAP_DELETE, afd, &k, NULL, 0) == 0, "program array delete of slot 1");
		k = 0;
		munmap(page, 4096);
	}
	CHECK(map_op(MAP_LOOKUP, afd, &k, &v, 0) == -ENOENT, "program array lookup");
	send(sv[0], buf, 20, 0);
	CHECK(map_op(MAP_DELETE, afd, &k, NULL, 0) == 0, "program array delete");
	CHECK(map_op(MAP_DELETE, afd, &k, NULL, 0) == -ENOENT, "program array delete of an empty slot");
	send(sv[0], buf, 30, 0);
	while (recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) > 0)
		kept++;
	CHECK(kept == 1, "tail calls kept %d of 3 datagrams (the one sent while the slot was filled)", kept);
	close(sv[0]);
	close(sv[1]);
	close((int)mfd);
	close((int)kfd);
	close((int)cfd);
	close((int)afd);
	tail_call_control_words();
	printf("bpf_sock: tail calls\n");
}

static long obj(int cmd, const char *path, uint32_t fd)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	a.key = 0;
	memcpy(&a.bytes[0], &(uint64_t){ (uintptr_t)path }, 8);
	memcpy(&a.bytes[8], &fd, 4);
	return bpf_call(cmd, &a);
}

/* Pins a map holding 77 at key 0 and exits: the name keeps the map. */
static int pin_and_exit(void)
{
	uint32_t k = 0;
	uint64_t v = 77;
	long fd = map_create(MAP_ARRAY, 4, 8, 1, 0);

	if (fd < 0 || map_op(MAP_UPDATE, (int)fd, &k, &v, 0))
		return 1;
	return obj(OBJ_PIN, "/sys/fs/bpf/left", (uint32_t)fd) == 0 ? 0 : 2;
}

static void pinning(void)
{
	struct stat st;
	long fd, got;
	uint32_t k = 0;
	uint64_t v = 0;
	int status, sys_mounted = 0;
	pid_t pid;

	if (stat("/sys/fs", &st) != 0) {
		mkdir("/sys", 0555);
		sys_mounted = mount("sysfs", "/sys", "sysfs", 0, 0) == 0;
	}
	CHECK(stat("/sys/fs/bpf", &st) == 0 && S_ISDIR(st.st_mode), "/sys/fs/bpf is a directory");
	fd = map_create(MAP_ARRAY, 4, 8, 1, 0);
	got = obj(OBJ_PIN, "/sys/fs/bpf/m", (uint32_t)fd);
	/* The name lies in sysfs, which the path layer answers for before the bpf rule is asked. */
	CHECK(got == -EPERM || got == -ENOENT, "pin before the bpf file system is mounted: %ld", got);
	CHECK(mount("bpf", "/sys/fs/bpf", "bpf", 0, 0) == 0, "mount the bpf file system: %d", errno);
	CHECK(stat("/sys/fs/bpf", &st) == 0 && (st.st_mode & 07777) == 01777, "bpf root mode %o", st.st_mode);

	umask(022);
	CHECK(obj(OBJ_PIN, "/sys/fs/bpf/m", (uint32_t)fd) == 0, "pin a map");
	CHECK(stat("/sys/fs/bpf/m", &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) == 0600,
	      "pinned file mode %o", st.st_mode);
	CHECK(obj(OBJ_PIN, "/sys/fs/bpf/m", (uint32_t)fd) == -EEXIST, "pin over an existing name");
	CHECK(obj(OBJ_PIN, "/sys/fs/bpf/a.b", (uint32_t)fd) == -EPERM, "pin a name with a dot");
	CHECK(obj(OBJ_PIN, "/sys/fs/bpf/no/m", (uint32_t)fd) == -ENOENT, "pin under a missing directory");
	CHECK(obj(OBJ_PIN, "/sys/fs/bpf/x", 999) == -EBADF, "pin a closed descriptor");
	CHECK(obj(OBJ_PIN, "/pinned", (uint32_t)fd) == -EPERM, "pin outside a bpf file system");
	CHECK(mkdir("/sys/fs/bpf/dir", 0755) == 0, "mkdir in the bpf file system");
	/* A regular file goes through the creation call, which the file system does not offer. */
	CHECK(mknod("/sys/fs/bpf/dir/node", S_IFREG | 0600, 0) < 0 && (errno == EPERM || errno == EACCES),
	      "mknod of a file: %d", errno);
	CHECK(mknod("/sys/fs/bpf/dir/dev", S_IFCHR | 0600, 0x101) < 0 && errno == EPERM, "mknod of a device: %d", errno);
	CHECK(obj(OBJ_GET, "/sys/fs/bpf/m", 1) == -EINVAL, "get with a descriptor");
	CHECK(obj(OBJ_GET, "/sys/fs/bpf/dir", 0) == -EACCES, "get of a directory");
	CHECK(obj(OBJ_GET, "/sys/fs/bpf/none", 0) == -ENOENT, "get of a missing name");
	close((int)fd);

	/* A map pinned by a process that has exited is still there. */
	pid = fork();
	if (pid == 0)
		_exit(pin_and_exit());
	CHECK(waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0, "pinning child");
	got = obj(OBJ_GET, "/sys/fs/bpf/left", 0);
	CHECK(got >= 0, "get the pinned map: %ld", got);
	CHECK(map_op(MAP_LOOKUP, (int)got, &k, &v, 0) == 0 && v == 77, "the pinned map keeps its value (%llu)",
	      (unsigned long long)v);
	close((int)got);

	/* A pinned program outlives its descriptor and can be attached from the name. */
	{
		struct insn keep[] = { MOV64_IMM(0, -1), EXIT() };
		int sv[2], pfd;

		fd = prog_load(PROG_SOCKET_FILTER, keep, 2, 0);
		CHECK(obj(OBJ_PIN, "/sys/fs/bpf/dir/p", (uint32_t)fd) == 0, "pin a program");
		close((int)fd);
		pfd = (int)obj(OBJ_GET, "/sys/fs/bpf/dir/p", 0);
		CHECK(pfd >= 0, "get the pinned program");
		CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) == 0, "socketpair");
		CHECK(setsockopt(sv[1], SOL_SOCKET, SO_ATTACH_BPF_OPT, &pfd, sizeof(pfd)) == 0,
		      "attach the pinned program");
		close(sv[0]);
		close(sv[1]);
		close(pfd);
	}
	CHECK(unlink("/sys/fs/bpf/m") == 0, "unlink a pinned file");
	CHECK(unlink("/sys/fs/bpf/left") == 0 && unlink("/sys/fs/bpf/dir/p") == 0 && rmdir("/sys/fs/bpf/dir") == 0,
	      "empty the file system");
	CHECK(umount("/sys/fs/bpf") == 0, "unmount the bpf file system");
	if (sys_mounted)
		umount("/sys");
	printf("bpf_sock: pinning\n");
}

struct refusal {
	const char *what;
	struct insn insns[8];
	unsigned int n;
	long err;
	const char *log;
};

static void verifier(void)
{
	long mfd = map_create(MAP_ARRAY, 4, 8, 1, 0);
	const struct refusal cases[] = {
		{ "uninitialised register", { MOV64_REG(0, 2), EXIT() }, 2, -EACCES, "R2 !read_ok" },
		{ "back edge", { MOV64_IMM(0, 0), JA(-2), EXIT() }, 3, -EINVAL, "back-edge from insn 1 to 0" },
		{ "unreachable code", { MOV64_IMM(0, 0), EXIT(), EXIT() }, 3, -EINVAL, "unreachable insn 2" },
		{ "jump out of range", { MOV64_IMM(0, 0), JA(5), EXIT() }, 3, -EINVAL,
		  "jump out of range from insn 1 to 7" },
		{ "stack read out of bounds", { LDX_DW(0, 10, -520), EXIT() }, 2, -EACCES,
		  "invalid stack off=-520 size=8" },
		{ "read of unwritten stack", { LDX_DW(0, 10, -8), EXIT() }, 2, -EACCES,
		  "invalid read from stack off -8+0 size 8" },
		{ "division by an immediate zero", { MOV64_IMM(0, 1), I(0x37, 0, 0, 0, 0), EXIT() }, 3, -EINVAL,
		  "div by zero" },
		{ "unknown helper", { CALL(42), MOV64_IMM(0, 0), EXIT() }, 3, -EINVAL, "invalid func 42" },
		{ "helper the type does not offer", { CALL(9), MOV64_IMM(0, 0), EXIT() }, 3, -EINVAL,
		  "unknown func 9" },
		{ "lookup without a map", { MOV64_REG(2, 10), ADD64_IMM(2, -8), MOV64_IMM(1, 0), CALL(1), EXIT() }, 5,
		  -EACCES, "R1 type=imm expected=map_ptr" },
		{ "lookup result used unchecked",
		  { ST_W(10, -4, 0), MOV64_REG(2, 10), ADD64_IMM(2, -4), LD_MAP_FD(1, (int)mfd), CALL(1),
		    LDX_DW(0, 0, 0), EXIT() },
		  8, -EACCES, "R0 invalid mem access 'map_value_or_null'" },
		{ "packet data read by a socket filter", { LDX_W(0, 1, 76), EXIT() }, 2, -EACCES,
		  "invalid bpf_context access off=76 size=4" },
	};

	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = prog_load(PROG_SOCKET_FILTER, cases[i].insns, cases[i].n, 1);

		CHECK(r == cases[i].err, "%s: %ld, not %ld", cases[i].what, r, cases[i].err);
		CHECK(strstr(log_text, cases[i].log) != NULL, "%s: log lacks \"%s\": %s", cases[i].what,
		      cases[i].log, log_text);
		if (r >= 0)
			close((int)r);
	}
	/*
	 * Two lookups, the first of a missing key. The first path copies the
	 * second result into R7 and tests R0; the other keeps the first result
	 * in R7, which R0's test says nothing of, and must not be let go where
	 * the paths join as if it were the first.
	 */
	const struct insn twins[] = {
		LDX_W(9, 1, 0), ST_W(10, -4, 9), ST_W(10, -8, 0), MOV64_REG(2, 10), ADD64_IMM(2, -4),
		LD_MAP_FD(1, (int)mfd), CALL(1), MOV64_REG(7, 0), MOV64_REG(2, 10), ADD64_IMM(2, -8),
		LD_MAP_FD(1, (int)mfd), CALL(1), JEQ_IMM(9, 0, 1), MOV64_REG(7, 0), JEQ_IMM(0, 0, 1), LDX_DW(1, 7, 0),
		MOV64_IMM(0, 0), EXIT(),
	};
	long tr = prog_load(PROG_SOCKET_FILTER, twins, sizeof(twins) / sizeof(twins[0]), 1);
	CHECK(tr == -EACCES && strstr(log_text, "R7 invalid mem access 'map_value_or_null'") != NULL,
	      "a copy of another lookup's result tested by its twin: %ld: %s", tr, log_text);
	if (tr >= 0)
		close((int)tr);
	close((int)mfd);

	/*
	 * Classifier and action programs read the packet within the bounds
	 * they checked; without the check, or in a socket filter, the read is
	 * refused.
	 */
	const struct insn bounded[] = {
		LDX_W(2, 1, 76), LDX_W(3, 1, 80), MOV64_REG(4, 2), ADD64_IMM(4, 1), I(0x2d, 4, 3, 2, 0) /* r4 > r3 */,
		LDX_B(0, 2, 0), EXIT(), MOV64_IMM(0, 0), EXIT(),
	};
	const struct insn unbounded[] = { LDX_W(2, 1, 76), LDX_B(0, 2, 0), EXIT() };
	static const struct {
		const char *what;
		uint32_t type;
		int bounded;
		long err;
		const char *log;
	} packet_cases[] = {
		{ "classifier, bounds checked", PROG_SCHED_CLS, 1, 0, "" },
		{ "action, bounds checked", PROG_SCHED_ACT, 1, 0, "" },
		{ "classifier, no bounds check", PROG_SCHED_CLS, 0, -EACCES, "invalid access to packet" },
		{ "socket filter, bounds checked", PROG_SOCKET_FILTER, 1, -EACCES, "invalid bpf_context access off=76" },
	};
	for (unsigned int i = 0; i < sizeof(packet_cases) / sizeof(packet_cases[0]); i++) {
		const struct insn *p = packet_cases[i].bounded ? bounded : unbounded;
		unsigned int n = packet_cases[i].bounded ? sizeof(bounded) / sizeof(bounded[0]) : 3;
		long r = prog_load(packet_cases[i].type, p, n, 1);

		if (packet_cases[i].err == 0)
			CHECK(r >= 0, "%s: %ld: %s", packet_cases[i].what, r, log_text);
		else
			CHECK(r == packet_cases[i].err && strstr(log_text, packet_cases[i].log) != NULL,
			      "%s: %ld: %s", packet_cases[i].what, r, log_text);
		if (r >= 0)
			close((int)r);
	}

	/* A page of instructions, each with a constant: blinded, it outgrows what its load charged. */
	static struct insn big[500];
	big[0] = MOV64_IMM(0, 0);
	for (int i = 1; i < 499; i++)
		big[i] = ADD64_IMM(0, 1);
	big[499] = EXIT();
	long bfd = prog_load(PROG_SOCKET_FILTER, big, 500, 0);
	CHECK(bfd >= 0, "a 500-instruction program: %ld", bfd);
	if (bfd >= 0)
		close((int)bfd);
	printf("bpf_sock: verifier refusals\n");
}

static void attributes(void)
{
	unsigned char big[4200];
	union attr a;
	struct insn ok[] = { MOV64_IMM(0, 0), EXIT() };
	long fd;

	memset(big, 0, sizeof(big));
	errno = 0;
	CHECK(sys_bpf(MAP_CREATE, big, 4097) < 0 && errno == E2BIG, "size 4097: %d", errno);
	/* A block longer than known is fine while the unknown bytes are zero. */
	((union attr *)big)->map_type = MAP_ARRAY;
	((union attr *)big)->key_size = 4;
	((union attr *)big)->value_size = 4;
	((union attr *)big)->max_entries = 1;
	fd = sys_bpf(MAP_CREATE, big, 4096);
	CHECK(fd >= 0, "size 4096 with a zero tail: %d", errno);
	if (fd >= 0)
		close((int)fd);
	big[100] = 1;
	errno = 0;
	CHECK(sys_bpf(MAP_CREATE, big, 4096) < 0 && errno == E2BIG, "non-zero byte past the block: %d", errno);
	errno = 0;
	CHECK(sys_bpf(99, big, 48) < 0 && errno == EINVAL, "unknown command: %d", errno);
	errno = 0;
	CHECK(sys_bpf(MAP_CREATE, NULL, 0) < 0 && errno == EINVAL, "size 0 creates type 0: %d", errno);
	errno = 0;
	CHECK(sys_bpf(MAP_CREATE, (void *)0xffff800000000000UL, 48) < 0 && errno == EFAULT, "kernel address: %d",
	      errno);

	fd = map_create(MAP_ARRAY, 4, 8, 1, 0);
	memset(&a, 0, sizeof(a));
	a.map_fd = (uint32_t)fd;
	a.pad = 0xdeadbeef; /* never checked */
	a.flags = 1;        /* byte 24: beyond what a lookup reads */
	CHECK(bpf_call(MAP_LOOKUP, &a) == -EINVAL, "lookup with a non-zero byte 24");
	memset(&a, 0, sizeof(a));
	a.map_type = MAP_ARRAY;
	a.key_size = 4;
	a.value_size = 4;
	a.max_entries = 1;
	a.bytes[20] = 1;
	CHECK(bpf_call(MAP_CREATE, &a) == -EINVAL, "create with a non-zero byte 20");
	CHECK(map_op(MAP_LOOKUP, 999, &a, &a, 0) == -EBADF, "lookup on a closed descriptor");
	{
		int p[2];

		CHECK(pipe(p) == 0, "pipe");
		CHECK(map_op(MAP_LOOKUP, p[0], &a, &a, 0) == -EINVAL, "lookup on a descriptor that is not a map");
		close(p[0]);
		close(p[1]);
	}
	close((int)fd);

	CHECK(prog_load(PROG_SOCKET_FILTER, ok, 4096, 0) == -EINVAL, "4096 instructions");
	CHECK(prog_load(PROG_SOCKET_FILTER, ok, 0, 0) == -E2BIG, "no instructions");
	CHECK(prog_load(PROG_SOCKET_FILTER, (const struct insn *)8, 2, 0) == -EFAULT, "instructions at a bad address");
	CHECK(prog_load(PROG_KPROBE, ok, 2, 0) == -EINVAL, "probe program for another version");
	CHECK(prog_load(99, ok, 2, 0) == -EINVAL, "unknown program type");
	{
		/* A log too small to hold the text: -ENOSPC even for a good program. */
		memset(&a, 0, sizeof(a));
		a.prog_type = PROG_SOCKET_FILTER;
		a.insns = (uintptr_t)ok;
		a.insn_cnt = 2;
		a.license = (uintptr_t)"GPL";
		a.log_level = 1;
		a.log_size = 127;
		a.log_buf = (uintptr_t)log_text;
		CHECK(bpf_call(PROG_LOAD, &a) == -EINVAL, "log of 127 bytes");
		a.log_size = 0;
		a.log_level = 0;
		CHECK(bpf_call(PROG_LOAD, &a) == -EINVAL, "log buffer without a level");
	}
	printf("bpf_sock: malformed calls\n");
}

/* In a child that gave up root: the result of fn, or 100 + the check that failed. */
static int as_nobody(int (*fn)(void))
{
	pid_t pid = fork();
	int status;

	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(99);
		_exit(fn());
	}
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Prints "bpf_sock\n" through trace printing, a helper only a privileged loader's socket filter may call. */
static const struct insn printk_prog[] = {
	ST_W(10, -12, 0x5f667062), ST_W(10, -8, 0x6b636f73), ST_W(10, -4, 0x0a), /* "bpf_sock\n" */
	MOV64_REG(1, 10), ADD64_IMM(1, -12), MOV64_IMM(2, 12), CALL(6), MOV64_IMM(0, 0), EXIT(),
};

static int unpriv_allowed(void)
{
	struct insn ok[] = { MOV64_IMM(0, 0), EXIT() };
	struct insn leak[] = { MOV64_REG(0, 10), EXIT() };
	long fd = map_create(MAP_ARRAY, 4, 8, 5, 0);

	if (fd < 0)
		return 1;
	fd = prog_load(PROG_SOCKET_FILTER, ok, 2, 0);
	if (fd < 0)
		return 2;
	if (prog_load(PROG_SCHED_CLS, ok, 2, 0) != -EPERM)
		return 3;
	if (prog_load(PROG_SOCKET_FILTER, leak, 2, 1) != -EACCES || !strstr(log_text, "R0 leaks addr as return value"))
		return 4;
	if (prog_load(PROG_SOCKET_FILTER, printk_prog, sizeof(printk_prog) / sizeof(printk_prog[0]), 1) != -EINVAL ||
	    !strstr(log_text, "unknown func 6"))
		return 5;
	return 0;
}

static int unpriv_refused(void)
{
	union attr a;

	memset(&a, 0, sizeof(a));
	if (map_create(MAP_ARRAY, 4, 8, 1, 0) != -EPERM)
		return 1;
	if (bpf_call(OBJ_GET, &a) != -EPERM)
		return 2;
	if (bpf_call(99, &a) != -EPERM)
		return 3;
	return 0;
}

/* keep_switch: a second run in the same boot leaves unprivileged_bpf_disabled alone (it only goes one way). */
static void privilege(int keep_switch)
{
	struct insn leak[] = { MOV64_REG(0, 10), EXIT() };
	long fd;
	int f, r;

	fd = prog_load(PROG_SOCKET_FILTER, leak, 2, 0);
	CHECK(fd >= 0, "a privileged loader may return a pointer: %ld", fd);
	if (fd >= 0)
		close((int)fd);
	fd = prog_load(PROG_SOCKET_FILTER, printk_prog, sizeof(printk_prog) / sizeof(printk_prog[0]), 1);
	CHECK(fd >= 0, "a privileged loader's socket filter may print: %ld: %s", fd, log_text);
	if (fd >= 0)
		close((int)fd);
	r = as_nobody(unpriv_allowed);
	CHECK(r == 0, "unprivileged rules, check %d", r);
	if (keep_switch) {
		printf("bpf_sock: unprivileged use\n");
		return;
	}

	f = open("/proc/sys/kernel/unprivileged_bpf_disabled", O_RDWR);
	CHECK(f >= 0, "open unprivileged_bpf_disabled");
	CHECK(write(f, "0\n", 2) < 0 && errno == EINVAL, "writing 0 to the switch");
	CHECK(write(f, "1\n", 2) == 2, "writing 1 to the switch");
	close(f);
	r = as_nobody(unpriv_refused);
	CHECK(r == 0, "unprivileged caller with the switch set, check %d", r);
	fd = map_create(MAP_ARRAY, 4, 8, 1, 0);
	CHECK(fd >= 0, "root with the switch set: %ld", fd);
	if (fd >= 0)
		close((int)fd);
	printf("bpf_sock: unprivileged use\n");
}

int main(int argc, char **argv)
{
	struct stat st;
	int mounted = 0;

	setvbuf(stdout, NULL, _IONBF, 0);
	/*
	 * Closed maps and programs give their locked memory back from RCU
	 * callbacks and work items, later on a busy machine: the default
	 * 64 KiB would make the later checks depend on how fast that runs.
	 */
	struct rlimit memlock = { 8 << 20, 8 << 20 };
	CHECK(setrlimit(RLIMIT_MEMLOCK, &memlock) == 0, "raising RLIMIT_MEMLOCK: %d", errno);
	if (stat("/proc/self/stat", &st) != 0) {
		mkdir("/proc", 0555);
		mounted = mount("proc", "/proc", "proc", 0, 0) == 0;
	}
	maps();
	filter();
	tail_calls();
	verifier();
	attributes();
	pinning();
	privilege(argc > 1 && strcmp(argv[1], "keep-switch") == 0);
	if (mounted)
		umount("/proc");
	if (failures) {
		printf("bpf_sock: %d checks failed\n", failures);
		return 1;
	}
	printf("bpf_sock: passed\n");
	return 0;
}
