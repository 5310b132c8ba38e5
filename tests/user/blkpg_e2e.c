/*
 * One partition request on a whole-disk node: "blkpg_e2e DEV add|del|resize
 * PNO START LENGTH" (bytes; op "bad" sends an unknown operation) prints the
 * ioctl's result: 0 or the negative error number.
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#define BLKPG 0x1269

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};

struct blkpg_partition {
	long long start;
	long long length;
	int pno;
	char devname[64];
	char volname[64];
};

int main(int argc, char **argv)
{
	static const struct {
		const char *name;
		int op;
	} ops[] = {{"add", 1}, {"del", 2}, {"resize", 3}, {"bad", 9}};
	struct blkpg_partition p;
	struct blkpg_ioctl_arg a;

	if (argc != 6) {
		put("usage: blkpg_e2e DEV add|del|resize|bad PNO START LENGTH\n");
		return 2;
	}
	memset(&p, 0, sizeof(p));
	memset(&a, 0, sizeof(a));
	a.op = -1;
	for (unsigned int i = 0; i < sizeof(ops) / sizeof(ops[0]); i++)
		if (!strcmp(argv[2], ops[i].name))
			a.op = ops[i].op;
	if (a.op < 0) {
		put("blkpg_e2e: unknown operation\n");
		return 2;
	}
	p.pno = atoi(argv[3]);
	p.start = atoll(argv[4]);
	p.length = atoll(argv[5]);
	a.datalen = sizeof(p);
	a.data = &p;
	int fd = open(argv[1], O_RDONLY);
	if (fd < 0) {
		say("blkpg_e2e: open: ", -errno, "");
		return 1;
	}
	int r = ioctl(fd, BLKPG, &a);
	say("", r < 0 ? -errno : r, "");
	close(fd);
	return 0;
}
