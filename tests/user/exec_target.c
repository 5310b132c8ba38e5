/*
 * The program exec_run and exec_errors execute: argv[1] names what it
 * checks about the state it was started in; it exits 0 when all holds and
 * reports the first difference otherwise (exit 1).
 *   args             argv and envp are exactly the caller's table
 *   comm             the task name is the file's last path component
 *   fds <c> <k>      descriptor c (close-on-exec) is closed, k is open
 *   signals          a caught signal is back to default, ignored stays
 *                    ignored, the blocked mask is kept
 *   ids ... <u> <e> <g> <eg>  real and effective user and group ids, and
 *                    AT_SECURE set exactly when they differ
 *   caps <e> <p>     capability sets, word 0: effective e, permitted p
 *   script...        started by an interpreter script (argv[1] is the
 *                    script's argument): argv[2..] equal $WANT_ARGS
 */
#include "uprog.h"
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <fcntl.h>

extern char **environ;

/* The table exec_run passes; kept in one place (exec_args.h). */
#include "exec_args.h"

static long num(const char *s)
{
	return strtol(s, 0, 10);
}

/* $WANT_ARGS is the expected argv[2..], separated by '|'. */
static void check_script(int argc, char **argv)
{
	const char *want = getenv("WANT_ARGS");
	const char *want1 = getenv("WANT_ARG1");
	CHECK(want && want1);
	CHECK(strcmp(argv[1], want1) == 0);
	int i = 2;
	while (*want) {
		const char *bar = strchr(want, '|');
		size_t n = bar ? (size_t)(bar - want) : strlen(want);
		CHECK(i < argc);
		if (strlen(argv[i]) != n || memcmp(argv[i], want, n) != 0) {
			say("FAIL argument ", i, " differs:");
			put(argv[i]);
			put("\n");
			_exit(1);
		}
		i++;
		want += n + (bar ? 1 : 0);
		if (!bar)
			break;
	}
	CHECK_EQ(argc, i);
}

int main(int argc, char **argv)
{
	CHECK(argc >= 2);
	const char *mode = argv[1];

	if (!strcmp(mode, "args")) {
		CHECK_EQ(argc, EXEC_ARGC);
		for (int i = 0; i < EXEC_ARGC; i++)
			CHECK(strcmp(argv[i], exec_argv(i)) == 0);
		int n = 0;
		while (environ[n])
			n++;
		CHECK_EQ(n, EXEC_ENVC);
		for (int i = 0; i < EXEC_ENVC; i++)
			CHECK(strcmp(environ[i], exec_envp(i)) == 0);
		/* The strings lie in ascending order: argv[0] lowest, the environment above. */
		CHECK(argv[0] < argv[argc - 1] && argv[argc - 1] < environ[0]);
	} else if (!strcmp(mode, "comm")) {
		char name[17] = { 0 };
		CHECK_EQ(prctl(PR_GET_NAME, name), 0);
		CHECK(strcmp(name, argv[2]) == 0);
	} else if (!strcmp(mode, "fds")) {
		CHECK(argc == 4);
		errno = 0;
		CHECK_EQ(fcntl((int)num(argv[2]), F_GETFD), -1);
		CHECK_EQ(errno, EBADF);
		CHECK(fcntl((int)num(argv[3]), F_GETFD) >= 0);
	} else if (!strcmp(mode, "signals")) {
		struct sigaction sa;
		CHECK_EQ(sigaction(SIGUSR1, 0, &sa), 0);
		CHECK(sa.sa_handler == SIG_DFL);
		CHECK_EQ(sigaction(SIGUSR2, 0, &sa), 0);
		CHECK(sa.sa_handler == SIG_IGN);
		sigset_t blocked;
		CHECK_EQ(sigprocmask(SIG_BLOCK, 0, &blocked), 0);
		CHECK(sigismember(&blocked, SIGHUP));
		stack_t ss;
		CHECK_EQ(sigaltstack(0, &ss), 0);
		CHECK(ss.ss_flags & SS_DISABLE);
	} else if (!strcmp(mode, "ids")) {
		/* The last four arguments (a script puts its own path before them). */
		CHECK(argc >= 6);
		char **ids = argv + argc - 4;
		CHECK_EQ(getuid(), num(ids[0]));
		CHECK_EQ(geteuid(), num(ids[1]));
		CHECK_EQ(getgid(), num(ids[2]));
		CHECK_EQ(getegid(), num(ids[3]));
		/* A program whose ids differ runs in secure mode (the C library's AT_SECURE). */
		CHECK_EQ(getauxval(AT_SECURE), (getuid() != geteuid() || getgid() != getegid()) ? 1UL : 0UL);
	} else if (!strcmp(mode, "caps")) {
		struct { unsigned int version; int pid; } hdr = { 0x20080522, 0 };
		struct { unsigned int effective, permitted, inheritable; } data[2];
		CHECK(argc == 4);
		CHECK_EQ(syscall(SYS_capget, &hdr, data), 0);
		CHECK_EQ(data[0].effective, num(argv[2]));
		CHECK_EQ(data[0].permitted, num(argv[3]));
		CHECK_EQ(data[1].effective | data[1].permitted, 0);
	} else if (!strncmp(mode, "script", 6)) {
		check_script(argc, argv);
	} else {
		put("FAIL exec_target: unknown mode\n");
		return 1;
	}
	return 0;
}
