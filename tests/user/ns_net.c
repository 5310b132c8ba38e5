/*
 * Network namespaces from user space: a process unshares a new one (its
 * namespace file and /proc/self/net change, its own somaxconn shows, or is
 * hidden when a user namespace of its own owns it), returns with setns through the
 * saved namespace file, and is refused what it may not do: an unprivileged
 * unshare, setns of the wrong kind, setns into a namespace whose owner it has
 * no rights over, and a namespace over the per-user limit.
 */
#include "uprog.h"
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

static void ns_link(char *buf, size_t size)
{
	ssize_t n = readlink("/proc/self/ns/net", buf, size - 1);
	CHECK(n > 0);
	buf[n] = 0;
	CHECK(!strncmp(buf, "net:[", 5));
}

static void write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
}

static int read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	ssize_t n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return -1;
	buf[n] = 0;
	return 0;
}

#define SOMAXCONN_PATH "/proc/sys/net/core/somaxconn"
#define NF_LOG_IPV4_PATH "/proc/sys/net/netfilter/nf_log/2"

static void run_child(void (*fn)(int), int saved)
{
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fn(saved);
		_exit(0);
	}
	CHECK_EQ(wait_status(pid), 0);
}

/* Root: a new namespace with its own /proc/net, and back again. */
static void unshare_and_return(int saved)
{
	char outer[64], inner[64], again[64];
	struct stat st;

	ns_link(outer, sizeof(outer));
	CHECK_EQ(unshare(CLONE_NEWNET), 0);
	ns_link(inner, sizeof(inner));
	CHECK(strcmp(outer, inner) != 0);
	CHECK_EQ(stat("/proc/self/net/stat", &st), 0);
	CHECK(S_ISDIR(st.st_mode));
	/* Its own listen-backlog ceiling, at the boot value. */
	char value[16];
	CHECK_EQ(read_file(SOMAXCONN_PATH, value, sizeof(value)), 0);
	CHECK(!strcmp(value, "128\n"));
	/* The namespace file names the same namespace as the link. */
	int fd = open("/proc/self/ns/net", O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(fstat(fd, &st), 0);
	char want[64];
	char *p = stpcpy(want, "net:[");
	p = fmt_num(p, (unsigned long)st.st_ino, 0);
	strcpy(p, "]");
	CHECK(!strcmp(inner, want));
	close(fd);

	errno = 0;
	CHECK_EQ(setns(saved, CLONE_NEWUTS), -1);
	CHECK_EQ(errno, EINVAL);
	CHECK_EQ(setns(saved, CLONE_NEWNET), 0);
	ns_link(again, sizeof(again));
	CHECK(!strcmp(again, outer));
	put("ns_net: unshared a namespace and came back\n");
}

static void owner_root_administers(const char *inner);

/* uid 1000: no new namespace of its own; in a user namespace it owns one but not the initial. */
static void unprivileged(int saved)
{
	char inner[64], outer[64];

	ns_link(outer, sizeof(outer));
	CHECK_EQ(setresgid(1000, 1000, 1000), 0);
	CHECK_EQ(setresuid(1000, 1000, 1000), 0);
	errno = 0;
	CHECK_EQ(unshare(CLONE_NEWNET), -1);
	CHECK_EQ(errno, EPERM);
	/* Without the administration capability a 0644 row of the namespace stays read-only. */
	errno = 0;
	CHECK_EQ(access(NF_LOG_IPV4_PATH, W_OK), -1);
	CHECK_EQ(errno, EACCES);
	CHECK_EQ(unshare(CLONE_NEWUSER | CLONE_NEWNET), 0);
	ns_link(inner, sizeof(inner));
	CHECK(strcmp(outer, inner) != 0);
	/* A namespace another user namespace owns keeps its ceiling but does not show it. */
	errno = 0;
	CHECK_EQ(access(SOMAXCONN_PATH, F_OK), -1);
	CHECK_EQ(errno, ENOENT);
	errno = 0;
	CHECK_EQ(setns(saved, CLONE_NEWNET), -1);
	CHECK_EQ(errno, EPERM);
	put("ns_net: unprivileged refusals\n");
	owner_root_administers(inner);
}

/*
 * In a namespace its own user namespace owns, the rows of the network
 * tree belong to that namespace's root, and the capability held there
 * lets group and others do what the owner may: the 0644 logger row of
 * IPv4 opens for writing and its handler answers.
 */
static void owner_root_administers(const char *inner)
{
	char value[80];
	struct stat st;

	/* The identity change made the task undumpable: its map files would be root's. */
	CHECK_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
	write_file("/proc/self/setgroups", "deny");
	write_file("/proc/self/uid_map", "0 1000 1");
	write_file("/proc/self/gid_map", "0 1000 1");
	CHECK_EQ(stat(NF_LOG_IPV4_PATH, &st), 0);
	CHECK_EQ(st.st_uid, 0u);
	CHECK_EQ(st.st_gid, 0u);
	CHECK_EQ(st.st_mode & 07777, 0644u);
	CHECK_EQ(access(NF_LOG_IPV4_PATH, W_OK), 0);
	write_file(NF_LOG_IPV4_PATH, "NONE");
	CHECK_EQ(read_file(NF_LOG_IPV4_PATH, value, sizeof(value)), 0);
	CHECK(!strcmp(value, "NONE\n"));
	/* The write reached the row's handler: a name no logger has is refused there. */
	int fd = open(NF_LOG_IPV4_PATH, O_WRONLY);
	CHECK(fd >= 0);
	errno = 0;
	CHECK_EQ(write(fd, "nolog", 5), -1);
	CHECK_EQ(errno, ENOENT);
	close(fd);
	char now[64];
	ns_link(now, sizeof(now));
	CHECK(!strcmp(now, inner));
	put("ns_net: the owner's root administers its rows\n");
}

/* With the limit at 0 no namespace can be made. */
static void over_the_limit(int saved)
{
	(void)saved;
	write_file("/proc/sys/user/max_net_namespaces", "0");
	errno = 0;
	CHECK_EQ(unshare(CLONE_NEWNET), -1);
	CHECK_EQ(errno, ENOSPC);
	put("ns_net: limit refuses\n");
}

int main(void)
{
	char userns_clone[16], limit[32];

	mkdir("/proc", 0555);
	CHECK(mount("proc", "/proc", "proc", 0, 0) == 0 || errno == EBUSY);
	int saved = open("/proc/self/ns/net", O_RDONLY);

	CHECK(saved >= 0);
	CHECK_EQ(read_file("/proc/sys/kernel/unprivileged_userns_clone", userns_clone, sizeof(userns_clone)), 0);
	CHECK_EQ(read_file("/proc/sys/user/max_net_namespaces", limit, sizeof(limit)), 0);

	run_child(unshare_and_return, saved);
	write_file("/proc/sys/kernel/unprivileged_userns_clone", "1");
	run_child(unprivileged, saved);
	write_file("/proc/sys/kernel/unprivileged_userns_clone", userns_clone);
	run_child(over_the_limit, saved);
	write_file("/proc/sys/user/max_net_namespaces", limit);
	put("ns_net: passed\n");
	return 0;
}
