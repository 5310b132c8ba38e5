/*
 * SCSI commands through a testblk disk (argv[1], its first partition
 * argv[2], argv[3] bytes of argv[4]-byte blocks): SG_IO answers INQUIRY and
 * READ CAPACITY into a plain buffer or a vector, an unknown command comes
 * back as CHECK CONDITION with the sense bytes the caller has room for,
 * bad headers are refused, the older send-command record works and is
 * bounded, and without the raw-I/O right the command filter (on SG_IO,
 * the older record and the packet command alike) and the partition check
 * apply. Prints "sg_io_e2e: ok" when all hold.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/uio.h>

#define SG_IO 0x2285
#define SG_GET_VERSION_NUM 0x2282
#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SCSI_IOCTL_SEND_COMMAND 0x0001
#define CDROM_SEND_PACKET 0x5393

/* The optical-drive packet record, in its native layout. */
struct cdrom_generic_command {
	unsigned char cmd[12];
	unsigned char *buffer;
	unsigned int buflen;
	int stat;
	void *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void *reserved[1];
};

struct sg_io_hdr {
	int interface_id;
	int dxfer_direction;
	unsigned char cmd_len;
	unsigned char mx_sb_len;
	unsigned short iovec_count;
	unsigned int dxfer_len;
	void *dxferp;
	unsigned char *cmdp;
	void *sbp;
	unsigned int timeout;
	unsigned int flags;
	int pack_id;
	void *usr_ptr;
	unsigned char status;
	unsigned char masked_status;
	unsigned char msg_status;
	unsigned char sb_len_wr;
	unsigned short host_status;
	unsigned short driver_status;
	int resid;
	unsigned int duration;
	unsigned int info;
};

static unsigned char sense[32];

static void fill(struct sg_io_hdr *h, unsigned char *cdb, int cdb_len, int dir, void *buf, unsigned int len)
{
	memset(h, 0, sizeof(*h));
	memset(sense, 0xee, sizeof(sense));
	h->interface_id = 'S';
	h->cmdp = cdb;
	h->cmd_len = (unsigned char)cdb_len;
	h->dxfer_direction = dir;
	h->dxferp = buf;
	h->dxfer_len = len;
	h->sbp = sense;
	h->mx_sb_len = 8;
}

/* One SG_IO: the ioctl's result (0 or -errno); the header holds the rest. */
static int sg(int fd, struct sg_io_hdr *h, unsigned char *cdb, int cdb_len, int dir, void *buf, unsigned int len)
{
	fill(h, cdb, cdb_len, dir, buf, len);
	return ioctl(fd, SG_IO, h) < 0 ? -errno : 0;
}

static void drop_rawio(void)
{
	struct {
		uint32_t version;
		int pid;
	} hdr = { 0x20080522, 0 };
	struct {
		uint32_t effective, permitted, inheritable;
	} data[2];

	CHECK(syscall(SYS_capget, &hdr, data) == 0);
	data[0].effective &= ~(1U << 17); /* CAP_SYS_RAWIO */
	CHECK(syscall(SYS_capset, &hdr, data) == 0);
}

int main(int argc, char **argv)
{
	struct sg_io_hdr h;
	unsigned char buf[512]; /* the largest transfer asked for below */
	unsigned char inquiry[6] = { 0x12, 0, 0, 0, 36, 0 };
	unsigned char capacity[10] = { 0x25 };
	unsigned char unknown[6] = { 0xc0 };
	unsigned char tur[6] = { 0 };
	int v;

	if (argc != 5) {
		put("usage: sg_io_e2e DISK PARTITION BYTES BLOCK\n");
		return 2;
	}
	const unsigned long bytes = strtoul(argv[3], 0, 10), block = strtoul(argv[4], 0, 10);
	int fd = open(argv[1], O_RDONLY);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0);
	CHECK_EQ(v, 30527);

	/* INQUIRY into a plain buffer. */
	memset(buf, 0, sizeof(buf));
	CHECK_EQ(sg(fd, &h, inquiry, 6, -3, buf, 36), 0);
	CHECK_EQ(h.status, 0);
	CHECK_EQ(h.info, 0);
	CHECK_EQ(h.resid, 0);
	CHECK_EQ(h.sb_len_wr, 0);
	CHECK(!memcmp(buf + 8, "VARNO   testblk RAM disk", 24));

	/* The same answer split over two vectors. */
	unsigned char a[20], b[16];
	struct iovec iov[2] = { { a, sizeof(a) }, { b, sizeof(b) } };
	fill(&h, inquiry, 6, -3, iov, 36);
	h.iovec_count = 2;
	CHECK_EQ(ioctl(fd, SG_IO, &h), 0);
	CHECK_EQ(h.status, 0);
	CHECK(!memcmp(a + 8, "VARNO   test", 12) && !memcmp(b, "blk RAM disk1.0 ", 16));

	/*
	 * The reply lands where the buffer lies, whether its pages are the
	 * caller's own, pinned in place (start aligned to the device's 512), or
	 * a copy (start or length off the 512); the bytes past the reply are
	 * counted as residue, left as they were in pinned pages and zeros from a
	 * copy (never what the copy pages held before). Three pages: 512 + 4096
	 * + 3584 bytes.
	 */
	static const struct { const char *what; unsigned int off, len; unsigned char past; } layouts[] = {
		{ "pinned, one page", 0, 512, 0xee },
		{ "pinned, three pages", 4096 - 512, 8192, 0xee },
		{ "copied, three pages", 4096 - 511, 8192, 0 },
		{ "copied, odd length", 4096 - 512, 8191, 0 },
	};
	unsigned char *area = mmap(0, 4 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(area != MAP_FAILED);
	for (unsigned int i = 0; i < sizeof(layouts) / sizeof(layouts[0]); i++) {
		unsigned char *p = area + layouts[i].off;

		memset(area, 0xee, 4 * 4096);
		CHECK_EQ(sg(fd, &h, inquiry, 6, -3, p, layouts[i].len), 0);
		CHECK_EQ(h.status, 0);
		CHECK_EQ(h.resid, (int)layouts[i].len - 36);
		if (memcmp(p + 8, "VARNO   testblk RAM disk", 24)) {
			put(layouts[i].what);
			put(": reply not in the buffer\n");
			CHECK(0);
		}
		for (unsigned int j = 36; j < layouts[i].len; j++)
			if (p[j] != layouts[i].past) {
				put(layouts[i].what);
				put(": byte past the reply changed\n");
				CHECK(0);
			}
	}
	CHECK(munmap(area, 4 * 4096) == 0);

	/* READ CAPACITY(10): the last block and the block size, big-endian. */
	CHECK_EQ(sg(fd, &h, capacity, 10, -3, buf, 8), 0);
	CHECK_EQ(h.status, 0);
	unsigned long last = ((unsigned long)buf[0] << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3];
	unsigned long bsize = ((unsigned long)buf[4] << 24) | (buf[5] << 16) | (buf[6] << 8) | buf[7];
	CHECK_EQ(bsize, block);
	CHECK_EQ((last + 1) * bsize, bytes);

	/* An unknown command: CHECK CONDITION, 8 of the 18 sense bytes. */
	CHECK_EQ(sg(fd, &h, unknown, 6, -3, buf, 16), 0);
	CHECK_EQ(h.status, 2);
	CHECK_EQ(h.masked_status, 1);
	CHECK_EQ(h.info, 1);
	CHECK_EQ(h.sb_len_wr, 8);
	CHECK_EQ(sense[0], 0x70);
	CHECK_EQ(sense[2], 0x05);
	CHECK_EQ(sense[8], 0xee);

	/* Directions: none needed without data, required with it. */
	CHECK_EQ(sg(fd, &h, tur, 6, -5, 0, 0), 0);
	CHECK_EQ(h.status, 0);
	CHECK_EQ(sg(fd, &h, tur, 6, -5, buf, 512), -EINVAL);
	fill(&h, tur, 6, -1, 0, 0);
	h.interface_id = 'Q';
	CHECK_EQ(ioctl(fd, SG_IO, &h) < 0 ? -errno : 0, -EINVAL);

	/* The queue's time-out for these commands, in hundredths of a second. */
	v = 500;
	CHECK_EQ(ioctl(fd, SG_SET_TIMEOUT, &v), 0);
	CHECK_EQ(ioctl(fd, SG_GET_TIMEOUT, 0), 500);
	/* Longer than the queue's setting can hold: the longest it holds (beyond 190 days), never a short one. */
	static const int too_long[] = { 2000000000, 1717986919, -1 };
	for (unsigned int i = 0; i < sizeof(too_long) / sizeof(too_long[0]); i++) {
		v = too_long[i];
		CHECK_EQ(ioctl(fd, SG_SET_TIMEOUT, &v), 0);
		v = ioctl(fd, SG_GET_TIMEOUT, 0);
		if (v < 1700000000)
			say("sg_io_e2e: too long a time-out came back as ", v, "");
		CHECK(v >= 1700000000);
	}
	v = 0;
	CHECK_EQ(ioctl(fd, SG_SET_TIMEOUT, &v), 0);

	/* The older record: lengths, then the command; the answer overwrites it. */
	struct {
		unsigned int inlen, outlen;
		unsigned char data[64];
	} sic;
	memset(&sic, 0, sizeof(sic));
	sic.outlen = 36;
	memcpy(sic.data, inquiry, 6);
	CHECK_EQ(ioctl(fd, SCSI_IOCTL_SEND_COMMAND, &sic), 0);
	CHECK(!memcmp(sic.data + 8, "VARNO   ", 8));
	sic.inlen = 4097;
	CHECK_EQ(ioctl(fd, SCSI_IOCTL_SEND_COMMAND, &sic) < 0 ? -errno : 0, -EINVAL);

	/* A partition takes commands from the raw-I/O right only. */
	int pfd = open(argv[2], O_RDONLY);
	CHECK(pfd >= 0);
	CHECK_EQ(sg(pfd, &h, inquiry, 6, -3, buf, 36), 0);
	CHECK_EQ(h.status, 0);

	int wfd = open(argv[1], O_RDWR);
	if (wfd < 0)
		say("sg_io_e2e: open for writing: ", -errno, "");
	CHECK(wfd >= 0);
	drop_rawio();
	CHECK_EQ(sg(pfd, &h, inquiry, 6, -3, buf, 36), -ENOTTY);
	CHECK_EQ(ioctl(pfd, SG_GET_VERSION_NUM, &v), 0);
	/* Opened for reading: READ(10) passes the filter, WRITE(10) does not. */
	unsigned char read10[10] = { 0x28 }, write10[10] = { 0x2a };
	CHECK_EQ(sg(fd, &h, read10, 10, -3, buf, 512), 0);
	CHECK_EQ(h.status, 2);
	CHECK_EQ(sg(fd, &h, write10, 10, -2, buf, 512), -EPERM);
	CHECK_EQ(sg(wfd, &h, write10, 10, -2, buf, 512), 0);
	CHECK_EQ(h.status, 2);
	/*
	 * Every way in meets the same filter: a command that needs write access
	 * is refused to the reader, and one on neither list to the writer too.
	 * The commands that pass come back as the device answered them.
	 */
	static const struct {
		const char *what;
		int how;		/* 0 SG_IO, 1 the older record, 2 the packet command */
		int writer;
		unsigned char op;
		int want;		/* the ioctl's result, or -errno */
	} ways[] = {
		{ "SG_IO, unlisted, writer", 0, 1, 0xc0, -EPERM },
		{ "older record, WRITE(10), reader", 1, 0, 0x2a, -EPERM },
		{ "older record, WRITE(10), writer", 1, 1, 0x2a, 2 },
		{ "older record, unlisted, writer", 1, 1, 0xc0, -EPERM },
		{ "packet, WRITE(10), reader", 2, 0, 0x2a, -EPERM },
		{ "packet, WRITE(10), writer", 2, 1, 0x2a, -EIO },
		{ "packet, unlisted, writer", 2, 1, 0xc0, -EPERM },
	};
	for (unsigned int i = 0; i < sizeof(ways) / sizeof(ways[0]); i++) {
		const int wf = ways[i].writer ? wfd : fd;
		unsigned char cdb[10] = { ways[i].op };
		int got;

		if (ways[i].how == 0) {
			got = sg(wf, &h, cdb, 10, -2, buf, 512);
		} else if (ways[i].how == 1) {
			memset(&sic, 0, sizeof(sic));
			memcpy(sic.data, cdb, sizeof(cdb));
			got = ioctl(wf, SCSI_IOCTL_SEND_COMMAND, &sic);
			got = got < 0 ? -errno : got;
		} else {
			struct cdrom_generic_command cgc;

			memset(&cgc, 0, sizeof(cgc));
			memcpy(cgc.cmd, cdb, sizeof(cdb));
			cgc.buffer = buf;
			cgc.buflen = 512;
			cgc.data_direction = 1; /* to the device */
			got = ioctl(wf, CDROM_SEND_PACKET, &cgc) < 0 ? -errno : 0;
			/* The record carries the result too. */
			CHECK_EQ(cgc.stat, got);
		}
		if (got != ways[i].want) {
			put("sg_io_e2e: ");
			put(ways[i].what);
			say(": got ", got, "");
		}
		CHECK_EQ(got, ways[i].want);
	}
	close(wfd);
	close(pfd);
	close(fd);
	put("sg_io_e2e: ok\n");
	return 0;
}
