/*
 * /dev/agpgart on the test's simulated bridge: the refusals before a
 * controller exists, the controller's commands (info, setup, allocate,
 * bind, unbind, deallocate, a table of bad requests), mapping the
 * aperture, clients mapping only what was reserved for them, release and
 * re-acquire keeping the blocks, a second file of the controller's
 * process releasing for it, and a process without the raw-I/O
 * capability refused. Its argument: the bridge's vendor | device << 16.
 * Prints "agpgart: passed". With a second argument "large" (a bridge of a
 * 2 GiB aperture) only a client's 2 GiB segment is mapped.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define NODE "/agpgart_test"

#define AGPIOC_INFO 0x80084100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RELEASE 0x4102u
#define AGPIOC_SETUP 0x40084103u
#define AGPIOC_RESERVE 0x40084104u
#define AGPIOC_PROTECT 0x40084105u
#define AGPIOC_ALLOCATE 0xc0084106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND 0x40084108u
#define AGPIOC_UNBIND 0x40084109u

struct agp_info {
	uint16_t major, minor;
	uint32_t bridge_id;
	uint32_t agp_mode;
	unsigned long aper_base;
	size_t aper_size;
	size_t pg_total, pg_system, pg_used;
};
struct agp_setup {
	uint32_t agp_mode;
};
struct agp_segment {
	long pg_start;
	size_t pg_count;
	int prot;
};
struct agp_region {
	int pid;
	size_t seg_count;
	struct agp_segment *seg_list;
};
struct agp_allocate {
	int key;
	size_t pg_count;
	uint32_t type;
	uint32_t physical;
};
struct agp_bind {
	int key;
	long pg_start;
};
struct agp_unbind {
	int key;
	uint32_t priority;
};

static long io(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static long io_val(int fd, unsigned long cmd, unsigned long arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static int open_dev(void)
{
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	return fd;
}

static long try_map(int fd, size_t len, long off, int prot)
{
	void *p = mmap(NULL, len, prot, MAP_SHARED, fd, off);
	if (p == MAP_FAILED)
		return -errno;
	munmap(p, len);
	return 0;
}

/* A child that opens the device and tries mappings: exits with a bit per result that was not as wanted. */
static int client_child(int ready_fd, size_t ok_len, long ok_off, size_t bad_len, long want_ok)
{
	char c;
	CHECK(read(ready_fd, &c, 1) == 1);
	int fd = open_dev();
	int fails = 0;
	if (try_map(fd, ok_len, ok_off, PROT_READ | PROT_WRITE) != want_ok)
		fails |= 1;
	if (want_ok == 0 && try_map(fd, bad_len, ok_off, PROT_READ | PROT_WRITE) != -EINVAL)
		fails |= 2;
	if (want_ok == 0 && try_map(fd, ok_len, ok_off, PROT_READ) != -EINVAL)
		fails |= 4;
	close(fd);
	return fails;
}

static void refusals_before_acquire(void)
{
	int fd = open_dev();
	struct agp_info info;
	/* Nobody controls the bridge yet: every command but acquire is refused. */
	CHECK_EQ(io(fd, AGPIOC_INFO, &info), -EINVAL);
	CHECK_EQ(io_val(fd, AGPIOC_DEALLOCATE, 0), -EINVAL);
	CHECK_EQ(try_map(fd, 4096, 0, PROT_READ), -EPERM);
	CHECK_EQ(lseek(fd, 0, SEEK_SET), -1);
	close(fd);
	put("agpgart: refusals before acquire\n");
}

/* With the argument "large", on a bridge of a 2 GiB aperture: a client maps a 2 GiB segment. */
static void large_segment(void)
{
	const size_t len = 2048ul << 20;
	int fd = open_dev();
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	int go[2];
	CHECK(pipe(go) == 0);
	pid_t client = fork();
	CHECK(client >= 0);
	if (client == 0)
		_exit(client_child(go[0], len, 0, len - 4096, 0));
	struct agp_segment seg = {.pg_start = 0, .pg_count = len / 4096, .prot = PROT_READ | PROT_WRITE};
	struct agp_region region = {.pid = client, .seg_count = 1, .seg_list = &seg};
	CHECK_EQ(io(fd, AGPIOC_RESERVE, &region), 0);
	CHECK(write(go[1], "x", 1) == 1);
	int status;
	CHECK(waitpid(client, &status, 0) == client);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("client failures ", WIFEXITED(status) ? WEXITSTATUS(status) : -1, "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	close(fd);
	put("agpgart: large segment\n");
}

int main(int argc, char **argv)
{
	CHECK(argc == 2 || argc == 3);
	unsigned long bridge_id = strtoul(argv[1], NULL, 0);
	unlink(NODE);
	CHECK_EQ(mknod(NODE, S_IFCHR | 0600, makedev(10, 175)), 0);
	if (argc == 3 && strcmp(argv[2], "large") == 0) {
		large_segment();
		unlink(NODE);
		return 0;
	}
	refusals_before_acquire();

	int fd = open_dev();
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), -EBUSY);
	struct agp_info info;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(io(fd, AGPIOC_INFO, &info), 0);
	CHECK_EQ(info.major, 0);
	CHECK_EQ(info.minor, 103);
	CHECK_EQ(info.bridge_id, bridge_id);
	CHECK_EQ(info.aper_size, 1);
	CHECK(info.pg_total > 0 && info.pg_total == info.pg_system);
	size_t used0 = info.pg_used;
	struct agp_setup setup = {0x1f000201};
	CHECK_EQ(io(fd, AGPIOC_SETUP, &setup), 0);

	struct agp_allocate a = {.key = -1, .pg_count = 4, .type = 0};
	CHECK_EQ(io(fd, AGPIOC_ALLOCATE, &a), 0);
	CHECK(a.key >= 0);
	CHECK_EQ(io(fd, AGPIOC_INFO, &info), 0);
	CHECK_EQ(info.pg_used, used0 + 4);
	struct agp_bind bind = {a.key, 0};
	CHECK_EQ(io(fd, AGPIOC_BIND, &bind), 0);

	/* Requests the controller gets refused. */
	struct agp_allocate user_type = {.pg_count = 1, .type = 0x10000};
	struct agp_bind twice = {a.key, 16}, unknown = {a.key + 1000, 0};
	struct agp_unbind no_key = {a.key + 1000, 0};
	struct agp_segment many[1];
	struct agp_region too_many = {.pid = 1, .seg_count = 16384, .seg_list = many};
	struct agp_region huge = {.pid = 1, .seg_count = 178956970, .seg_list = many};
	struct {
		const char *name;
		unsigned long cmd;
		void *arg;
		long want;
	} bad[] = {
		{"allocate of a user type", AGPIOC_ALLOCATE, &user_type, -EINVAL},
		{"bind of a bound block", AGPIOC_BIND, &twice, -EINVAL},
		{"bind of an unknown key", AGPIOC_BIND, &unknown, -EINVAL},
		{"unbind of an unknown key", AGPIOC_UNBIND, &no_key, -EINVAL},
		{"protect", AGPIOC_PROTECT, &bind, -EINVAL},
		{"reserve of 16384 segments", AGPIOC_RESERVE, &too_many, -EINVAL},
		{"reserve of an impossible count", AGPIOC_RESERVE, &huge, -EFAULT},
		{"record at a bad address", AGPIOC_BIND, (void *)8, -EFAULT},
		{"unknown command", 0x4199, NULL, -ENOTTY},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		long r = io(fd, bad[i].cmd, bad[i].arg);
		if (r != bad[i].want)
			say(bad[i].name, r, ": unexpected result");
		CHECK_EQ(r, bad[i].want);
	}
	CHECK_EQ(io_val(fd, AGPIOC_DEALLOCATE, (unsigned long)(a.key + 1000)), -EINVAL);

	/* The controller maps the whole aperture, and only that. */
	CHECK_EQ(try_map(fd, 1 << 20, 0, PROT_READ | PROT_WRITE), 0);
	CHECK_EQ(try_map(fd, (1 << 20) - 4096, 0, PROT_READ | PROT_WRITE), -EINVAL);
	put("agpgart: controller\n");

	/* A client may map exactly the segment reserved for it; one never reserved nothing. */
	int go[2], go2[2];
	CHECK(pipe(go) == 0 && pipe(go2) == 0);
	pid_t client = fork();
	CHECK(client >= 0);
	if (client == 0)
		_exit(client_child(go[0], 2 * 4096, 4096, 4096, 0));
	pid_t stranger = fork();
	CHECK(stranger >= 0);
	if (stranger == 0)
		_exit(client_child(go2[0], 2 * 4096, 4096, 4096, -EPERM));
	struct agp_segment seg = {.pg_start = 1, .pg_count = 2, .prot = PROT_READ | PROT_WRITE};
	struct agp_region region = {.pid = client, .seg_count = 1, .seg_list = &seg};
	CHECK_EQ(io(fd, AGPIOC_RESERVE, &region), 0);
	CHECK(write(go[1], "x", 1) == 1 && write(go2[1], "x", 1) == 1);
	int status;
	CHECK(waitpid(client, &status, 0) == client);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("client failures ", WIFEXITED(status) ? WEXITSTATUS(status) : -1, "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(waitpid(stranger, &status, 0) == stranger);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* No segments: the client goes. */
	region.seg_count = 0;
	CHECK_EQ(io(fd, AGPIOC_RESERVE, &region), 0);
	put("agpgart: clients\n");

	/* Release: every command but acquire refused, the blocks kept for the re-acquire. */
	CHECK_EQ(io(fd, AGPIOC_RELEASE, NULL), 0);
	CHECK_EQ(io(fd, AGPIOC_INFO, &info), -EINVAL);
	CHECK_EQ(try_map(fd, 1 << 20, 0, PROT_READ), -EPERM);
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	struct agp_unbind unbind = {a.key, 0};
	CHECK_EQ(io(fd, AGPIOC_UNBIND, &unbind), 0);
	CHECK_EQ(io(fd, AGPIOC_UNBIND, &unbind), -EINVAL);
	CHECK_EQ(io(fd, AGPIOC_BIND, &bind), 0);
	struct agp_allocate b2 = {.key = -1, .pg_count = 2, .type = 0};
	CHECK_EQ(io(fd, AGPIOC_ALLOCATE, &b2), 0);
	CHECK(b2.key != a.key);
	CHECK_EQ(io_val(fd, AGPIOC_DEALLOCATE, (unsigned long)b2.key), 0);
	CHECK_EQ(io_val(fd, AGPIOC_DEALLOCATE, (unsigned long)b2.key), -EINVAL);
	put("agpgart: release and re-acquire\n");

	/*
	 * A second file of the controller's process: once it has acquired,
	 * it passes the controller checks, and a release through it leaves
	 * the acquiring file without the right to map the aperture.
	 */
	int fd2 = open_dev();
	CHECK_EQ(io(fd, AGPIOC_RELEASE, NULL), 0);
	CHECK_EQ(io(fd2, AGPIOC_ACQUIRE, NULL), 0);
	CHECK_EQ(io(fd2, AGPIOC_RELEASE, NULL), 0);
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	CHECK_EQ(io(fd2, AGPIOC_RELEASE, NULL), 0);
	CHECK_EQ(io(fd, AGPIOC_INFO, &info), -EINVAL);
	CHECK_EQ(try_map(fd, 1 << 20, 0, PROT_READ | PROT_WRITE), -EPERM);
	CHECK_EQ(try_map(fd2, 1 << 20, 0, PROT_READ | PROT_WRITE), -EPERM);
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	CHECK_EQ(try_map(fd, 1 << 20, 0, PROT_READ | PROT_WRITE), 0);
	put("agpgart: second controller file\n");

	/* Without the raw-I/O capability a process cannot become the controller. */
	pid_t weak = fork();
	CHECK(weak >= 0);
	if (weak == 0) {
		struct {
			uint32_t version;
			int pid;
		} hdr = {0x20080522, 0};
		struct {
			uint32_t effective, permitted, inheritable;
		} data[2];
		if (syscall(SYS_capget, &hdr, data) != 0)
			_exit(10);
		data[0].effective &= ~(1u << 17);
		if (syscall(SYS_capset, &hdr, data) != 0)
			_exit(11);
		int wfd = open(NODE, O_RDWR);
		if (wfd < 0)
			_exit(12);
		/* The bridge is held, but the right is checked first. */
		_exit(io(wfd, AGPIOC_ACQUIRE, NULL) == -EPERM ? 0 : 13);
	}
	CHECK(waitpid(weak, &status, 0) == weak);
	if (!WIFEXITED(status) || WEXITSTATUS(status))
		say("unprivileged child status ", WIFEXITED(status) ? WEXITSTATUS(status) : -1, "");
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	put("agpgart: unprivileged\n");

	/* Closing the controller's file frees its blocks (the kernel side checks). */
	close(fd2);
	close(fd);
	unlink(NODE);
	put("agpgart: passed\n");
	return 0;
}
