/*
 * inotify and fanotify from user programs (tests/user/fd_inotify.c and
 * fd_fanotify.c), each run ending with no instance, group, watch, mark or
 * queued record left in the system once its descriptors are gone.
 */
#include <varno/fsnotify_backend.h>
#include <varno/bitops.h>
#include <varno/kernel.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/sched/user.h>
#include "ktest_uprog.h"
#include "../../fs/notify/inotify/inotify.h"
#include "../../fs/notify/fanotify/fanotify.h"

namespace {

using ktest_uprog::check_run;

const char *const inotify_lines[] = {
	"fd_inotify: errors",
	"fd_inotify: create, modify, attrib, open, close, delete",
	"fd_inotify: move cookies",
	"fd_inotify: oneshot, mask_add, ignored",
	"fd_inotify: names, numbers and limits",
	"fd_inotify: queue overflow",
	"fd_inotify: unmount",
	"fd_inotify: poll",
	"fd_inotify: 32-bit calls",
	"fd_inotify: passed",
	nullptr,
};
const char *const fanotify_lines[] = {
	"fd_fanotify: refused permission marks do not taint",
	"fd_fanotify: errors",
	"fd_fanotify: mount marks and records",
	"fd_fanotify: mount marks beside a watched directory",
	"fd_fanotify: permission events",
	"fd_fanotify: permission answered while its record is delivered",
	"fd_fanotify: mark limit",
	"fd_fanotify: queue overflow record",
	"fd_fanotify: group limit",
	"fd_fanotify: fdinfo beside the last close of an ignored pipe",
	"fd_fanotify: unprivileged",
	"fd_fanotify: 32-bit calls",
	"fd_fanotify: passed",
	nullptr,
};

struct Held {
	long in_marks, in_events, fan_marks, fan_events;
	int devs, watches, listeners;

	static Held now()
	{
		return { atomic_long_read(&inotify_live_marks), atomic_long_read(&inotify_live_events),
			 atomic_long_read(&fanotify_live_marks), atomic_long_read(&fanotify_live_events),
			 atomic_read(&root_user.inotify_devs),	 atomic_read(&root_user.inotify_watches),
			 atomic_read(&root_user.fanotify_listeners) };
	}
	bool operator==(const Held &o) const
	{
		return in_marks == o.in_marks && in_events == o.in_events && fan_marks == o.fan_marks &&
		       fan_events == o.fan_events && devs == o.devs && watches == o.watches &&
		       listeners == o.listeners;
	}
};

/* Runs the program, then waits (generously) for what it held to be released. */
void run_without_leaks(struct ktest *t, const char *program, const char *const *lines)
{
	Held before = Held::now();
	check_run(t, { program, nullptr, lines });
	Held after = Held::now();
	for (int i = 0; i < 1000 && !(after == before); i++) {
		flush_delayed_fput();
		fsnotify_mark_destroy_list();
		msleep(10);
		after = Held::now();
	}
	KTEST_EXPECT_EQ(t, after.in_marks, before.in_marks);
	KTEST_EXPECT_EQ(t, after.in_events, before.in_events);
	KTEST_EXPECT_EQ(t, after.fan_marks, before.fan_marks);
	KTEST_EXPECT_EQ(t, after.fan_events, before.fan_events);
	KTEST_EXPECT_EQ(t, after.devs, before.devs);
	KTEST_EXPECT_EQ(t, after.watches, before.watches);
	KTEST_EXPECT_EQ(t, after.listeners, before.listeners);
}

void fd_inotify(struct ktest *t) { run_without_leaks(t, "fd_inotify", inotify_lines); }
/*
 * The program checks that only a permission mark that is made sets the user
 * taint, so the run starts without it (an earlier run or suite may have
 * set it); a taint that was there stays.
 */
void fd_fanotify(struct ktest *t)
{
	const bool was_tainted = test_taint(TAINT_USER);

	clear_bit(TAINT_USER, &tainted_mask);
	run_without_leaks(t, "fd_fanotify", fanotify_lines);
	KTEST_EXPECT(t, test_taint(TAINT_USER));
	if (was_tainted)
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
}

} // namespace

KTEST_SUITE(uprog_fd_notify, KTEST_CASE(fd_inotify), KTEST_CASE(fd_fanotify));
