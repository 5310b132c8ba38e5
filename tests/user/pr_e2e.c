/*
 * Persistent reservations on one device: "pr_e2e DEV CMD..." sends each
 * command in turn on one open of DEV and prints the results on one line
 * (0 or the negative error number). Commands, numbers separated by commas:
 *   reg,OLD,NEW,FLAGS  rsv,KEY,TYPE,FLAGS  rel,KEY,TYPE,FLAGS
 *   pre,OLD,NEW,TYPE,FLAGS  abort,OLD,NEW,TYPE,FLAGS  clr,KEY,FLAGS
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>

struct pr_reservation { unsigned long long key; unsigned type, flags; };
struct pr_registration { unsigned long long old_key, new_key; unsigned flags, pad; };
struct pr_preempt { unsigned long long old_key, new_key; unsigned type, flags; };
struct pr_clear { unsigned long long key; unsigned flags, pad; };

int main(int argc, char **argv)
{
	char line[512], *p = line;
	int fd;

	if (argc < 3) {
		put("usage: pr_e2e DEV CMD...\n");
		return 2;
	}
	fd = open(argv[1], O_RDWR);
	if (fd < 0) {
		say("pr_e2e: open failed, errno ", errno, "");
		return 1;
	}
	for (int i = 2; i < argc && p < line + sizeof(line) - 24; i++) {
		unsigned long long v[4] = {0, 0, 0, 0};
		char *s = strchr(argv[i], ',');
		size_t oplen = s ? (size_t)(s - argv[i]) : strlen(argv[i]);
		long r;

		for (int k = 0; s && k < 4; k++) {
			v[k] = strtoull(s + 1, &s, 0);
			if (*s != ',')
				break;
		}
#define OP(name) (oplen == sizeof(name) - 1 && !strncmp(argv[i], name, oplen))
		if (OP("reg")) {
			struct pr_registration a = {v[0], v[1], (unsigned)v[2], 0};
			r = ioctl(fd, 0x401870C8, &a);
		} else if (OP("rsv") || OP("rel")) {
			struct pr_reservation a = {v[0], (unsigned)v[1], (unsigned)v[2]};
			r = ioctl(fd, OP("rsv") ? 0x401070C9 : 0x401070CA, &a);
		} else if (OP("pre") || OP("abort")) {
			struct pr_preempt a = {v[0], v[1], (unsigned)v[2], (unsigned)v[3]};
			r = ioctl(fd, OP("pre") ? 0x401870CB : 0x401870CC, &a);
		} else if (OP("clr")) {
			struct pr_clear a = {v[0], (unsigned)v[1], 0};
			r = ioctl(fd, 0x401070CD, &a);
		} else {
			put("pr_e2e: unknown command\n");
			return 2;
		}
		if (r < 0)
			r = -errno;
		if (i > 2)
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
