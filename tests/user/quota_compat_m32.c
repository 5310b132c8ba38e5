/*
 * quotactl from a 32-bit program: "quota_compat_m32 <device>" on a file
 * system whose user quota is on, with limits for user 1000 of 4 KiB soft,
 * 8 KiB hard and 1 and 2 inodes, and a day of grace (set up by
 * tests/kernel/quota_ktest.cpp). The 68-byte 32-bit records of get and set
 * and the packed 68-byte quota state, each followed by bytes nobody may
 * touch; the info record passes through as it is. Prints
 * "quota_compat_m32: passed" unless a check failed.
 */
#define CHECK_PREFIX "quota_compat_m32"
#include "libc_checks.h"
#include <stdint.h>
#include <string.h>

/* The C library's own, without the kernel header package it would pull in. */
long syscall(long number, ...);

#define NR_QUOTACTL32 131
#define QCMD(cmd, type) (((cmd) << 8) | ((type) & 0xff))
#define Q_GETINFO 0x800005
#define Q_GETQUOTA 0x800007
#define Q_SETQUOTA 0x800008
#define Q_XGETQSTAT 0x5805
#define USER 1000
#define DAY 86400

struct dqblk32 {
	uint64_t bhardlimit, bsoftlimit, curspace, ihardlimit, isoftlimit, curinodes, btime, itime;
	uint32_t valid;
} __attribute__((packed));

struct qfilestat32 {
	uint64_t ino, nblks;
	uint32_t nextents;
} __attribute__((packed));

struct qstat32 {
	int8_t version;
	uint8_t pad0;
	uint16_t flags;
	int8_t pad;
	uint8_t pad1[3];
	struct qfilestat32 uquota, gquota;
	uint32_t incoredqs;
	int32_t btimelimit, itimelimit, rtbtimelimit;
	uint16_t bwarnlimit, iwarnlimit;
} __attribute__((packed));

struct dqinfo {
	uint64_t bgrace, igrace;
	uint32_t flags, valid;
};

static long quotactl32(unsigned int cmd, const char *dev, unsigned int id, void *addr)
{
	return syscall(NR_QUOTACTL32, cmd, dev, id, addr);
}

static int untouched(const unsigned char *p, unsigned int n)
{
	for (unsigned int i = 0; i < n; i++)
		if (p[i] != 0xa5)
			return 0;
	return 1;
}

int main(int argc, char **argv)
{
	if (argc < 2) {
		out("usage: quota_compat_m32 <device>\n");
		return 2;
	}
	const char *dev = argv[1];
	unsigned char buf[160];
	_Static_assert(sizeof(struct dqblk32) == 68, "32-bit record");
	_Static_assert(sizeof(struct qstat32) == 68, "32-bit state");

	memset(buf, 0xa5, sizeof(buf));
	CHECK_EQ(quotactl32(QCMD(Q_GETQUOTA, 0), dev, USER, buf), 0);
	struct dqblk32 d;
	memcpy(&d, buf, sizeof(d));
	CHECK_EQ(d.bhardlimit, 8);
	CHECK_EQ(d.bsoftlimit, 4);
	CHECK_EQ(d.ihardlimit, 2);
	CHECK_EQ(d.isoftlimit, 1);
	CHECK_EQ(d.valid, 63);
	CHECK(untouched(buf + 68, 16));

	memset(&d, 0, sizeof(d));
	d.bhardlimit = 16;
	d.bsoftlimit = 12;
	d.valid = 1; /* block limits */
	memset(buf, 0xa5, sizeof(buf));
	memcpy(buf, &d, sizeof(d));
	CHECK_EQ(quotactl32(QCMD(Q_SETQUOTA, 0), dev, USER, buf), 0);
	memset(buf, 0xa5, sizeof(buf));
	CHECK_EQ(quotactl32(QCMD(Q_GETQUOTA, 0), dev, USER, buf), 0);
	memcpy(&d, buf, sizeof(d));
	CHECK_EQ(d.bhardlimit, 16);
	CHECK_EQ(d.bsoftlimit, 12);
	CHECK_EQ(d.ihardlimit, 2);

	memset(buf, 0xa5, sizeof(buf));
	CHECK_EQ(quotactl32(QCMD(Q_XGETQSTAT, 0), dev, 0, buf), 0);
	struct qstat32 st;
	memcpy(&st, buf, sizeof(st));
	CHECK_EQ(st.version, 1);
	CHECK_EQ(st.flags, 0x3); /* user accounting and enforcement */
	CHECK(st.uquota.ino != 0);
	CHECK_EQ(st.uquota.nextents, 1);
	CHECK_EQ(st.gquota.ino, 0);
	CHECK_EQ(st.btimelimit, DAY);
	CHECK_EQ(st.itimelimit, DAY);
	CHECK(untouched(buf + 68, 16));

	struct dqinfo info;
	memset(&info, 0, sizeof(info));
	CHECK_EQ(quotactl32(QCMD(Q_GETINFO, 0), dev, 0, &info), 0);
	CHECK_EQ(info.bgrace, DAY);
	CHECK_EQ(info.valid, 7);

	if (!failed)
		out("quota_compat_m32: passed\n");
	return failed;
}
