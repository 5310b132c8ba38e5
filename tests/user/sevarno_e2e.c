/*
 * The file-label side of the Sevarno end-to-end checks, which busybox has
 * no applet for:
 *   sevarno_e2e getcon FILE        prints the "security.sevarno" label
 *   sevarno_e2e setcon FILE CTX    sets it; prints "ok" or the error name
 *   sevarno_e2e open FILE          opens for reading; "ok" or the error name
 *   sevarno_e2e write FILE         opens for appending and writes a line; the same
 *   sevarno_e2e rmcon FILE         removes the label; "ok" or the error name
 *   sevarno_e2e con                prints the domain it runs in
 *   sevarno_e2e sigusr1            prints "ignored" or "default": what SIGUSR1 does
 *   sevarno_e2e readfd N           reads descriptor N: its first line, "empty" or the error name
 *   sevarno_e2e socket             makes a local datagram socket; "ok" or the error name
 *   sevarno_e2e dgram              sends a datagram through a local socket pair and
 *                                  receives it; "ok" or the name of the first error
 *   sevarno_e2e stream             connects a local stream socket to a listener and
 *                                  sends a byte through; the same
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

static int report(int rc)
{
	if (rc < 0) {
		printf("%s\n", errno == EACCES ? "EACCES" : errno == EINVAL ? "EINVAL" : errno == EPERM ? "EPERM"
			       : strerror(errno));
		return 1;
	}
	printf("ok\n");
	return 0;
}

int main(int argc, char **argv)
{
	if (argc == 3 && !strcmp(argv[1], "getcon")) {
		char buf[256];
		ssize_t n = getxattr(argv[2], "security.sevarno", buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		buf[n] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 4 && !strcmp(argv[1], "setcon"))
		return report(setxattr(argv[2], "security.sevarno", argv[3], strlen(argv[3]), 0));
	if (argc == 3 && !strcmp(argv[1], "rmcon"))
		return report(removexattr(argv[2], "security.sevarno"));
	if (argc == 3 && !strcmp(argv[1], "open")) {
		int fd = open(argv[2], O_RDONLY);
		if (fd >= 0)
			close(fd);
		return report(fd);
	}
	if (argc == 2 && !strcmp(argv[1], "socket")) {
		int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
		if (fd >= 0)
			close(fd);
		return report(fd);
	}
	if (argc == 2 && !strcmp(argv[1], "dgram")) {
		int sv[2];
		char c = 0;
		if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) < 0)
			return report(-1);
		if (send(sv[0], "x", 1, 0) != 1)
			return report(-1);
		if (recv(sv[1], &c, 1, 0) != 1)
			return report(-1);
		if (c != 'x') {
			printf("wrong byte\n");
			return 1;
		}
		return report(0);
	}
	if (argc == 2 && !strcmp(argv[1], "stream")) {
		struct sockaddr_un sa = { .sun_family = AF_UNIX };
		char c = 0;
		memcpy(sa.sun_path, "\0sevarno_e2e", 12);
		socklen_t len = (socklen_t)(sizeof(sa.sun_family) + 12);
		int l = socket(AF_UNIX, SOCK_STREAM, 0);
		if (l < 0 || bind(l, (struct sockaddr *)&sa, len) < 0 || listen(l, 1) < 0)
			return report(-1);
		int cl = socket(AF_UNIX, SOCK_STREAM, 0);
		if (cl < 0 || connect(cl, (struct sockaddr *)&sa, len) < 0)
			return report(-1);
		int a = accept(l, NULL, NULL);
		if (a < 0 || write(cl, "y", 1) != 1 || read(a, &c, 1) != 1)
			return report(-1);
		if (c != 'y') {
			printf("wrong byte\n");
			return 1;
		}
		return report(0);
	}
	if (argc == 2 && !strcmp(argv[1], "con")) {
		char buf[256];
		int fd = open("/proc/self/attr/current", O_RDONLY);
		ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		buf[n] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 2 && !strcmp(argv[1], "sigusr1")) {
		struct sigaction sa;
		sigaction(SIGUSR1, NULL, &sa);
		printf("%s\n", sa.sa_handler == SIG_IGN ? "ignored" : "default");
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "readfd")) {
		char buf[256];
		ssize_t n = read(atoi(argv[2]), buf, sizeof(buf) - 1);
		if (n < 0)
			return report(-1);
		if (n == 0) {
			printf("empty\n");
			return 0;
		}
		buf[n] = 0;
		buf[strcspn(buf, "\n")] = 0;
		printf("%s\n", buf);
		return 0;
	}
	if (argc == 3 && !strcmp(argv[1], "write")) {
		int fd = open(argv[2], O_WRONLY | O_APPEND);
		if (fd < 0)
			return report(fd);
		ssize_t n = write(fd, "x\n", 2);
		close(fd);
		return report(n == 2 ? 0 : -1);
	}
	fprintf(stderr, "usage: sevarno_e2e con | getcon|setcon|rmcon|open|write FILE [CTX]\n");
	return 2;
}
