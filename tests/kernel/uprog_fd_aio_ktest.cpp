/*
 * Asynchronous I/O from a user program (tests/user/fd_aio.c): after the run
 * no open file is left and the system-wide count of reserved events is back
 * where it was, so every context (including those of a child that exited
 * without destroying them) was torn down; judged on one processor, no page
 * is lost either. The 32-bit calls (tests/user/fd_compat.c, and the i386
 * C-library program tests/user/compat_calls_m32.c) are judged the same way.
 */
#include <varno/aio.h>
#include <varno/cpumask.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/ktest.h>
#include <varno/nodemask.h>
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

using ktest_uprog::check_run;

const char *const aio_lines[] = {
	"fd_aio: contexts", "fd_aio: reads and writes", "fd_aio: errors", "fd_aio: ring limits",
	"fd_aio: eventfd", "fd_aio: moved ring", "fd_aio: migrated ring", "fd_aio: destroy and exit",
	"fd_aio: passed", nullptr,
};
/* With a second node the ring's pages really move there. */
const char *const aio_lines_two_nodes[] = {
	"fd_aio: contexts", "fd_aio: reads and writes", "fd_aio: errors", "fd_aio: ring limits",
	"fd_aio: eventfd", "fd_aio: moved ring", "fd_aio: ring pages moved to the other node",
	"fd_aio: migrated ring", "fd_aio: destroy and exit", "fd_aio: passed", nullptr,
};

const char *const *expected_aio_lines()
{
	return num_node_state(N_MEMORY) > 1 ? aio_lines_two_nodes : aio_lines;
}

struct Held {
	long files;
	unsigned long reserved;

	static Held now()
	{
		ktest_vfs::settle();
		return { (long)get_nr_files_exact(), READ_ONCE(aio_nr) };
	}
	bool operator==(const Held &o) const { return files == o.files && reserved == o.reserved; }
};

/* Runs the program, then waits (generously) for what it held to be released. */
void run_without_leaks(struct ktest *t, const char *program, const char *const *lines)
{
	Held before = Held::now();
	check_run(t, { program, nullptr, lines });
	Held after = Held::now();
	for (int i = 0; i < 250 && !(after == before); i++) {
		msleep(20);
		after = Held::now();
	}
	KTEST_EXPECT_EQ(t, after.files, before.files);
	KTEST_EXPECT_EQ(t, after.reserved, before.reserved);
}

void fd_aio(struct ktest *t) { run_without_leaks(t, "fd_aio", expected_aio_lines()); }

void fd_aio_no_page_leaks(struct ktest *t)
{
	if (num_online_cpus() != 1)
		KTEST_SKIP(t, "free pages are judged on one processor");
	ktest_mm::without_leaks(t, [&] { check_run(t, { "fd_aio", nullptr, expected_aio_lines() }); });
}

const char *const compat_lines[] = {
	"fd_compat: sockets", "fd_compat: fcntl64 locks", "fd_compat: select and poll", "fd_compat: asynchronous I/O",
	"fd_compat: directories, times, open and stat", "fd_compat: passed", nullptr,
};

/* The 32-bit calls (tests/user/fd_compat.c); its lock holders and contexts leave nothing behind. */
void fd_compat(struct ktest *t) { run_without_leaks(t, "fd_compat", compat_lines); }

/*
 * A real i386 program on the C library (tests/user/compat_calls_m32.c):
 * its start-up and threads need set_thread_area and the i386 clone; then
 * the 32-bit signal, timer, clock and move_pages entries, the 16-bit chown
 * calls and bdflush, each line exact.
 */
const char *const compat_calls_lines[] = {
	"compat32: fork: child exit status 7\n",
	"compat32: thread: tls main 1, thread 2, own copies\n",
	"compat32: get_thread_area: entry 12, base the thread pointer, limit 0xfffff, flags 0x51\n",
	"compat32: sigpending 0x200\n",
	"compat32: rt_sigtimedwait 10, si_signo 10, si_code -6, sender this process\n",
	"compat32: rt_sigtimedwait on nothing: -11 after the full 10 ms\n",
	"compat32: setitimer: old value 0 s 0 us; getitimer: interval 0 s 0 us, at most 10 s left\n",
	"compat32: setitimer: SIGALRM delivered 1 time(s), timer now 0 s 0 us\n",
	"compat32: timer_settime: old 0 s 0 ns; timer_gettime: interval 0 s 0 ns, at most 10 s left\n",
	"compat32: timer expired: signal 12, si_code -2, timer this one, value 42\n",
	"compat32: clock_gettime: realtime agrees with time(), nanoseconds in range\n",
	"compat32: clock_getres: monotonic 0 s 1 ns\n",
	"compat32: clock_nanosleep: slept 10 ms\n",
	"compat32: clock_nanosleep cut short: -4, remaining time written; siginfo handler saw signal 14, code 0x80\n",
	"compat32: clock_settime as root: 0\n",
	"compat32: clock_adjtime: state 5, tick 10000 us, tai 0, time now, reserved words kept\n",
	"compat32: move_pages: status 0 -14\n",
	"compat32: chown16: file 1000:2000, link 300:400\n",
	"compat32: bdflush: 0; function 1 ends the caller with status 0\n",
	"compat32: SCM_RIGHTS: 1 descriptor(s), record length 16, the pipe yes, flags 0x0\n",
	"compat32: SCM_RIGHTS into 16 bytes: 1 descriptor(s), record length 16, flags 0x8\n",
	"compat32: SCM_CREDENTIALS: type 2, record length 24, control length 24, pid this process, uid 0\n",
	"compat32: SO_RCVTIMEO: 2 s 500000 us, length 8\n",
	"compat32: wireless name request: lo -95, missing device -19\n",
	"compat32: passed\n",
	nullptr,
};

void compat_calls_i386(struct ktest *t) { run_without_leaks(t, "compat_calls_m32", compat_calls_lines); }

} // namespace

KTEST_SUITE(uprog_fd_aio, KTEST_CASE(fd_aio), KTEST_CASE(fd_aio_no_page_leaks));
KTEST_SUITE(uprog_fd_compat, KTEST_CASE(fd_compat), KTEST_CASE(compat_calls_i386));
