/*
 * select, poll and epoll from a user program (tests/user/fd_poll.c): the
 * readiness of every event source through all three calls, edge and
 * one-shot watches, exclusive wake-ups, nested instances, timeouts, bad
 * arguments and signals. No open file is left behind afterwards.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/fs.h>
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

using ktest_uprog::check_run;

const char *const poll_lines[] = {
	"fd_poll: pipe readiness",
	"fd_poll: eventfd readiness",
	"fd_poll: timerfd readiness",
	"fd_poll: signalfd readiness",
	"fd_poll: epoll level, edge and one-shot",
	"fd_poll: epoll argument errors",
	"fd_poll: nested epoll, loops and paths",
	"fd_poll: exclusive wake-ups",
	"fd_poll: EPOLLWAKEUP dropped without the right to block suspend",
	"fd_poll: timeouts and limits",
	"fd_poll: bad pointers",
	"fd_poll: signals interrupt and restart",
	"fd_poll: no descriptor left open",
	"fd_poll: passed",
	nullptr,
};

long open_files(void)
{
	ktest_vfs::settle();
	return (long)get_nr_files_exact();
}

void poll_program(struct ktest *t)
{
	const long before = open_files();
	check_run(t, { "fd_poll", nullptr, poll_lines });
	long after = open_files();
	for (int i = 0; i < 250 && after != before; i++) {
		msleep(20);
		after = open_files();
	}
	KTEST_EXPECT_EQ(t, after, before);
}

} // namespace

KTEST_SUITE(uprog_fd_poll, KTEST_CASE(poll_program));
