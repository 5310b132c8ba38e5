/*
 * Opens and reads each path given: prints "ok PATH" when it could read it,
 * "denied PATH" on EACCES, "error PATH N" otherwise; exits 0.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		char buf[64];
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
