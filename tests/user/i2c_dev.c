/*
 * An I2C bus's character device from user space (i2c_dev NR MAJOR MINOR,
 * through a node made here), on the test's fake adapter: a register file
 * at 0x50 (register r holds r ^ 0x5a), a client with a driver at 0x51, a
 * client without one at 0x52, nothing at 0x53. Checks the class device in
 * sysfs, addresses and their refusals, plain reads and writes, combined
 * transfers, SMBus transactions, and a table of bad requests. Prints
 * "i2c_dev: passed".
 */
#include "uprog.h"
#include "../../include/uapi/varno/i2c-dev.h"
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static int fd;

static long xioctl(unsigned long cmd, unsigned long arg)
{
	return ioctl(fd, cmd, arg) < 0 ? -errno : 0;
}

static long smbus(int rw, int cmd, int size, union i2c_smbus_data *d)
{
	struct i2c_smbus_ioctl_data a = { (unsigned char)rw, (unsigned char)cmd, (unsigned int)size, d };
	return xioctl(I2C_SMBUS, (unsigned long)&a);
}

static long rdwr(struct i2c_msg *m, unsigned int n)
{
	struct i2c_rdwr_ioctl_data a = { m, n };
	long r = ioctl(fd, I2C_RDWR, &a);
	return r < 0 ? -errno : r;
}

static void class_device(const char *nr)
{
	struct stat st;
	if (stat("/sys/kernel", &st) != 0) {
		mkdir("/sys", 0555);
		CHECK_EQ(mount("sysfs", "/sys", "sysfs", 0, 0), 0);
	}
	char path[96], buf[32];
	snprintf(path, sizeof(path), "/sys/class/i2c-dev/i2c-%s/dev", nr);
	int f = open(path, O_RDONLY);
	CHECK(f >= 0);
	ssize_t n = read(f, buf, sizeof(buf) - 1);
	close(f);
	CHECK(n > 0);
	buf[n] = 0;
	char want[32];
	snprintf(want, sizeof(want), "89:%s\n", nr);
	CHECK(!strcmp(buf, want));
	put("i2c_dev: class device\n");
}

static void addresses(void)
{
	unsigned long funcs = 0;
	CHECK_EQ(xioctl(I2C_FUNCS, (unsigned long)&funcs), 0);
	CHECK(funcs & I2C_FUNC_I2C);
	CHECK(funcs & I2C_FUNC_SMBUS_READ_BYTE_DATA);
	CHECK_EQ(xioctl(I2C_FUNCS, 16), -EFAULT);

	static const struct {
		unsigned long cmd, addr;
		int tenbit;
		long want;
	} cases[] = {
		{ I2C_SLAVE, 0x50, 0, 0 },
		{ I2C_SLAVE, 0x52, 0, 0 },          /* a client, but no driver uses it */
		{ I2C_SLAVE, 0x51, 0, -EBUSY },     /* a driver's */
		{ I2C_SLAVE_FORCE, 0x51, 0, 0 },
		{ I2C_SLAVE, 0x80, 0, -EINVAL },    /* past seven bits */
		{ I2C_SLAVE_FORCE, 0x80, 0, -EINVAL },
		{ I2C_SLAVE, 0x3ff, 1, 0 },
		{ I2C_SLAVE, 0x400, 1, -EINVAL },   /* past ten bits */
		{ I2C_SLAVE, ~0UL, 1, -EINVAL },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_EQ(xioctl(I2C_TENBIT, (unsigned long)cases[i].tenbit), 0);
		long r = xioctl(cases[i].cmd, cases[i].addr);
		if (r != cases[i].want)
			say("case ", i, "");
		CHECK_EQ(r, cases[i].want);
	}
	CHECK_EQ(xioctl(I2C_TENBIT, 0), 0);
	CHECK_EQ(xioctl(I2C_PEC, 1), 0);
	CHECK_EQ(xioctl(I2C_PEC, 0), 0);
	CHECK_EQ(xioctl(I2C_RETRIES, 2), 0);
	CHECK_EQ(xioctl(I2C_TIMEOUT, 100), 0);
	CHECK_EQ(xioctl(I2C_TIMEOUT, ~0UL), -EINVAL);
	CHECK_EQ(xioctl(0x0799, 0), -ENOTTY);
	CHECK_EQ(xioctl(0x40047801, 0), -ENOTTY);
	put("i2c_dev: addresses\n");
}

static void plain_transfers(void)
{
	unsigned char b[16];
	CHECK_EQ(xioctl(I2C_SLAVE, 0x50), 0);
	/* A write sets the pointer (and the registers after it); a read goes on from it. */
	b[0] = 0x10;
	CHECK_EQ(write(fd, b, 1), 1);
	CHECK_EQ(read(fd, b, 4), 4);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(b[i], (0x10 + i) ^ 0x5a);
	unsigned char w[3] = { 0x20, 0xa1, 0xa2 };
	CHECK_EQ(write(fd, w, 3), 3);
	CHECK_EQ(write(fd, w, 1), 1);
	CHECK_EQ(read(fd, b, 2), 2);
	CHECK(b[0] == 0xa1 && b[1] == 0xa2);
	/* Nothing answers at 0x53. */
	CHECK_EQ(xioctl(I2C_SLAVE, 0x53), 0);
	CHECK_EQ(read(fd, b, 1), -1);
	CHECK_EQ(errno, ENXIO);
	CHECK_EQ(xioctl(I2C_SLAVE, 0x50), 0);
	/* A bad buffer is a fault reported, never a transfer from or into it. */
	CHECK_EQ(write(fd, (void *)16, 1), -1);
	CHECK_EQ(errno, EFAULT);
	CHECK_EQ(read(fd, (void *)16, 1), -1);
	CHECK_EQ(errno, EFAULT);
	/* Past the most one transfer moves, a read is cut to it. */
	static unsigned char big[I2C_DEV_MAX_XFER + 100];
	b[0] = 0;
	CHECK_EQ(write(fd, b, 1), 1);
	CHECK_EQ(read(fd, big, sizeof(big)), I2C_DEV_MAX_XFER);
	put("i2c_dev: plain reads and writes\n");
}

static void combined_transfers(void)
{
	unsigned char reg = 0x30, in[4] = { 0 };
	struct i2c_msg m[2] = { { 0x50, 0, 1, &reg }, { 0x50, I2C_M_RD, 4, in } };
	CHECK_EQ(rdwr(m, 2), 2);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(in[i], (0x30 + i) ^ 0x5a);

	/* The count a device sends first decides the length: the register at 0x40 says 3. */
	unsigned char set[2] = { 0x40, 3 };
	struct i2c_msg s = { 0x50, 0, 2, set };
	CHECK_EQ(rdwr(&s, 1), 1);
	unsigned char blk[1 + I2C_SMBUS_BLOCK_MAX] = { 1 };
	reg = 0x40;
	struct i2c_msg rl[2] = { { 0x50, 0, 1, &reg }, { 0x50, I2C_M_RD | I2C_M_RECV_LEN, sizeof(blk), blk } };
	CHECK_EQ(rdwr(rl, 2), 2);
	CHECK_EQ(blk[0], 3);
	CHECK_EQ(blk[1], 0x41 ^ 0x5a);

	/* Bad requests: each refused before any byte moves. */
	static struct i2c_msg many[I2C_RDWR_IOCTL_MAX_MSGS + 1];
	for (unsigned int i = 0; i < I2C_RDWR_IOCTL_MAX_MSGS + 1; i++)
		many[i] = (struct i2c_msg){ 0x50, I2C_M_RD, 1, in };
	unsigned char small[8] = { 1 };
	struct {
		const char *what;
		struct i2c_msg msg;
		unsigned int n;
		long want;
	} cases[] = {
		{ "too long", { 0x50, I2C_M_RD, I2C_DEV_MAX_XFER + 1, in }, 1, -EINVAL },
		{ "count read as a write", { 0x50, I2C_M_RECV_LEN, sizeof(blk), blk }, 1, -EINVAL },
		{ "no room for a block", { 0x50, I2C_M_RD | I2C_M_RECV_LEN, sizeof(small), small }, 1, -EINVAL },
		{ "bad buffer", { 0x50, 0, 1, (unsigned char *)16 }, 1, -EFAULT },
		{ "no messages", { 0x50, I2C_M_RD, 1, in }, 0, -EINVAL },
		{ "nobody there", { 0x53, I2C_M_RD, 1, in }, 1, -ENXIO },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long r = rdwr(&cases[i].msg, cases[i].n);
		if (r != cases[i].want) {
			put(cases[i].what);
			put("\n");
		}
		CHECK_EQ(r, cases[i].want);
	}
	CHECK_EQ(rdwr(many, I2C_RDWR_IOCTL_MAX_MSGS + 1), -EINVAL);
	CHECK_EQ(rdwr(many, I2C_RDWR_IOCTL_MAX_MSGS), I2C_RDWR_IOCTL_MAX_MSGS);
	CHECK_EQ(rdwr((struct i2c_msg *)16, 1), -EFAULT);
	CHECK_EQ(rdwr(0, 1), -EINVAL);
	CHECK_EQ(xioctl(I2C_RDWR, 16), -EFAULT);
	put("i2c_dev: combined transfers\n");
}

static void smbus_transactions(void)
{
	union i2c_smbus_data d;
	CHECK_EQ(xioctl(I2C_SLAVE, 0x50), 0);
	CHECK_EQ(smbus(I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, 0), 0);
	d.byte = 0;
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x60, I2C_SMBUS_BYTE_DATA, &d), 0);
	CHECK_EQ(d.byte, 0x60 ^ 0x5a);
	d.byte = 0x77;
	CHECK_EQ(smbus(I2C_SMBUS_WRITE, 0x61, I2C_SMBUS_BYTE_DATA, &d), 0);
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x61, I2C_SMBUS_BYTE_DATA, &d), 0);
	CHECK_EQ(d.byte, 0x77);
	d.word = 0;
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x62, I2C_SMBUS_WORD_DATA, &d), 0);
	CHECK_EQ(d.word, ((0x63 ^ 0x5a) << 8) | (0x62 ^ 0x5a));
	/* The byte commands: the pointer set by one, the register read by the next. */
	CHECK_EQ(smbus(I2C_SMBUS_WRITE, 0x64, I2C_SMBUS_BYTE, 0), 0);
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d), 0);
	CHECK_EQ(d.byte, 0x64 ^ 0x5a);
	memset(&d, 0, sizeof(d));
	d.block[0] = 5;
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x68, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
	CHECK_EQ(d.block[0], 5);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(d.block[1 + i], (0x68 + i) ^ 0x5a);
	/* The old block read always takes 32. */
	memset(&d, 0, sizeof(d));
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x80, I2C_SMBUS_I2C_BLOCK_BROKEN, &d), 0);
	CHECK_EQ(d.block[0], 32);
	CHECK_EQ(d.block[32], (0x80 + 31) ^ 0x5a);
	memset(&d, 0, sizeof(d));
	d.block[0] = 2;
	d.block[1] = 0xc1;
	d.block[2] = 0xc2;
	CHECK_EQ(smbus(I2C_SMBUS_WRITE, 0x90, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x91, I2C_SMBUS_BYTE_DATA, &d), 0);
	CHECK_EQ(d.byte, 0xc2);

	/* Bad transactions. */
	union i2c_smbus_data big;
	memset(&big, 0, sizeof(big));
	big.block[0] = I2C_SMBUS_BLOCK_MAX + 1;
	static const struct {
		int rw, size;
		int data; /* 0 none, 1 d, 2 a count past 32, 3 a bad pointer */
		long want;
	} cases[] = {
		{ I2C_SMBUS_READ, 9, 1, -EINVAL },                      /* no such size */
		{ I2C_SMBUS_READ, -1, 1, -EINVAL },
		{ 2, I2C_SMBUS_BYTE_DATA, 1, -EINVAL },                 /* neither read nor write */
		{ I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 0, -EINVAL },    /* data needed */
		{ I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 2, -EINVAL },
		{ I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 2, -EINVAL },
		{ I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 2, -EINVAL },
		{ I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 3, -EFAULT },
		{ I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, 3, -EFAULT },
	};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		union i2c_smbus_data *p = cases[i].data == 0 ? 0 : cases[i].data == 1 ? &d
					: cases[i].data == 2 ? &big : (union i2c_smbus_data *)16;
		long r = smbus(cases[i].rw, 0x10, cases[i].size, p);
		if (r != cases[i].want)
			say("case ", i, "");
		CHECK_EQ(r, cases[i].want);
	}
	CHECK_EQ(xioctl(I2C_SMBUS, 16), -EFAULT);
	CHECK_EQ(xioctl(I2C_SLAVE, 0x53), 0);
	CHECK_EQ(smbus(I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA, &d), -ENXIO);
	put("i2c_dev: smbus\n");
}

int main(int argc, char **argv)
{
	CHECK(argc == 4);
	const char *node = "/i2c_dev_node";
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(atoi(argv[2]), atoi(argv[3]))), 0);
	fd = open(node, O_RDWR);
	CHECK(fd >= 0);
	class_device(argv[1]);
	addresses();
	plain_transfers();
	combined_transfers();
	smbus_transactions();
	close(fd);
	/* No adapter behind a minor: refused at open. */
	unlink(node);
	CHECK_EQ(mknod(node, S_IFCHR | 0600, makedev(atoi(argv[2]), 255)), 0);
	CHECK_EQ(open(node, O_RDWR), -1);
	CHECK_EQ(errno, ENODEV);
	unlink(node);
	put("i2c_dev: passed\n");
	return 0;
}
