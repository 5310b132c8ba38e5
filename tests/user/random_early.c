/*
 * getrandom before the generator is initialised: a non-blocking call
 * fails with EAGAIN, a blocking one waits (a signal ends the wait with
 * EINTR), and reading the blocking pool without entropy fails with EAGAIN
 * (or reads what little entropy it holds).
 * With the argument "ready" (the generator was already initialised) both
 * calls succeed at once. Prints "random_early: passed" when all hold.
 */
#include "uprog.h"

#define GRND_NONBLOCK 1
#define GRND_RANDOM 2

static long grnd(void *buf, size_t count, unsigned int flags)
{
	long r = syscall(SYS_getrandom, buf, count, flags);
	return r < 0 ? -errno : r;
}

static void on_alarm(int sig) { (void)sig; }

int main(int argc, char **argv)
{
	unsigned char buf[32];
	int ready = argc > 1 && !strcmp(argv[1], "ready");

	if (ready) {
		CHECK_EQ(grnd(buf, sizeof(buf), GRND_NONBLOCK), 32);
		CHECK_EQ(grnd(buf, sizeof(buf), 0), 32);
		put("random_early: the generator was ready\n");
		put("random_early: passed\n");
		return 0;
	}

	CHECK_EQ(grnd(buf, sizeof(buf), GRND_NONBLOCK), -EAGAIN);
	/*
	 * The blocking pool answers from what entropy it holds: nothing yet
	 * (EAGAIN) or, once keyboard, mouse or interrupt timings have been
	 * credited, a short read; never more than was asked.
	 */
	long r = grnd(buf, sizeof(buf), GRND_RANDOM | GRND_NONBLOCK);
	if (r != -EAGAIN)
		CHECK(r > 0 && r <= (long)sizeof(buf));

	/* Blocks until a signal: the handler has no SA_RESTART, so the call ends with EINTR. */
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_alarm;
	CHECK_EQ(sigaction(SIGALRM, &sa, 0), 0);
	alarm(1);
	CHECK_EQ(grnd(buf, sizeof(buf), 0), -EINTR);
	put("random_early: getrandom waits for the generator\n");
	put("random_early: passed\n");
	return 0;
}
