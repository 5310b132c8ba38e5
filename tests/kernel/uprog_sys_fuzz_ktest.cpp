/*
 * Random system calls from unprivileged user processes (tests/user/sys_fuzz.c):
 * the kernel stays up and reports nothing, and once the program has reaped
 * its processes no task and no open file is left behind and, judged on one
 * processor, no page. The soak runs the calls for a minute on four
 * processors (by name).
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/fs.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/sprintf.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

using ktest_uprog::check_run;

const char *const lines[] = { "sys_fuzz: ", "sys_fuzz: passed", nullptr };

/*
 * A count once deferred work has settled it: polls (generously) until it comes
 * back to want or below (a thread or file of an earlier suite may still have
 * been on its way out when want was taken: fewer is not a leak).
 */
template <typename Count>
long settled(Count count, long want)
{
	long now = count();
	for (int i = 0; i < 250 && now > want; i++) {
		msleep(20);
		now = count();
	}
	return now;
}

long open_files(void)
{
	ktest_vfs::settle();
	return (long)get_nr_files_exact();
}

/* Tasks but work-queue workers, which their pools start and retire as load comes and goes. */
long threads(void)
{
	long n = 0;
	struct task_struct *p, *th;
	rcu_read_lock();
	for_each_process_thread(p, th)
		if (!(th->flags & PF_WQ_WORKER))
			n++;
	rcu_read_unlock();
	return n;
}

void run(struct ktest *t, const char *seconds, const char *procs)
{
	const char *const args[] = { seconds, procs, nullptr };
	const long files = open_files(), tasks = threads();
	check_run(t, { "sys_fuzz", args, lines });
	KTEST_EXPECT(t, settled(threads, tasks) <= tasks);
	KTEST_EXPECT(t, settled(open_files, files) <= files);
}

void fuzz(struct ktest *t) { run(t, "3", "4"); }

/* Short runs between settled free-page counts: no page lost in every window (judged on one processor). */
void fuzz_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	const char *const args[] = { "1", "2", nullptr };
	ktest_mm::without_leaks(t, [&] { check_run(t, { "sys_fuzz", args, lines }); });
}

void fuzz_soak(struct ktest *t)
{
	if (!ktest_named("uprog_sys_fuzz_soak"))
		KTEST_SKIP(t, "a soak: run it by name");
	char seconds[16];
	snprintf(seconds, sizeof(seconds), "%u", ktest_uprog::soak_seconds());
	run(t, seconds, "8");
}

} // namespace

KTEST_SUITE(uprog_sys_fuzz, KTEST_CASE(fuzz), KTEST_CASE(fuzz_no_page_leaks));
KTEST_SUITE(uprog_sys_fuzz_soak, KTEST_CASE(fuzz_soak));
