/*
 * Block-device ioctls from a 32-bit i386 program (gcc -m32 -static): each
 * answer must have the 32-bit width, so every result buffer is followed by
 * a canary that must survive, and the commands whose number carries a
 * size_t (block size, byte size) are used under their 32-bit numbers.
 * Usage: blkdev_compat_m32 <disk of 64 MiB, logical blocks of 512 bytes>.
 * Prints "blkdev_compat_m32: ok" when every check passed.
 */
#define CHECK_PREFIX "blkdev_compat_m32"
#include "libc_checks.h"
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

/* The C library's errno without its header, which brings the kernel's. */
extern int *__errno_location(void);
extern int ioctl(int fd, unsigned long request, ...);
#define errno (*__errno_location())
enum { EINVAL = 22, ENOTTY = 25, EOPNOTSUPP = 95 };

enum {
	HDIO_GETGEO = 0x0301,
	BLKROGET = 0x125e,
	BLKGETSIZE = 0x1260,
	BLKRASET = 0x1262,
	BLKRAGET = 0x1263,
	BLKSECTGET = 0x1267,
	BLKSSZGET = 0x1268,
	BLKDISCARD = 0x1277,
	BLKIOMIN = 0x1278,
	BLKALIGNOFF = 0x127a,
	BLKPBSZGET = 0x127b,
	BLKROTATIONAL = 0x127e,
	BLKZEROOUT = 0x127f,
};
#define CDROM_SEND_PACKET 0x5393u
#define BLKBSZGET_32 0x80041270u
#define BLKBSZSET_32 0x40041271u
#define BLKGETSIZE64_32 0x80041272u
#define BLKGETSIZE64_64 0x80081272u

#define CANARY 0xa5a5a5a5u

/* The optical-drive packet record as this program lays it out: 44 bytes, 32-bit addresses. */
struct packet32 {
	unsigned char cmd[12];
	unsigned char *buffer;
	unsigned int buflen;
	int stat;
	unsigned char *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void *reserved[1];
};
_Static_assert(sizeof(struct packet32) == 44, "the 32-bit packet record");

struct geometry32 {
	uint8_t heads, sectors;
	uint16_t cylinders;
	uint32_t start;
};

/* A result of width bytes from cmd, the rest of the buffer untouched. */
static uint64_t query(int fd, unsigned int cmd, int width, int line)
{
	union {
		uint8_t b[16];
		uint32_t w[4];
	} buf;
	uint64_t v = 0;

	memset(&buf, 0xa5, sizeof(buf));
	if (ioctl(fd, cmd, &buf) != 0) {
		out(CHECK_PREFIX ": FAIL line %d: ioctl %#x: errno %d\n", line, cmd, errno);
		failed = 1;
		return ~0ULL;
	}
	for (int i = width; i < 16; i++)
		if (buf.b[i] != 0xa5) {
			out(CHECK_PREFIX ": FAIL line %d: ioctl %#x wrote byte %d\n", line, cmd, i);
			failed = 1;
			break;
		}
	memcpy(&v, buf.b, (size_t)width);
	return v;
}

#define QUERY(fd, cmd, width) query((fd), (cmd), (width), __LINE__)

int main(int argc, char **argv)
{
	if (argc != 2) {
		out(CHECK_PREFIX ": usage: blkdev_compat_m32 DISK\n");
		return 2;
	}
	int fd = open(argv[1], O_RDWR);
	CHECK(fd >= 0);
	if (fd < 0)
		return 1;

	CHECK_EQ(QUERY(fd, BLKGETSIZE, 4), 131072);
	CHECK_EQ(QUERY(fd, BLKGETSIZE64_32, 8), 67108864);
	CHECK_EQ(QUERY(fd, BLKSSZGET, 4), 512);
	CHECK_EQ(QUERY(fd, BLKPBSZGET, 4), 512);
	CHECK_EQ(QUERY(fd, BLKIOMIN, 4), 512);
	CHECK_EQ(QUERY(fd, BLKALIGNOFF, 4), 0);
	CHECK_EQ(QUERY(fd, BLKROGET, 4), 0);
	CHECK_EQ(QUERY(fd, BLKROTATIONAL, 2), 0);
	CHECK_EQ(QUERY(fd, BLKSECTGET, 2), 2048);

	/* Read-ahead in sectors, set as a number and read back in 32 bits. */
	CHECK_EQ(ioctl(fd, BLKRASET, 512), 0);
	CHECK_EQ(QUERY(fd, BLKRAGET, 4), 512);
	CHECK_EQ(ioctl(fd, BLKRASET, 256), 0);
	errno = 0;
	CHECK(ioctl(fd, BLKRAGET, 0) == -1 && errno == EINVAL);

	/* The soft block size under its 32-bit numbers. */
	int bs = 2048;
	CHECK_EQ(ioctl(fd, BLKBSZSET_32, &bs), 0);
	CHECK_EQ(QUERY(fd, BLKBSZGET_32, 4), 2048);
	bs = 4096;
	CHECK_EQ(ioctl(fd, BLKBSZSET_32, &bs), 0);
	CHECK_EQ(QUERY(fd, BLKBSZGET_32, 4), 4096);

	/* The geometry record: three small fields and a 32-bit start. */
	union {
		struct geometry32 g;
		uint32_t w[4];
	} geo;
	memset(&geo, 0xa5, sizeof(geo));
	CHECK_EQ(ioctl(fd, HDIO_GETGEO, &geo), 0);
	CHECK_EQ(geo.g.heads, 64);
	CHECK_EQ(geo.g.sectors, 32);
	CHECK_EQ(geo.g.cylinders, 64);
	CHECK_EQ(geo.g.start, 0);
	CHECK_EQ(geo.w[2], CANARY);
	errno = 0;
	CHECK(ioctl(fd, HDIO_GETGEO, 0) == -1 && errno == EINVAL);

	/* Zero-out through the widened pointer: the range reads back as zeros, its neighbours not. */
	char page[16384];
	memset(page, 0x5a, sizeof(page));
	CHECK_EQ(pwrite(fd, page, sizeof(page), 0), (long)sizeof(page));
	CHECK_EQ(fsync(fd), 0);
	uint64_t range[2] = {4096, 8192};
	CHECK_EQ(ioctl(fd, BLKZEROOUT, range), 0);
	CHECK_EQ(pread(fd, page, sizeof(page), 0), (long)sizeof(page));
	CHECK(page[4095] == 0x5a && page[4096] == 0 && page[12287] == 0 && page[12288] == 0x5a);
	uint64_t bad[2] = {100, 512};
	errno = 0;
	CHECK(ioctl(fd, BLKZEROOUT, bad) == -1 && errno == EINVAL);

	/*
	 * A packet command through the 32-bit record: the driver reads the
	 * command and fills the buffer at the widened addresses, and the
	 * status and the length left over come back in the caller's record.
	 * A command it refuses leaves its sense data at the widened sense
	 * address.
	 */
	{
		unsigned char reply[64], sense[64];
		struct packet32 p;
		memset(&p, 0, sizeof(p));
		memset(reply, 0xa5, sizeof(reply));
		p.cmd[0] = 0x12;	/* INQUIRY */
		p.cmd[4] = 36;
		p.buffer = reply;
		p.buflen = sizeof(reply);
		p.stat = 1234;
		p.data_direction = 2;	/* from the device */
		p.timeout = 500;
		CHECK_EQ(ioctl(fd, CDROM_SEND_PACKET, &p), 0);
		CHECK(!memcmp(reply + 8, "VARNO   ", 8));
		CHECK_EQ(p.stat, 0);
		CHECK_EQ(p.buflen, sizeof(reply) - 36);

		memset(&p, 0, sizeof(p));
		memset(sense, 0, sizeof(sense));
		p.cmd[0] = 0x28;	/* READ(10), which it does not answer */
		p.buffer = reply;
		p.buflen = sizeof(reply);
		p.sense = sense;
		p.data_direction = 2;
		p.timeout = 500;
		errno = 0;
		CHECK(ioctl(fd, CDROM_SEND_PACKET, &p) == -1 && errno == 5);
		CHECK_EQ(p.stat, -5);
		CHECK_EQ(sense[2], 0x05);	/* ILLEGAL REQUEST */
	}

	/* A disk without discards refuses them; unknown and 64-bit-only numbers are no requests. */
	errno = 0;
	CHECK(ioctl(fd, BLKDISCARD, range) == -1 && errno == EOPNOTSUPP);
	uint64_t big[2];
	errno = 0;
	CHECK(ioctl(fd, BLKGETSIZE64_64, big) == -1 && errno == ENOTTY);
	errno = 0;
	CHECK(ioctl(fd, 0x12ff, big) == -1 && errno == ENOTTY);

	close(fd);
	if (!failed)
		out(CHECK_PREFIX ": ok\n");
	return failed;
}
