/*
 * A policy supervisor for KAGAMI's "query" file: waits for questions and
 * answers each with the verdict given on the command line ("1" allow, "2"
 * deny), printing every question's first line. Creates the file named by
 * its second argument once the query file is open, so the caller knows
 * refusals will now be asked about, and ends after the given count.
 */
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv)
{
	static char buf[65536];
	int answers;
	int fd;

	if (argc != 4) {
		fprintf(stderr, "usage: kagami_supervisor VERDICT READY-FILE COUNT\n");
		return 2;
	}
	answers = atoi(argv[3]);
	fd = open("/sys/kernel/security/kagami/query", O_RDWR);
	if (fd < 0) {
		perror("open query");
		return 1;
	}
	close(open(argv[2], O_WRONLY | O_CREAT, 0644));
	while (answers > 0) {
		struct pollfd p = { .fd = fd, .events = POLLIN };
		unsigned int serial;
		ssize_t n;
		char answer[32];

		if (poll(&p, 1, 30000) <= 0) {
			fprintf(stderr, "no question\n");
			return 1;
		}
		n = read(fd, buf, sizeof(buf) - 1);
		if (n <= 0)
			continue;
		buf[n] = '\0';
		if (sscanf(buf, "Q%u-", &serial) != 1)
			continue;
		printf("question %.*s\n", (int)strcspn(buf, "\n"), buf);
		snprintf(answer, sizeof(answer), "A%u=%s\n", serial, argv[1]);
		if (write(fd, answer, strlen(answer)) < 0) {
			perror("write answer");
			return 1;
		}
		answers--;
	}
	close(fd);
	return 0;
}
