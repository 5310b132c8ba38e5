/*
 * Event files from a user program (tests/user/fd_events.c): eventfd
 * counters, signalfd records, timer files and user-fault descriptors, each
 * part in a run of its own, then the error table of all four and the 32-bit
 * entry points. No open file
 * is left behind by any run.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/fs.h>
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

long open_files(void)
{
	ktest_vfs::settle();
	return (long)get_nr_files_exact();
}

/* Runs one part of the program; the open-file count must come back to where it was. */
void run_part(struct ktest *t, const char *part, const char *const *lines)
{
	const char *const args[] = { part, nullptr };
	const long before = open_files();
	ktest_uprog::check_run(t, { "fd_events", args, lines });
	long after = open_files();
	for (int i = 0; i < 250 && after != before; i++) {
		msleep(20);
		after = open_files();
	}
	KTEST_EXPECT_EQ(t, after, before);
}

const char *const eventfd_lines[] = {
	"fd_events: eventfd counter and semaphore modes", "fd_events: eventfd overflow limit and blocking", nullptr,
};
const char *const signalfd_lines[] = {
	"fd_events: signalfd records and set update", "fd_events: signalfd child records and wake-ups", nullptr,
};
const char *const timerfd_lines[] = {
	"fd_events: timerfd one-shot, settime and gettime",
	"fd_events: timerfd periodic counts, absolute times and set ticks", "fd_events: timerfd cancel on clock set",
	"fd_events: timerfd alarm clocks", nullptr,
};
const char *const uffd_lines[] = {
	"fd_events: userfaultfd handshake", "fd_events: userfaultfd register",
	"fd_events: userfaultfd faults resolved by copy and zero page", "fd_events: userfaultfd close wakes faults",
	nullptr,
};
const char *const errors_lines[] = { "fd_events: error table", nullptr };
const char *const compat_lines[] = { "fd_events: 32-bit entry points", nullptr };

void eventfd(struct ktest *t) { run_part(t, "eventfd", eventfd_lines); }
void signalfd(struct ktest *t) { run_part(t, "signalfd", signalfd_lines); }
void timerfd(struct ktest *t) { run_part(t, "timerfd", timerfd_lines); }
void userfaultfd(struct ktest *t) { run_part(t, "uffd", uffd_lines); }
void errors(struct ktest *t) { run_part(t, "errors", errors_lines); }
void compat(struct ktest *t) { run_part(t, "compat", compat_lines); }

} // namespace

KTEST_SUITE(uprog_fd_events, KTEST_CASE(eventfd), KTEST_CASE(signalfd), KTEST_CASE(timerfd), KTEST_CASE(userfaultfd),
	    KTEST_CASE(errors), KTEST_CASE(compat));
