/*
 * /dev/agpgart from a 32-bit program on the test's simulated bridge: the
 * 32-bit records of info, allocate, bind (a sign-extended start), reserve
 * and its limits, unbind and deallocate, and mapping the aperture. Its
 * argument: the bridge's vendor | device << 16. Prints "agpgart_m32:
 * passed" unless a check failed.
 */
#define CHECK_PREFIX "agpgart_m32"
#include "libc_checks.h"
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define NODE "/agpgart_test32"

/* The C library's own, without the kernel header package it would pull in. */
int ioctl(int fd, unsigned long request, ...);
int *__errno_location(void);
#define errno (*__errno_location())
#define EFAULT 14
#define EINVAL 22

#define AGPIOC_INFO32 0x80044100u
#define AGPIOC_ACQUIRE 0x4101u
#define AGPIOC_RESERVE32 0x40044104u
#define AGPIOC_ALLOCATE32 0xc0044106u
#define AGPIOC_DEALLOCATE 0x40044107u
#define AGPIOC_BIND32 0x40044108u
#define AGPIOC_UNBIND32 0x40044109u

struct agp_info32 {
	uint16_t major, minor;
	uint32_t bridge_id, agp_mode;
	int32_t aper_base;
	uint32_t aper_size, pg_total, pg_system, pg_used;
};
struct agp_segment32 {
	int32_t pg_start;
	uint32_t pg_count;
	int32_t prot;
};
struct agp_region32 {
	int32_t pid;
	uint32_t seg_count;
	uint32_t seg_list;
};
struct agp_allocate32 {
	int32_t key;
	uint32_t pg_count, type, physical;
};
struct agp_bind32 {
	int32_t key;
	int32_t pg_start;
};
struct agp_unbind32 {
	int32_t key;
	uint32_t priority;
};

static long io(int fd, unsigned long cmd, void *arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

int main(int argc, char **argv)
{
	_Static_assert(sizeof(struct agp_info32) == 32, "info record");
	if (argc != 2)
		return 2;
	unsigned long bridge_id = strtoul(argv[1], NULL, 0);
	unlink(NODE);
	CHECK_EQ(mknod(NODE, S_IFCHR | 0600, makedev(10, 175)), 0);
	int fd = open(NODE, O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;
	CHECK_EQ(io(fd, AGPIOC_ACQUIRE, NULL), 0);
	struct agp_info32 info;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(io(fd, AGPIOC_INFO32, &info), 0);
	CHECK_EQ(info.minor, 103);
	CHECK_EQ(info.bridge_id, bridge_id);
	CHECK_EQ(info.aper_size, 1);
	CHECK(info.pg_total > 0 && info.pg_total == info.pg_system);

	struct agp_allocate32 a = {.key = -1, .pg_count = 3, .type = 0};
	CHECK_EQ(io(fd, AGPIOC_ALLOCATE32, &a), 0);
	CHECK(a.key >= 0);
	/* A user type is for in-kernel owners: refused here as on the native path. */
	struct agp_allocate32 user_type = {.key = -1, .pg_count = 1, .type = 0x10000};
	CHECK_EQ(io(fd, AGPIOC_ALLOCATE32, &user_type), -EINVAL);
	struct agp_bind32 bind = {a.key, -1};
	CHECK_EQ(io(fd, AGPIOC_BIND32, &bind), -EINVAL); /* -1, widened with its sign */
	bind.pg_start = 253;
	CHECK_EQ(io(fd, AGPIOC_BIND32, &bind), 0);
	struct agp_unbind32 unbind = {a.key, 0};
	CHECK_EQ(io(fd, AGPIOC_UNBIND32, &unbind), 0);
	CHECK_EQ(io(fd, AGPIOC_UNBIND32, &unbind), -EINVAL);

	struct agp_segment32 seg = {.pg_start = 0, .pg_count = 1, .prot = PROT_READ};
	struct {
		const char *name;
		uint32_t count;
		uint32_t list;
		long want;
	} regions[] = {
		{"impossible count", 357913941u, (uint32_t)(uintptr_t)&seg, -EFAULT},
		{"16384 segments", 16384, (uint32_t)(uintptr_t)&seg, -EINVAL},
		{"unreadable segment list", 1, 16, -EFAULT},
		{"one segment", 1, (uint32_t)(uintptr_t)&seg, 0},
		{"no segments: the client goes", 0, 0, 0},
	};
	for (unsigned i = 0; i < sizeof(regions) / sizeof(regions[0]); i++) {
		struct agp_region32 r = {.pid = 1, .seg_count = regions[i].count, .seg_list = regions[i].list};
		long got = io(fd, AGPIOC_RESERVE32, &r);
		if (got != regions[i].want)
			out("agpgart_m32: reserve, %s: %ld\n", regions[i].name, got);
		CHECK_EQ(got, regions[i].want);
	}

	void *p = mmap(NULL, 1 << 20, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, 1 << 20);
	CHECK_EQ(ioctl(fd, AGPIOC_DEALLOCATE, (unsigned long)a.key), 0);
	CHECK_EQ(io(fd, AGPIOC_DEALLOCATE, (void *)(uintptr_t)a.key), -EINVAL);
	close(fd);
	unlink(NODE);
	if (!failed)
		out("agpgart_m32: passed\n");
	return failed;
}
