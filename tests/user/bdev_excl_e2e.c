/*
 * Exclusive opens: "bdev_excl_e2e DEV..." opens each device in turn with
 * O_EXCL (each open its own holder), keeping all of them open, and prints
 * one result per device on one line: 0 or the negative error number.
 */
#include "uprog.h"
#include <fcntl.h>

int main(int argc, char **argv)
{
	char line[512], *p = line;

	if (argc < 2) {
		put("usage: bdev_excl_e2e DEV...\n");
		return 2;
	}
	for (int i = 1; i < argc && p < line + sizeof(line) - 24; i++) {
		int fd = open(argv[i], O_RDONLY | O_EXCL);
		long r = fd < 0 ? -(long)errno : 0;

		if (i > 1)
			*p++ = ' ';
		if (r < 0)
			*p++ = '-';
		p = fmt_num(p, (unsigned long)(r < 0 ? -r : r), 0);
	}
	*p++ = '\n';
	*p = 0;
	put(line);
	return 0;
}
