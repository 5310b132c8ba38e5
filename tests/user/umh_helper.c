/*
 * A program the kernel starts on its own behalf in the user-mode helper
 * and core-dump suites (tests/kernel/umh_ktest.cpp, coredump_ktest.cpp).
 *
 *   umh_helper exit N            exits with status N
 *   umh_helper stdin FILE [...]  copies its standard input to FILE until
 *                                end of file (a core-dump pipe helper)
 *   umh_helper args FILE [...]   writes its argument count and each
 *                                argument's length to FILE ("5 19 4 ...\n"),
 *                                then reads its standard input to end of
 *                                file (a core-dump pipe helper)
 *   umh_helper crash             dies of SIGILL (a helper that crashes)
 *   umh_helper hold MARK GO      a core-dump pipe helper that creates MARK,
 *                                waits (up to 60 s) until GO exists, then
 *                                reads its standard input to end of file
 *   umh_helper -q -- NAME        as modprobe: appends NAME to
 *                                /umhtest/modprobe.log; a NAME starting
 *                                with "slow" first sleeps for a second
 */
#include "uprog.h"
#include <fcntl.h>
#include <stdlib.h>

#define NR_KTEST_CORE_ADOPT 509

static void put_fd(int fd, const char *s)
{
	size_t n = strlen(s);
	if (write(fd, s, n) != (ssize_t)n)
		_exit(13);
}

/* Reads standard input to end of file (the dump a pipe helper is given): 0, or 12 on an error. */
static int drain_stdin(void)
{
	char buf[4096];
	ssize_t n;
	while ((n = read(0, buf, sizeof(buf))) > 0)
		;
	return n < 0 ? 12 : 0;
}

int main(int argc, char **argv)
{
	if (argc >= 3 && strcmp(argv[1], "exit") == 0)
		return atoi(argv[2]);
	if (argc >= 3 && strcmp(argv[1], "stdin") == 0) {
		int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return 10;
		char buf[4096];
		ssize_t n;
		while ((n = read(0, buf, sizeof(buf))) > 0)
			if (write(fd, buf, (size_t)n) != n)
				return 11;
		close(fd);
		return n < 0 ? 12 : 0;
	}
	if (argc >= 4 && strcmp(argv[1], "hold") == 0) {
		int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return 10;
		close(fd);
		for (int i = 0; i < 6000 && access(argv[3], F_OK) != 0; i++)
			usleep(10000);
		return drain_stdin();
	}
	if (argc >= 3 && strcmp(argv[1], "args") == 0) {
		int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			return 10;
		char num[24];
		fmt_num(num, (unsigned long)argc, 0);
		put_fd(fd, num);
		for (int i = 0; i < argc; i++) {
			num[0] = ' ';
			fmt_num(num + 1, strlen(argv[i]), 0);
			put_fd(fd, num);
		}
		put_fd(fd, "\n");
		close(fd);
		return drain_stdin();
	}
	if (argc >= 2 && strcmp(argv[1], "crash") == 0) {
		syscall(NR_KTEST_CORE_ADOPT, 1);
		__asm__ volatile("ud2");
	}
	if (argc >= 4 && strcmp(argv[1], "-q") == 0 && strcmp(argv[2], "--") == 0) {
		if (strncmp(argv[3], "slow", 4) == 0)
			sleep(1);
		int fd = open("/umhtest/modprobe.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
		if (fd < 0)
			return 10;
		put_fd(fd, argv[3]);
		put_fd(fd, "\n");
		close(fd);
		return 0;
	}
	return 99;
}
