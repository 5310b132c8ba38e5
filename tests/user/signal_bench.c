/*
 * Signal benchmark, one per run (argv[1]); prints "result <n>", nanoseconds
 * (guest instructions under icount) per round trip:
 *   signal_rt  a process sends itself SIGUSR1 with kill: the call, the
 *              delivery to a handler on a fresh frame and the sigreturn
 */
#include "uprog.h"
#include <time.h>

#define ROUNDS 4000

static unsigned long ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (unsigned long)ts.tv_sec * 1000000000UL + (unsigned long)ts.tv_nsec;
}

static volatile unsigned long handled;

static void on_usr1(int sig)
{
	(void)sig;
	handled++;
}

static unsigned long bench_signal_rt(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_EQ(sigaction(SIGUSR1, &sa, NULL), 0);
	const pid_t me = getpid();
	for (int i = 0; i < 100; i++)
		kill(me, SIGUSR1);
	unsigned long t0 = ns();
	for (int i = 0; i < ROUNDS; i++)
		kill(me, SIGUSR1);
	unsigned long per = (ns() - t0) / ROUNDS;
	/* Each kill delivered its signal before it returned. */
	CHECK_EQ(handled, 100 + ROUNDS);
	return per;
}

int main(int argc, char **argv)
{
	const char *what = argc > 1 ? argv[1] : "";

	if (!strcmp(what, "signal_rt")) {
		say("result ", (long)bench_signal_rt(), "");
		return 0;
	}
	put("signal_bench: unknown benchmark\n");
	return 2;
}
