/*
 * The task limit derived from memory, the "threads-max" write rule, the
 * "coredump_filter=" value, and the flag and option checks of clone,
 * wait4 and waitid with the error each combination reports.
 */
#include <gtest/gtest.h>

#include "host_prefix.h"
/* The C library's <sched.h>, which gtest includes, has records of these names. */
#define sched_param varno_sched_param
// These renames must come after gtest has pulled in the C library's header and before the headers
// below; they are undone afterwards so that the test code sees the plain names again.
#define sched_attr varno_sched_attr
#include <varno/types.h>
#include <varno/errno.h>
#include <uapi/varno/wait.h>
#include "../../../kernel/fork_rules.h"
#undef sched_param
#undef sched_attr
#include "host_unprefix.h"

namespace {

/* Clone flags by value (the host C library has its own names for them). */
constexpr unsigned long SIGCHLD_ = 17;
constexpr unsigned long VM = 0x100, FS = 0x200, FILES = 0x400, SIGHAND = 0x800, PARENT = 0x8000,
			THREAD = 0x10000, NEWNS = 0x20000, UNTRACED = 0x800000, NEWUSER = 0x10000000,
			NEWPID = 0x20000000;

// 262144 pages of 4096 bytes are 1 GiB.
constexpr unsigned long PAGES_PER_GIB = 262144;

// 1 GiB divided among 8192 tasks is 128 KiB each, or eight stacks of 16 KiB. Sixteen pages hold
// only 64 KiB, less than one such share, so the minimum applies. The minimum also overrides the
// cap: a suggestion of 5 still gives MIN_THREADS.
TEST(ForkMaxThreads, FollowsMemorySize)
{
	struct Case {
		const char *what;
		unsigned long pages;
		u64 cap;
		int want;
	} cases[] = {
		{ "1 GiB: one task per 8 stacks", PAGES_PER_GIB, MAX_THREADS, 8192 },
		{ "4 GiB", 4 * PAGES_PER_GIB, MAX_THREADS, 32768 },
		{ "tiny memory is raised to the minimum", 16, MAX_THREADS, MIN_THREADS },
		{ "a lower suggestion wins", PAGES_PER_GIB, 1000, 1000 },
		{ "a suggestion below the minimum is raised", PAGES_PER_GIB, 5, MIN_THREADS },
		{ "a page count too large to multiply gives the maximum", ~0UL, MAX_THREADS, MAX_THREADS },
	};
	for (const auto &c : cases)
		EXPECT_EQ(fork_max_threads_for(c.pages, c.cap), c.want) << c.what;
}

TEST(ForkMaxThreads, SysctlWrite)
{
	// Carried through the whole test, so each check depends on the writes before it.
	int max_threads = 4096;

	EXPECT_EQ(fork_max_threads_write(10, PAGES_PER_GIB, &max_threads), -EINVAL);
	EXPECT_EQ(max_threads, 4096) << "a rejected write leaves the limit";
	EXPECT_EQ(fork_max_threads_write(MAX_THREADS + 1, PAGES_PER_GIB, &max_threads), -EINVAL);
	// A request outside the fixed bounds is an error, but one that only exceeds what memory allows
	// succeeds and is lowered: 100000 is stored as 8192.
	EXPECT_EQ(fork_max_threads_write(100000, PAGES_PER_GIB, &max_threads), 0);
	EXPECT_EQ(max_threads, 8192) << "a value above what memory allows stores what memory allows";
	EXPECT_EQ(fork_max_threads_write(MIN_THREADS, PAGES_PER_GIB, &max_threads), 0);
	EXPECT_EQ(max_threads, MIN_THREADS);
}

// The option value is moved up by two bits, so 0x33 becomes 0xcc. The mask 0x7fc covers bits 2 to
// 10, which leaves nine usable bits in the option.
TEST(ForkDumpFilter, OptionValue)
{
	EXPECT_EQ(fork_dump_filter_from(0x33), 0xccUL);
	EXPECT_EQ(fork_dump_filter_from(0), 0UL);
	EXPECT_EQ(fork_dump_filter_from(~0UL), 0x7fcUL) << "only the known filter bits remain";
}

// Rows that break two rules pin down the order: sharing fs with a new namespace is refused first,
// then the missing privilege, then the thread rules. A caller therefore sees -EPERM only when the
// fs check has passed.
TEST(ForkCloneFlags, ErrorsInOrder)
{
	struct Case {
		const char *what;
		unsigned long flags;
		// False does no harm to flags without NEWUSER, as the plain fork row shows.
		bool may_userns;
		int want;
	} cases[] = {
		{ "plain fork", SIGCHLD_, false, 0 },
		{ "a thread with everything it needs", THREAD | SIGHAND | VM, false, 0 },
		{ "new mount namespace with shared fs", NEWNS | FS, true, -EINVAL },
		{ "new user namespace with shared fs", NEWUSER | FS, true, -EINVAL },
		{ "new user namespace, unprivileged", NEWUSER, false, -EPERM },
		{ "new user namespace, allowed", NEWUSER, true, 0 },
		{ "shared fs is checked before the privilege", NEWUSER | FS, false, -EINVAL },
		{ "thread without shared handlers", THREAD | VM, false, -EINVAL },
		{ "shared handlers without shared memory", SIGHAND, false, -EINVAL },
		{ "the privilege is checked before the thread rules", NEWUSER | THREAD, false, -EPERM },
		{ "kernel-thread flags", VM | UNTRACED | FS | FILES | SIGCHLD_, false, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(fork_check_clone_flags(c.flags, c.may_userns), c.want) << c.what;
}

// The pairing is what gets refused: PARENT passes for an ordinary task but not for a namespace's
// init, and NEWPID passes until THREAD is added. Being init alone does not prevent creating a
// thread.
TEST(ForkCloneFlags, CopyProcessChecks)
{
	struct Case {
		const char *what;
		unsigned long flags;
		bool ns_init;
		int want;
	} cases[] = {
		{ "same parent from an ordinary task", PARENT, false, 0 },
		{ "same parent from a namespace's init", PARENT, true, -EINVAL },
		{ "a thread of a namespace's init", THREAD | SIGHAND | VM, true, 0 },
		{ "a thread in a new user namespace", THREAD | NEWUSER, false, -EINVAL },
		{ "a thread in a new pid namespace", THREAD | NEWPID, false, -EINVAL },
		{ "a process in a new pid namespace", NEWPID, false, 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(copy_process_check_flags(c.flags, c.ns_init), c.want) << c.what;
}

// No option at all is valid here, while asking for WEXITED is refused. One unaccepted bit spoils
// the whole value, as WNOHANG with WNOWAIT shows.
TEST(WaitOptions, Wait4)
{
	// The casts give the list a single element type, which a braced list in a range-based for
	// needs.
	for (int ok : { 0, WNOHANG, WUNTRACED, WCONTINUED, (int)__WNOTHREAD, (int)__WALL, (int)__WCLONE,
			WNOHANG | WUNTRACED | WCONTINUED | (int)__WALL })
		EXPECT_EQ(wait_check_wait4_options(ok), 0) << std::hex << ok;
	for (int bad : { WEXITED, WNOWAIT, 0x10, WNOHANG | WNOWAIT })
		EXPECT_EQ(wait_check_wait4_options(bad), -EINVAL) << std::hex << bad;
}

// Unlike wait4, waitid must be told which events to wait for: at least one of WEXITED, WSTOPPED
// and WCONTINUED. So 0 and WNOHANG alone fail here, though wait4 takes both, and an unknown bit
// such as 0x10 is refused even beside WEXITED.
TEST(WaitOptions, Waitid)
{
	for (int ok : { WEXITED, WSTOPPED, WCONTINUED, WEXITED | WNOWAIT | WNOHANG, WEXITED | (int)__WALL })
		EXPECT_EQ(wait_check_waitid_options(ok), 0) << std::hex << ok;
	for (int bad : { 0, WNOHANG, WNOWAIT | (int)__WALL, WEXITED | 0x10 })
		EXPECT_EQ(wait_check_waitid_options(bad), -EINVAL) << std::hex << bad;
}

}  // namespace
