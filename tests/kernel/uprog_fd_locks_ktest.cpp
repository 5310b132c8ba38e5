/*
 * Record locks, flock locks, leases and I/O signals from a user program
 * (tests/user/fd_locks.c), one part per run. After every run no open file
 * and no held lock is left: the lock list (read through its sequential-file
 * walk) is empty again.
 */
#include <varno/ktest.h>
#include <varno/delay.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

// Counts open files only after ktest_vfs::settle(), because releases may still be queued when a
// program has exited. run_part calls it on both sides of a run, so the two figures are taken the
// same way.
long open_files(void)
{
	ktest_vfs::settle();
	return (long)get_nr_files_exact();
}

/* Lines of the system-wide lock list: one per held lock and one per waiter. */
long held_lock_lines(void)
{
	// The list's handlers are called directly on a zeroed file on the stack, with no inode, so
	// reading the locks does not itself add to the open-file count.
	struct file f = {};
	long lines = 0;

	// -1 cannot equal the 0 that run_part expects, so a list that did not open fails the test
	// instead of passing as empty.
	if (proc_locks_operations.open(nullptr, &f))
		return -1;
	auto *m = static_cast<struct seq_file *>(f.private_data);
	// An ordinary seq_file read allocates the buffer on first use. This walk bypasses it, so size
	// and buf are set by hand before show writes into them.
	m->size = 4096;
	m->buf = static_cast<char *>(kmalloc(m->size, GFP_KERNEL));
	if (m->buf) {
		loff_t pos = 0;
		for (void *v = m->op->start(m, &pos); v; v = m->op->next(m, v, &pos)) {
			// Starting each record at the front of the buffer means the 4096 bytes have to hold
			// one record, not the whole list. A lock with one waiter prints two lines and adds 2
			// to the total.
			m->count = 0;
			m->op->show(m, v);
			for (size_t i = 0; i < m->count; i++)
				lines += m->buf[i] == '\n';
		}
		// start may take the list's locks even when it returns null, so stop follows it for an
		// empty list as well. v is null once the loop has ended.
		m->op->stop(m, nullptr);
	}
	// The seq_file release frees the buffer together with m, so there is no kfree here.
	proc_locks_operations.release(nullptr, &f);
	return lines;
}

/* Runs one part; open files and held locks must come back to where they were. */
void run_part(struct ktest *t, const char *part, const char *const *lines)
{
	const char *const args[] = { part, nullptr };
	const long before = open_files();
	ktest_uprog::check_run(t, { "fd_locks", args, lines });
	long after = open_files();
	// Waits at most 250 times 20 ms, about 5 seconds, for late releases; an equal count ends the
	// loop at once.
	for (int i = 0; i < 250 && after != before; i++) {
		msleep(20);
		after = open_files();
	}
	KTEST_EXPECT_EQ(t, after, before);
	// Compared with zero and not with a figure from before the run, so a lock held by some other
	// process fails it too. It comes after the wait because flock and ofd locks last until their
	// open file is released.
	KTEST_EXPECT_EQ(t, held_lock_lines(), 0L);
}

const char *const posix_lines[] = {
	"fd_locks: posix ranges merge, split and convert",
	"fd_locks: posix conflicts and a waiter woken by the unlock",
	"fd_locks: posix lock types follow the open mode",
	"fd_locks: passed",
	nullptr,
};
const char *const deadlock_lines[] = { "fd_locks: deadlock between two processes refused with -35", nullptr };
const char *const flock_lines[] = {
	"fd_locks: flock locks and record locks are independent",
	"fd_locks: flock waiter woken by the unlock",
	nullptr,
};
const char *const close_lines[] = {
	"fd_locks: record locks go with any close by their process",
	"fd_locks: flock and ofd locks go with the last close of the open file",
	nullptr,
};
const char *const ofd_lines[] = {
	"fd_locks: ofd locks conflict between open files of one process",
	"fd_locks: ofd locks wait instead of reporting a deadlock",
	nullptr,
};
const char *const lease_lines[] = {
	"fd_locks: read lease broken by an open for writing, its breaker listed",
	"fd_locks: lease break signal chosen with F_SETSIG",
	"fd_locks: lease refusals and removal at close",
	nullptr,
};
const char *const leasetime_lines[] = {
	"fd_locks: unanswered lease removed after the lease-break time",
	"fd_locks: write lease taken again after a downgrade outlives the old deadline",
	nullptr,
};
const char *const mand_lines[] = {
	"fd_locks: mandatory locks refuse overlapping reads, writes, truncation and shared mappings",
	"fd_locks: mandatory locks make blocking accesses wait, until the mode changes",
	"fd_locks: mandatory-lock mode bits are advisory without the mount option",
	nullptr,
};
const char *const async_lines[] = {
	"fd_locks: O_ASYNC pipe sends SIGIO to its owner",
	"fd_locks: F_SETSIG delivers the descriptor and band",
	"fd_locks: owners and signal numbers",
	nullptr,
};
const char *const rights_lines[] = {
	"fd_locks: an owner signals only the tasks its users may signal",
	"fd_locks: the target's effective user plays no part",
	"fd_locks: a full real-time queue falls back to SIGIO",
	"fd_locks: an owner that exited gets nothing",
	"fd_locks: passed",
	nullptr,
};
const char *const fcntl_lines[] = { "fd_locks: descriptor and file flags, duplication, path-only descriptors", nullptr };
const char *const errors_lines[] = { "fd_locks: error table", nullptr };

void posix_ranges(struct ktest *t) { run_part(t, "posix", posix_lines); }
void deadlock(struct ktest *t) { run_part(t, "deadlock", deadlock_lines); }
void flock_locks(struct ktest *t) { run_part(t, "flock", flock_lines); }
void close_drops(struct ktest *t) { run_part(t, "close", close_lines); }
void ofd_locks(struct ktest *t) { run_part(t, "ofd", ofd_lines); }
void leases(struct ktest *t) { run_part(t, "lease", lease_lines); }

/* A holder that never answers: the break time (one second here) lets the opener through. */
void lease_time(struct ktest *t)
{
	// The break time is one setting for the whole system, so the old value is put back once
	// run_part has returned and the program no longer depends on it.
	const int saved = lease_break_time;

	lease_break_time = 1;
	run_part(t, "leasetime", leasetime_lines);
	lease_break_time = saved;
}

/* Mandatory locking on a tmpfs mounted with the "mand" option. */
void mandatory_locks(struct ktest *t) { run_part(t, "mand", mand_lines); }
void async_signals(struct ktest *t) { run_part(t, "async", async_lines); }
void owner_rights(struct ktest *t) { run_part(t, "rights", rights_lines); }
void fcntl_flags(struct ktest *t) { run_part(t, "fcntl", fcntl_lines); }
void error_table(struct ktest *t) { run_part(t, "errors", errors_lines); }

} // namespace

KTEST_SUITE(uprog_fd_locks, KTEST_CASE(posix_ranges), KTEST_CASE(deadlock), KTEST_CASE(flock_locks), KTEST_CASE(close_drops),
	    KTEST_CASE(ofd_locks), KTEST_CASE(leases), KTEST_CASE(lease_time),
	    KTEST_CASE(mandatory_locks), KTEST_CASE(async_signals), KTEST_CASE(fcntl_flags),
	    KTEST_CASE(error_table),
	    KTEST_CASE(owner_rights));
