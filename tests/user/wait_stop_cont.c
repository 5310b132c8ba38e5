/*
 * Stops and continuations of a child reported to its waiting parent while a
 * sibling sends the signals, as job control and stress-ng's wait stressor do.
 *
 * In step: the sibling stops the child, waits until the parent has seen the
 * stop, continues it and waits until the parent has seen the continuation;
 * the parent takes turns with waitpid, wait3, wait4 and waitid (WUNTRACED or
 * WSTOPPED with WCONTINUED) and must get exactly these reports, in order, with
 * the child's pid, SIGSTOP and the continuation marks. A report the sleeping
 * waiter is not woken for shows as a wait that does not end in time (an alarm
 * ends it and the program fails).
 *
 * Racing: the sibling stops and continues the child as fast as it can, as the
 * stressor does, while the parent collects whatever is reported: only stops
 * by SIGSTOP and continuations (how many the child completes depends on how
 * the three are scheduled). After the last continuation and what it left to
 * report, nothing is pending, and a stop and continuation in step are
 * reported once each again.
 */
#include "uprog.h"
#include <sys/prctl.h>

#define STEPS 200
#define RACE_PAIRS 3000

static volatile sig_atomic_t alarmed;

static void on_alarm(int sig)
{
	(void)sig;
	alarmed = 1;
}

enum report { STOPPED, CONTINUED, OTHER, SIBLING_EXITED };

static pid_t sibling;

/* A SIGALRM in ms milliseconds (0: none). */
static void alarm_ms(long ms)
{
	struct itimerval it = { { 0, 0 }, { ms / 1000, (ms % 1000) * 1000 } };
	CHECK_EQ(setitimer(ITIMER_REAL, &it, 0), 0);
}

/*
 * One blocking wait for child r by the call of turn (0 waitpid, 1 wait3,
 * 2 wait4, 3 waitid): what it reported; -1 with errno set if the call failed.
 * wait3 waits for any child and may collect the sibling's exit instead.
 */
static int wait_report(pid_t r, int turn)
{
	int status = 0;
	pid_t got;

	switch (turn % 4) {
	case 0:
		got = waitpid(r, &status, WUNTRACED | WCONTINUED);
		break;
	case 1:
		got = wait3(&status, WUNTRACED | WCONTINUED, 0);
		break;
	case 2: {
		struct rusage ru;
		got = wait4(r, &status, WUNTRACED | WCONTINUED, &ru);
		break;
	}
	default: {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		if (waitid(P_PID, (id_t)r, &si, WSTOPPED | WCONTINUED) < 0)
			return -1;
		CHECK_EQ(si.si_signo, SIGCHLD);
		CHECK_EQ(si.si_pid, r);
		if (si.si_code == CLD_STOPPED && si.si_status == SIGSTOP)
			return STOPPED;
		if (si.si_code == CLD_CONTINUED && si.si_status == SIGCONT)
			return CONTINUED;
		say("waitid code ", si.si_code, "");
		say("  status ", si.si_status, "");
		return OTHER;
	}
	}
	if (got < 0)
		return -1;
	if (got == sibling) {
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		return SIBLING_EXITED;
	}
	CHECK_EQ(got, r);
	if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP)
		return STOPPED;
	if (WIFCONTINUED(status))
		return CONTINUED;
	say("wait status ", status, "");
	return OTHER;
}

/*
 * A wait that must report `want` within 10 s. A report the waiter was not
 * woken for is found only when the alarm wakes it: that fails too.
 */
static void expect_report(pid_t r, int turn, int want)
{
	alarmed = 0;
	alarm_ms(10000);
	int got = wait_report(r, turn);
	alarm_ms(0);
	if (alarmed) {
		say("FAIL: nothing reported in 10 s, call ", turn % 4, want == STOPPED ? " (a stop)" : " (a continuation)");
		_exit(1);
	}
	CHECK_EQ(got, want);
}

/* A child that dies with the parent: a failed check leaves nothing behind. */
static void die_with_parent(pid_t parent)
{
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, SIGKILL), 0);
	if (getppid() != parent)
		_exit(1);
}

static void put_byte(int fd)
{
	char c = 1;
	CHECK_EQ(write(fd, &c, 1), 1);
}

static void get_byte(int fd)
{
	char c;
	CHECK_EQ(read(fd, &c, 1), 1);
}

int main(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	CHECK_EQ(sigaction(SIGALRM, &sa, 0), 0);

	pid_t self = getpid();
	pid_t r = fork();
	CHECK(r >= 0);
	if (r == 0) {
		die_with_parent(self);
		for (;;)
			pause();
	}

	/* seen: the parent tells the sibling it got a report; go: it lets the sibling race. */
	int seen[2], go[2];
	CHECK_EQ(pipe(seen), 0);
	CHECK_EQ(pipe(go), 0);
	pid_t k = fork();
	CHECK(k >= 0);
	sibling = k;
	if (k == 0) {
		die_with_parent(self);
		close(seen[1]);
		close(go[1]);
		for (int i = 0; i < STEPS; i++) {
			CHECK_EQ(kill(r, SIGSTOP), 0);
			get_byte(seen[0]);
			CHECK_EQ(kill(r, SIGCONT), 0);
			get_byte(seen[0]);
		}
		get_byte(go[0]);
		for (int i = 0; i < RACE_PAIRS; i++) {
			CHECK_EQ(kill(r, SIGSTOP), 0);
			sched_yield();
			CHECK_EQ(kill(r, SIGCONT), 0);
		}
		_exit(0);
	}
	close(seen[0]);
	close(go[0]);

	for (int i = 0; i < STEPS; i++) {
		expect_report(r, 2 * i, STOPPED);
		put_byte(seen[1]);
		expect_report(r, 2 * i + 1, CONTINUED);
		put_byte(seen[1]);
	}
	put("wait_stop_cont: every stop and continuation reported once, in order\n");

	/*
	 * Racing: the reports are collected until the sibling is done; the last
	 * signal it sent was a SIGCONT, so the child ends up running.
	 */
	put_byte(go[1]);
	for (int turn = 0;; turn++) {
		int status;
		pid_t done = waitpid(k, &status, WNOHANG);
		if (done == k) {
			CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
			break;
		}
		CHECK_EQ(done, 0);
		/* A blocking wait may outlast the sibling: the alarm cuts it short. */
		alarm_ms(100);
		int got = wait_report(r, turn);
		alarm_ms(0);
		if (got < 0) {
			CHECK_EQ(errno, EINTR);
			alarmed = 0;
			continue;
		}
		CHECK(got != OTHER);
		if (got == SIBLING_EXITED)
			break;
	}
	/* What the last SIGCONT left to report, if anything, is a continuation or the stop it cut short. */
	for (;;) {
		int status = 0;
		pid_t got = waitpid(r, &status, WUNTRACED | WCONTINUED | WNOHANG);
		CHECK(got >= 0);
		if (got == 0)
			break;
		CHECK(WIFCONTINUED(status) || (WIFSTOPPED(status) && WSTOPSIG(status) == SIGSTOP));
	}
	put("wait_stop_cont: racing stops and continuations reported as such\n");

	/* The child runs again and nothing is pending: a stop in step is reported once. */
	CHECK_EQ(kill(r, SIGSTOP), 0);
	expect_report(r, 0, STOPPED);
	CHECK_EQ(waitpid(r, 0, WUNTRACED | WCONTINUED | WNOHANG), 0);
	CHECK_EQ(kill(r, SIGCONT), 0);
	expect_report(r, 3, CONTINUED);
	CHECK_EQ(waitpid(r, 0, WUNTRACED | WCONTINUED | WNOHANG), 0);

	CHECK_EQ(kill(r, SIGKILL), 0);
	int status = wait_status(r);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
	CHECK_EQ(waitpid(-1, 0, WNOHANG), -1);
	CHECK_EQ(errno, ECHILD);
	put("wait_stop_cont: after the race a stop and continuation are reported once each\n");
	return 0;
}
