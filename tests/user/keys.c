/*
 * The key system calls from user space: a table of operations on keys in
 * a session keyring of the program's own (add, read, describe, update,
 * search, link, unlink, revoke, expiry, invalidation and their errors),
 * joining a named session keyring, refusal of another user's key without
 * the permission bits, and the per-user key quota.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#define KEY_SPEC_THREAD_KEYRING -1
#define KEY_SPEC_SESSION_KEYRING -3
#define KEY_SPEC_GROUP_KEYRING -6

enum {
	KEYCTL_GET_KEYRING_ID = 0,
	KEYCTL_JOIN_SESSION_KEYRING = 1,
	KEYCTL_UPDATE = 2,
	KEYCTL_REVOKE = 3,
	KEYCTL_SETPERM = 5,
	KEYCTL_DESCRIBE = 6,
	KEYCTL_LINK = 8,
	KEYCTL_UNLINK = 9,
	KEYCTL_SEARCH = 10,
	KEYCTL_READ = 11,
	KEYCTL_INSTANTIATE = 12,
	KEYCTL_NEGATE = 13,
	KEYCTL_SET_REQKEY_KEYRING = 14,
	KEYCTL_SET_TIMEOUT = 15,
	KEYCTL_ASSUME_AUTHORITY = 16,
	KEYCTL_SESSION_TO_PARENT = 18,
	KEYCTL_REJECT = 19,
	KEYCTL_INSTANTIATE_IOV = 20,
	KEYCTL_INVALIDATE = 21,
	KEYCTL_UNKNOWN = 22,
};

#define USER 1000
#define QUOTA_USER 1001

static long sc_result(long r)
{
	return r < 0 ? -errno : r;
}

static long add_key(const char *type, const char *desc, const char *payload, long ring)
{
	return sc_result(syscall(SYS_add_key, type, desc, payload, payload ? strlen(payload) : 0, ring));
}

static long keyctl(long cmd, long a2, long a3, long a4, long a5)
{
	return sc_result(syscall(SYS_keyctl, cmd, a2, a3, a4, a5));
}

static long read_key(long id, char *buf, long len)
{
	return keyctl(KEYCTL_READ, id, (long)buf, len, 0);
}

static long search(long ring, const char *desc)
{
	return keyctl(KEYCTL_SEARCH, ring, (long)"user", (long)desc, 0);
}

/* Whether the keyring links the key: its read gives the serials of its links. */
static int links(long ring, long id)
{
	int32_t ids[64];
	long n = keyctl(KEYCTL_READ, ring, (long)ids, sizeof(ids), 0);
	CHECK(n >= 0 && n <= (long)sizeof(ids));
	for (long i = 0; i < n / 4; i++)
		if (ids[i] == id)
			return 1;
	return 0;
}

/*
 * The collector unlinks an invalidated key in the background: until then a
 * search reports it as revoked. Waits (at most 10 s) for the link to go.
 */
static void wait_unlinked(long ring, long id)
{
	for (int i = 0; i < 1000 && links(ring, id); i++)
		usleep(10000);
	CHECK(!links(ring, id));
}

static void expect_payload(long id, const char *want)
{
	char buf[64] = { 0 };
	CHECK_EQ(read_key(id, NULL, 0), strlen(want));
	CHECK_EQ(read_key(id, buf, sizeof(buf)), strlen(want));
	CHECK(memcmp(buf, want, strlen(want)) == 0);
}

/* The key operations, in one fresh anonymous session keyring. */
static void operations(void)
{
	long ses = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
	CHECK(ses > 0);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0), ses);

	long k = add_key("user", "k1", "hello", KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	expect_payload(k, "hello");

	char desc[128], want[128];
	int n = snprintf(want, sizeof(want), "user;%d;%d;3f010000;k1", (int)getuid(), (int)getgid());
	CHECK_EQ(keyctl(KEYCTL_DESCRIBE, k, (long)desc, sizeof(desc), 0), n + 1);
	CHECK(strcmp(desc, want) == 0);

	CHECK_EQ(keyctl(KEYCTL_UPDATE, k, (long)"world!", 6, 0), 0);
	expect_payload(k, "world!");
	/* Adding the same description again updates the key in place. */
	CHECK_EQ(add_key("user", "k1", "again", KEY_SPEC_SESSION_KEYRING), k);
	expect_payload(k, "again");
	CHECK_EQ(search(KEY_SPEC_SESSION_KEYRING, "k1"), k);

	/* Links: found through a nested keyring until the last link goes. */
	long ring = add_key("keyring", "ring", NULL, KEY_SPEC_SESSION_KEYRING);
	CHECK(ring > 0);
	CHECK_EQ(keyctl(KEYCTL_LINK, k, ring, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, KEY_SPEC_SESSION_KEYRING, 0, 0), 0);
	CHECK_EQ(search(KEY_SPEC_SESSION_KEYRING, "k1"), k);
	CHECK_EQ(search(ring, "k1"), k);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, ring, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_UNLINK, k, ring, 0, 0), -ENOENT);
	CHECK_EQ(search(KEY_SPEC_SESSION_KEYRING, "k1"), -ENOKEY);

	struct {
		long cmd, arg; /* what is done to a fresh key */
		unsigned wait;  /* seconds before looking again */
		int unlinked;   /* searched once the collector has unlinked it */
		long read_result, search_result;
	} ends[] = {
		{ KEYCTL_REVOKE, 0, 0, 0, -EKEYREVOKED, -EKEYREVOKED },
		{ KEYCTL_SET_TIMEOUT, 1, 2, 0, -EKEYEXPIRED, -EKEYEXPIRED },
		{ KEYCTL_SET_TIMEOUT, 0, 0, 0, 3, 0 }, /* no timeout */
		{ KEYCTL_INVALIDATE, 0, 0, 1, -ENOKEY, -ENOKEY },
	};
	for (unsigned i = 0; i < sizeof(ends) / sizeof(ends[0]); i++) {
		char d[16];
		snprintf(d, sizeof(d), "end%u", i);
		long e = add_key("user", d, "end", KEY_SPEC_SESSION_KEYRING);
		CHECK(e > 0);
		/* Owner read too: the result does not hang on whether the collector has unlinked it yet. */
		CHECK_EQ(keyctl(KEYCTL_SETPERM, e, 0x3f030000, 0, 0), 0);
		CHECK_EQ(keyctl(ends[i].cmd, e, ends[i].arg, 0, 0), 0);
		if (ends[i].wait)
			sleep(ends[i].wait);
		CHECK_EQ(read_key(e, NULL, 0), ends[i].read_result);
		if (ends[i].unlinked)
			wait_unlinked(ses, e);
		else
			CHECK(links(ses, e));
		CHECK_EQ(search(KEY_SPEC_SESSION_KEYRING, d), ends[i].search_result ? ends[i].search_result : e);
	}

	long k2 = add_key("user", "k2", "x", KEY_SPEC_SESSION_KEYRING);
	CHECK(k2 > 0);
	struct {
		const char *name;
		long result, want;
	} errors[] = {
		{ "unknown command", keyctl(KEYCTL_UNKNOWN, 0, 0, 0, 0), -EOPNOTSUPP },
		{ "empty description", add_key("user", "", "x", KEY_SPEC_SESSION_KEYRING), -EINVAL },
		{ "dot type", add_key(".dead", "d", "x", KEY_SPEC_SESSION_KEYRING), -EPERM },
		{ "dot keyring", add_key("keyring", ".d", NULL, KEY_SPEC_SESSION_KEYRING), -EPERM },
		{ "unknown type", add_key("nosuchtype", "d", "x", KEY_SPEC_SESSION_KEYRING), -ENODEV },
		{ "into a key", add_key("user", "d", "x", k2), -ENOTDIR },
		{ "group keyring", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_GROUP_KEYRING, 0, 0, 0), -EINVAL },
		{ "no thread keyring", keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0), -ENOKEY },
		{ "bad mask", keyctl(KEYCTL_SETPERM, k2, 0x80, 0, 0), -EINVAL },
		{ "update too large", keyctl(KEYCTL_UPDATE, k2, (long)desc, 4097, 0), -EINVAL },
		{ "update a keyring", keyctl(KEYCTL_UPDATE, ring, (long)"x", 1, 0), -EOPNOTSUPP },
		/* Constructing a key needs the authority assumed for it, which nobody here holds. */
		{ "instantiate without authority", keyctl(KEYCTL_INSTANTIATE, k2, (long)"x", 1, 0), -EPERM },
		{ "instantiate from a vector without authority", keyctl(KEYCTL_INSTANTIATE_IOV, k2, 0, 0, 0), -EPERM },
		{ "negate without authority", keyctl(KEYCTL_NEGATE, k2, 30, 0, 0), -EPERM },
		{ "reject with a restart error", keyctl(KEYCTL_REJECT, k2, 30, 512, 0), -EINVAL },
		{ "reject with error 0", keyctl(KEYCTL_REJECT, k2, 30, 0, 0), -EINVAL },
		{ "reject with error 4095", keyctl(KEYCTL_REJECT, k2, 30, 4095, 0), -EINVAL },
		{ "assume authority over a key nobody constructs", keyctl(KEYCTL_ASSUME_AUTHORITY, k2, 0, 0, 0), -ENOKEY },
		{ "assume authority with a negative id", keyctl(KEYCTL_ASSUME_AUTHORITY, -3, 0, 0, 0), -EINVAL },
		{ "drop an authority never assumed", keyctl(KEYCTL_ASSUME_AUTHORITY, 0, 0, 0, 0), 0 },
		{ "request-key default: the group keyring", keyctl(KEYCTL_SET_REQKEY_KEYRING, 6, 0, 0, 0), -EINVAL },
		{ "request-key default: asked for", keyctl(KEYCTL_SET_REQKEY_KEYRING, -1, 0, 0, 0), 0 },
		{ "requesting a keyring", sc_result(syscall(SYS_request_key, "keyring", "nosuchring", "x", 0)), -EPERM },
	};
	for (unsigned i = 0; i < sizeof(errors) / sizeof(errors[0]); i++) {
		if (errors[i].result != errors[i].want)
			put(errors[i].name);
		CHECK_EQ(errors[i].result, errors[i].want);
	}
	long tid = keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 1, 0, 0);
	CHECK(tid > 0 && tid != ses);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_THREAD_KEYRING, 0, 0, 0), tid);

	CHECK_EQ(sc_result(syscall(SYS_request_key, "user", "end2", NULL, 0)), search(KEY_SPEC_SESSION_KEYRING, "end2"));
	CHECK_EQ(sc_result(syscall(SYS_request_key, "user", "absent", NULL, 0)), -ENOKEY);
	put("keys: operations\n");
}

static void named_session(void)
{
	long s = keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"varno-named", 0, 0, 0);
	CHECK(s > 0);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0), s);
	/* A name finds only a keyring its owner may search without possessing it. */
	CHECK_EQ(keyctl(KEYCTL_SETPERM, s, 0x3f1b0000, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"varno-named", 0, 0, 0), 0);
	CHECK_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)".dot", 0, 0, 0), -EPERM);
	/* Leaving for another keyring and joining by the name again finds the same one. */
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
	CHECK_EQ(keyctl(KEYCTL_JOIN_SESSION_KEYRING, (long)"varno-named", 0, 0, 0), s);
	put("keys: session keyring joined by name\n");
}

/* A child's session keyring becomes its parent's once the parent returns to user space. */
static void session_to_parent(void)
{
	int fds[2];
	CHECK_EQ(pipe(fds), 0);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		long s = keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0);
		CHECK(s > 0);
		CHECK_EQ(keyctl(KEYCTL_SESSION_TO_PARENT, 0, 0, 0, 0), 0);
		CHECK_EQ(write(fds[1], &s, sizeof(s)), sizeof(s));
		_exit(0);
	}
	long s = 0;
	CHECK_EQ(read(fds[0], &s, sizeof(s)), sizeof(s));
	CHECK_EQ(wait_status(pid), 0);
	close(fds[0]);
	close(fds[1]);
	CHECK_EQ(keyctl(KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0, 0, 0), s);
	put("keys: session keyring handed to the parent\n");
}

static void run_child(void (*fn)(long), long arg)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fn(arg);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
}

static void become(uid_t uid)
{
	CHECK_EQ(setresgid(uid, uid, uid), 0);
	CHECK_EQ(setresuid(uid, uid, uid), 0);
	/* A session keyring of its own: nothing of the parent's is possessed. */
	CHECK(keyctl(KEYCTL_JOIN_SESSION_KEYRING, 0, 0, 0, 0) > 0);
}

static void other_user_refused(long k)
{
	become(USER);
	char buf[16];
	CHECK_EQ(read_key(k, buf, sizeof(buf)), -EACCES);
	CHECK_EQ(keyctl(KEYCTL_DESCRIBE, k, (long)buf, sizeof(buf), 0), -EACCES);
	CHECK_EQ(keyctl(KEYCTL_UPDATE, k, (long)"x", 1, 0), -EACCES);
	CHECK_EQ(keyctl(KEYCTL_SETPERM, k, 0x3f3f3f3f, 0, 0), -EACCES);
	CHECK_EQ(keyctl(KEYCTL_REVOKE, k, 0, 0, 0), -EACCES);
}

static void other_user_allowed(long k)
{
	become(USER);
	expect_payload(k, "secret");
	CHECK_EQ(keyctl(KEYCTL_UPDATE, k, (long)"x", 1, 0), -EACCES);
}

static void permissions(void)
{
	long k = add_key("user", "private", "secret", KEY_SPEC_SESSION_KEYRING);
	CHECK(k > 0);
	run_child(other_user_refused, k);
	/* The other byte grants read. */
	CHECK_EQ(keyctl(KEYCTL_SETPERM, k, 0x3f010002, 0, 0), 0);
	run_child(other_user_allowed, k);
	put("keys: another user's key\n");
}

static int write_file(const char *path, const char *s)
{
	int fd = open(path, O_WRONLY);
	if (fd < 0)
		return -errno;
	long n = write(fd, s, strlen(s));
	close(fd);
	return n == (long)strlen(s) ? 0 : -1;
}

/* qnkeys and its limit from the user's /proc/key-users line; -1 without one. */
static int key_user_counts(uid_t uid, int *qnkeys, int *maxkeys)
{
	char buf[4096];
	int fd = open("/proc/key-users", O_RDONLY);
	CHECK(fd >= 0);
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	CHECK(n > 0);
	buf[n] = 0;
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : NULL) {
		unsigned u;
		int usage, nkeys, nikeys;
		if (sscanf(line, " %u: %d %d/%d %d/%d", &u, &usage, &nkeys, &nikeys, qnkeys, maxkeys) == 6 && u == uid)
			return 0;
	}
	return -1;
}

static void fill_quota(long unused)
{
	(void)unused;
	become(QUOTA_USER);
	int qnkeys, maxkeys;
	CHECK_EQ(key_user_counts(QUOTA_USER, &qnkeys, &maxkeys), 0);
	CHECK_EQ(maxkeys, 6);
	int room = maxkeys - 1 - qnkeys, added = 0;
	long r;
	for (;;) {
		char d[16];
		snprintf(d, sizeof(d), "q%d", added);
		r = add_key("user", d, "q", KEY_SPEC_SESSION_KEYRING);
		if (r < 0)
			break;
		CHECK(++added <= maxkeys);
	}
	CHECK_EQ(r, -EDQUOT);
	CHECK_EQ(added, room);
	CHECK_EQ(key_user_counts(QUOTA_USER, &qnkeys, &maxkeys), 0);
	CHECK_EQ(qnkeys, maxkeys - 1);
}

static void quota(void)
{
	/* /proc mounted by this program when nobody did, and left as it was. */
	struct stat st;
	int mounted = 0;
	if (stat("/proc/self", &st) != 0) {
		mkdir("/proc", 0555);
		CHECK_EQ(mount("proc", "/proc", "proc", 0, NULL), 0);
		mounted = 1;
	}
	CHECK_EQ(write_file("/proc/sys/kernel/keys/maxkeys", "6"), 0);
	run_child(fill_quota, 0);
	CHECK_EQ(write_file("/proc/sys/kernel/keys/maxkeys", "200"), 0);
	if (mounted)
		CHECK_EQ(umount2("/proc", MNT_DETACH), 0);
	put("keys: quota\n");
}

int main(void)
{
	operations();
	named_session();
	session_to_parent();
	permissions();
	quota();
	put("keys: passed\n");
	return 0;
}
