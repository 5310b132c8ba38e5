/*
 * Opens and reads each path given: prints "ok PATH" when it could read it,
 * "denied PATH" on EACCES, "error PATH N" otherwise. Arguments starting
 * with "@" are commands on the task's own attributes, through descriptors
 * the shell opened before exec (so they were opened unconfined):
 *   @hat=TOKEN=NAME  write "changehat TOKEN^NAME" to fd 3
 *   @ret=TOKEN       write "changehat TOKEN^" to fd 3
 *   @cur             print "current " and what fd 4 reads
 * the hat commands printing "hat 0" or "hat -ERRNO";
 *   @exec=PATH       execute PATH with the remaining arguments, or print
 *                    "exec -ERRNO" and go on.
 * Exits 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void change_hat(const char *token, const char *name)
{
	char cmd[128];
	int len = snprintf(cmd, sizeof(cmd), "changehat %s^%s", token, name);
	if (write(3, cmd, (size_t)len) == len)
		printf("hat 0\n");
	else
		printf("hat -%d\n", errno);
}

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		char buf[128];
		if (strncmp(argv[i], "@hat=", 5) == 0) {
			char *token = argv[i] + 5, *name = strchr(token, '=');
			if (name)
				*name++ = 0;
			change_hat(token, name ? name : "");
			continue;
		}
		if (strncmp(argv[i], "@ret=", 5) == 0) {
			change_hat(argv[i] + 5, "");
			continue;
		}
		if (strncmp(argv[i], "@exec=", 6) == 0) {
			fflush(stdout);
			argv[i] += 6;
			execv(argv[i], &argv[i]);
			printf("exec -%d\n", errno);
			continue;
		}
		if (strcmp(argv[i], "@cur") == 0) {
			ssize_t n = pread(4, buf, sizeof(buf) - 1, 0);
			buf[n > 0 ? n : 0] = 0;
			printf("current %s", n > 0 ? buf : "?\n");
			continue;
		}
		int fd = open(argv[i], O_RDONLY);
		if (fd < 0) {
			if (errno == EACCES)
				printf("denied %s\n", argv[i]);
			else
				printf("error %s %d\n", argv[i], errno);
			continue;
		}
		if (read(fd, buf, sizeof(buf)) >= 0)
			printf("ok %s\n", argv[i]);
		else
			printf("error %s %d\n", argv[i], errno);
		close(fd);
	}
	return 0;
}
