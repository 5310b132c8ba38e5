/*
 * Hibernation run by a program through /dev/snapshot (snapshot_cycle): it
 * freezes the system, has the image made, reads the whole stream and
 * checks its header, closes the device (everything thawed), then opens it
 * for writing, freezes again, writes the stream back and asks for the
 * atomic restore: the program goes on in the image, returning from the
 * create-image command with 0, and finds its memory as it was at the copy.
 * Prints "snapshot_cycle: passed".
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define SNAP_FREEZE 0x00003301u
#define SNAP_ATOMIC_RESTORE 0x00003304u
#define SNAP_CREATE_IMAGE 0x40043311u
#define SNAP_GET_IMAGE_SIZE 0x8008330eu

#define SNAPSHOT "/dev/snapshot"

/* Changed after the copy: the restored program must see the value of the copy. */
static volatile int stage;

int main(void)
{
	struct stat st;
	if (stat("/dev", &st) != 0)
		mkdir("/dev", 0755);
	if (stat(SNAPSHOT, &st) != 0)
		CHECK_EQ(mknod(SNAPSHOT, S_IFCHR | 0600, makedev(10, 231)), 0);

	int fd = open(SNAPSHOT, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(ioctl(fd, SNAP_FREEZE, 0), 0);
	stage = 1;
	int in = -1;
	CHECK_EQ(ioctl(fd, SNAP_CREATE_IMAGE, &in), 0);
	if (in == 0) {
		/* Back in the image. */
		CHECK_EQ(stage, 1);
		put("snapshot_cycle: restored\n");
		close(fd);
		put("snapshot_cycle: passed\n");
		return 0;
	}
	CHECK_EQ(in, 1);
	stage = 2;

	uint64_t size = 0;
	CHECK_EQ(ioctl(fd, SNAP_GET_IMAGE_SIZE, &size), 0);
	CHECK(size > 4096 && size % 4096 == 0);
	char *buf = mmap(0, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(buf != MAP_FAILED);
	uint64_t off = 0;
	for (;;) {
		ssize_t n = read(fd, buf + off, 4096);
		CHECK(n >= 0);
		if (!n)
			break;
		CHECK_EQ(n, 4096);
		off += (uint64_t)n;
		CHECK(off <= size);
	}
	CHECK_EQ(off, size);
	/* The header: the architecture record's magic, and the page count the size came from. */
	CHECK_EQ(*(uint64_t *)(buf + 24), 0x123456789ABCDEF0ull);
	CHECK_EQ(*(uint64_t *)(buf + 424) * 4096, size);
	CHECK_EQ(*(uint64_t *)(buf + 432), size);
	put("snapshot_cycle: image read\n");
	close(fd);

	fd = open(SNAPSHOT, O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(ioctl(fd, SNAP_FREEZE, 0), 0);
	for (off = 0; off < size;) {
		ssize_t n = write(fd, buf + off, 4096);
		CHECK_EQ(n, 4096);
		off += (uint64_t)n;
	}
	CHECK_EQ(write(fd, buf, 4096), 0);
	put("snapshot_cycle: image written\n");
	ioctl(fd, SNAP_ATOMIC_RESTORE, 0);
	put("snapshot_cycle: the restore returned\n");
	return 1;
}
