/*
 * prctl in the running kernel: each sequence of options runs in a child
 * process, whose flags, name and limits go with it.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/process_calls.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <asm/thread_struct.h>
#include <varno/security.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/prctl.h>
#include <varno/sched/mm.h>
#include <varno/sched/coredump.h>
#include <varno/mmu_context.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fdtable.h>
#include <varno/fs_name_calls.h>
#include <varno/err.h>
#include <uapi/varno/fcntl.h>
#include "ktest_child.h"
#include "ktest_user_page.h"

namespace {

using ktest_child::KernelAccess;
using ktest_child::run_in_child;
using ktest_user::UserPage;

/* Where an option's pointer argument points: nowhere, at the result word, or at an unmapped page. */
enum Arg : unsigned long { VAL = 0, OUT, WILD };

// One call and what it must give. The arg2 value is used only when arg2_is is VAL; OUT and WILD
// put an address in its place.
struct Step {
	const char *name;
	int option;
	unsigned long arg2, arg3, arg4, arg5;
	Arg arg2_is;
	long ret;
	long out; /* the int stored at OUT, when arg2_is is OUT; -1 to skip */
};

// The rows run from top to bottom in one child, so their order is part of the test: a read checks
// what an earlier row stored. "nnp not yet" has to precede "nnp set", because that flag cannot be
// cleared again. "subreaper on" passes 5 and the next row reads 1, as any nonzero value counts as
// on.
const Step STEPS[] = {
	{ "pdeath 65", PR_SET_PDEATHSIG, 65, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "pdeath 9", PR_SET_PDEATHSIG, 9, 0, 0, 0, VAL, 0, -1 },
	{ "pdeath reads 9", PR_GET_PDEATHSIG, 0, 0, 0, 0, OUT, 0, 9 },
	{ "pdeath 64", PR_SET_PDEATHSIG, 64, 0, 0, 0, VAL, 0, -1 },
	{ "pdeath reads 64", PR_GET_PDEATHSIG, 0, 0, 0, 0, OUT, 0, 64 },
	{ "pdeath wild", PR_GET_PDEATHSIG, 0, 0, 0, 0, WILD, -EFAULT, -1 },
	{ "timing", PR_GET_TIMING, 0, 0, 0, 0, VAL, 0, -1 },
	{ "timing stamped", PR_SET_TIMING, 1, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "timing statistical", PR_SET_TIMING, 0, 0, 0, 0, VAL, 0, -1 },
	{ "slack 5000", PR_SET_TIMERSLACK, 5000, 0, 0, 0, VAL, 0, -1 },
	{ "slack reads 5000", PR_GET_TIMERSLACK, 0, 0, 0, 0, VAL, 5000, -1 },
	{ "mce bad late policy", PR_MCE_KILL, PR_MCE_KILL_SET, 3, 0, 0, VAL, -EINVAL, -1 },
	{ "mce policy stays set", PR_MCE_KILL_GET, 0, 0, 0, 0, VAL, PR_MCE_KILL_LATE, -1 },
	{ "mce early", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_EARLY, 0, 0, VAL, 0, -1 },
	{ "mce reads early", PR_MCE_KILL_GET, 0, 0, 0, 0, VAL, PR_MCE_KILL_EARLY, -1 },
	{ "mce default", PR_MCE_KILL, PR_MCE_KILL_SET, PR_MCE_KILL_DEFAULT, 0, 0, VAL, 0, -1 },
	{ "mce reads default", PR_MCE_KILL_GET, 0, 0, 0, 0, VAL, PR_MCE_KILL_DEFAULT, -1 },
	{ "mce clear with arg3", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 1, 0, 0, VAL, -EINVAL, -1 },
	{ "mce arg4", PR_MCE_KILL, PR_MCE_KILL_CLEAR, 0, 1, 0, VAL, -EINVAL, -1 },
	{ "mce unknown", PR_MCE_KILL, 2, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "mce get with arg", PR_MCE_KILL_GET, 1, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "subreaper on", PR_SET_CHILD_SUBREAPER, 5, 0, 0, 0, VAL, 0, -1 },
	{ "subreaper reads 1", PR_GET_CHILD_SUBREAPER, 0, 0, 0, 0, OUT, 0, 1 },
	{ "nnp 2", PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "nnp not yet", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, VAL, 0, -1 },
	{ "nnp extra arg", PR_SET_NO_NEW_PRIVS, 1, 1, 0, 0, VAL, -EINVAL, -1 },
	{ "nnp set", PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0, VAL, 0, -1 },
	{ "nnp reads 1", PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0, VAL, 1, -1 },
	{ "nnp get with arg", PR_GET_NO_NEW_PRIVS, 1, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "tsc reads enabled", PR_GET_TSC, 0, 0, 0, 0, OUT, 0, PR_TSC_ENABLE },
	{ "seccomp off", PR_GET_SECCOMP, 0, 0, 0, 0, VAL, 0, -1 },
	{ "seccomp mode 3", PR_SET_SECCOMP, 3, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "seccomp mode 0", PR_SET_SECCOMP, 0, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "option 0", 0, 0, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "option 5", 5, 0, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "option 45", 45, 0, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "option 46", 46, 0, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "mpx arg", PR_MPX_ENABLE_MANAGEMENT, 1, 0, 0, 0, VAL, -EINVAL, -1 },
	{ "slack default", PR_SET_TIMERSLACK, 0, 0, 0, 0, VAL, 0, -1 },
};

// Sizes the result arrays too, so a new row needs no other change.
constexpr size_t NSTEPS = sizeof(STEPS) / sizeof(STEPS[0]);

void option_sequence(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	// The child fills these through the lambda's references, and the test compares them once
	// run_in_child has returned.
	long ret[NSTEPS] = {};
	int out[NSTEPS] = {};
	u64 slack_after = 0, default_slack = 0;
	bool nnp_flag = false;

	int code = run_in_child([&]() {
		up.limit_at_end();
		// The last four bytes before the limit: an int just fits, while up.end(), used for WILD,
		// is the first address that must fault.
		int *word = reinterpret_cast<int *>(up.end() - sizeof(int));
		for (size_t i = 0; i < NSTEPS; i++) {
			const Step &s = STEPS[i];
			unsigned long arg2 = s.arg2;
			if (s.arg2_is == OUT)
				arg2 = (unsigned long)word;
			else if (s.arg2_is == WILD)
				arg2 = (unsigned long)up.end();
			*word = -1;
			// The word was set to -1 just before, so an option that stores nothing shows up as -1
			// and not as the previous row's result.
			ret[i] = sys_prctl(s.option, arg2, s.arg3, s.arg4, s.arg5);
			out[i] = *word;
		}
		// Read inside the child, since these belong to its task and are gone when it exits.
		slack_after = current->timer_slack_ns;
		default_slack = current->default_timer_slack_ns;
		nnp_flag = task_no_new_privs(current);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	for (size_t i = 0; i < NSTEPS; i++) {
		KTEST_CASE_EQ(t, STEPS[i].name, ret[i], STEPS[i].ret);
		if (STEPS[i].out != -1)
			KTEST_CASE_EQ(t, STEPS[i].name, out[i], STEPS[i].out);
	}
	// An earlier row set the slack to 5000; the last row passes 0, which has to bring back the
	// default and not store a slack of zero.
	KTEST_EXPECT_EQ(t, slack_after, default_slack);
	// Looks at the task's own flag, so the test does not rest on PR_GET_NO_NEW_PRIVS alone.
	KTEST_EXPECT(t, nnp_flag);
}

/* The thread name: cut to 15 characters, read back whole, faults refused. */
void thread_name(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());

	// Fifteen characters and the terminator fill the 16 bytes of a name, so the 20-character case
	// keeps only "twenty-characte".
	static const struct {
		const char *name;
		const char *set;
		const char *want;
	} cases[] = {
		{ "short", "abc", "abc" },
		{ "exactly 15", "fifteen-chars!!", "fifteen-chars!!" },
		{ "20 characters", "twenty-characters-xy", "twenty-characte" },
		{ "empty", "", "" },
	};

	for (const auto &c : cases) {
		// One byte longer than a name: the extra one at index 16 shows whether the read writes too
		// far.
		char got[TASK_COMM_LEN + 1] = {};
		long set_ret = 0, get_ret = 0;
		int code = run_in_child([&]() {
			// Lets the calls take kernel addresses such as c.set and got, for as long as this
			// object lives.
			KernelAccess ka;
			set_ret = sys_prctl(PR_SET_NAME, (unsigned long)c.set, 0, 0, 0);
			// Replaces the zeros from the initializer, so that the terminator compared later must
			// have come from the call.
			memset(got, 'x', sizeof(got));
			get_ret = sys_prctl(PR_GET_NAME, (unsigned long)got, 0, 0, 0);
			// Compares the task's own name too; otherwise a set and a get that were wrong in the
			// same way would agree with each other.
			return strcmp(current->comm, c.want) == 0 ? 0 : 1;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, set_ret, 0);
		KTEST_CASE_EQ(t, c.name, get_ret, 0);
		KTEST_CASE_EQ(t, c.name, strcmp(got, c.want), 0);
		/* All 16 bytes are copied out, the terminator included; nothing past them. */
		KTEST_CASE_EQ(t, c.name, got[TASK_COMM_LEN], 'x');
	}

	/* A name running into the end of user memory, and a short output buffer. */
	long bad_set = 0, bad_get = 0;
	char comm_after[TASK_COMM_LEN] = {};
	int code = run_in_child([&]() {
		{
			// The inner block ends kernel access before the calls that must fault; with it still
			// in force the user limit would not stop them.
			KernelAccess ka;
			sys_prctl(PR_SET_NAME, (unsigned long)"kept", 0, 0, 0);
		}
		up.limit_at_end();
		// Three characters with no terminator, right up against the limit: the copy has to go on
		// to a fourth byte and fault there.
		char *tail = reinterpret_cast<char *>(up.end() - 3);
		memcpy(tail, "abc", 3);
		bad_set = sys_prctl(PR_SET_NAME, (unsigned long)tail, 0, 0, 0);
		// Only 8 bytes are left before the limit, while the call copies out 16.
		bad_get = sys_prctl(PR_GET_NAME, (unsigned long)(up.end() - 8), 0, 0, 0);
		memcpy(comm_after, current->comm, TASK_COMM_LEN);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, bad_set, -EFAULT);
	KTEST_EXPECT_EQ(t, bad_get, -EFAULT);
	// The failed set had already read "abc", so this also shows that a partly read name never
	// reaches the task.
	KTEST_EXPECT_STREQ(t, comm_after, "kept");
}

/* The clear-child-tid address comes back as stored. */
void tid_address(struct ktest *t)
{
	unsigned long got = 0;
	int marker = 0;
	long ret = -1;
	int code = run_in_child([&]() {
		// Planted straight in the task, so the option is tested without a clone call that would
		// set it.
		current->clear_child_tid = &marker;
		KernelAccess ka;
		ret = sys_prctl(PR_GET_TID_ADDRESS, (unsigned long)&got, 0, 0, 0);
		// Cleared before the child exits, because at exit the kernel may write a zero through this
		// address.
		current->clear_child_tid = nullptr;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, ret, 0);
	KTEST_EXPECT_EQ(t, got, (unsigned long)&marker);
}

/* The capability options, in order, for a root process holding every capability. */
void capability_options(struct ktest *t)
{
	// Order matters here as well. Option 8 turns keep-caps on, which then reads as 0x10 in the
	// secure bits; 0x30 adds its lock. From there 0x10 would drop the lock and 0x20 would change
	// the locked bit, so both are refused, and so is option 8 itself. In the option 47 rows, arg2
	// picks the operation: 1 asks, 2 raises, 3 lowers and 4 clears.
	static const struct {
		const char *name;
		int option;
		unsigned long arg2, arg3, arg4;
		long ret;
	} steps[] = {
		{ "keepcaps off", 7, 0, 0, 0, 0 },
		{ "keepcaps 2", 8, 2, 0, 0, -EINVAL },
		{ "keepcaps on", 8, 1, 0, 0, 0 },
		{ "keepcaps reads 1", 7, 0, 0, 0, 1 },
		{ "bounding read 38", 23, 38, 0, 0, -EINVAL },
		{ "bounding has 21", 23, CAP_SYS_ADMIN, 0, 0, 1 },
		{ "bounding drop 21", 24, CAP_SYS_ADMIN, 0, 0, 0 },
		{ "bounding lacks 21", 23, CAP_SYS_ADMIN, 0, 0, 0 },
		{ "bounding drop 38", 24, 38, 0, 0, -EINVAL },
		{ "securebits read", 27, 0, 0, 0, 0x10 },
		{ "securebit 8", 28, 0x100, 0, 0, -EPERM },
		{ "lock keepcaps", 28, 0x30, 0, 0, 0 },
		{ "keepcaps locked", 8, 0, 0, 0, -EPERM },
		{ "clear a lock", 28, 0x10, 0, 0, -EPERM },
		{ "change a locked bit", 28, 0x20, 0, 0, -EPERM },
		{ "ambient raise 13", 47, 2, CAP_NET_RAW, 0, 0 },
		{ "ambient has 13", 47, 1, CAP_NET_RAW, 0, 1 },
		{ "ambient lower 13", 47, 3, CAP_NET_RAW, 0, 0 },
		{ "ambient lacks 13", 47, 1, CAP_NET_RAW, 0, 0 },
		{ "ambient raise not inheritable", 47, 2, CAP_SYS_ADMIN, 0, -EPERM },
		{ "ambient cap 38", 47, 1, 38, 0, -EINVAL },
		{ "ambient arg4", 47, 1, 1, 1, -EINVAL },
		{ "ambient clear with arg", 47, 4, 1, 0, -EINVAL },
		{ "ambient clear", 47, 4, 0, 0, 0 },
		{ "ambient op 5", 47, 5, 0, 0, -EINVAL },
	};
	constexpr size_t N = sizeof(steps) / sizeof(steps[0]);
	long ret[N] = {};

	int code = run_in_child([&]() {
		if (ktest_child::become({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true))
			return 1;
		// A private copy of the credentials: edits take effect only at commit_creds, which also
		// takes over the reference.
		struct cred *n = prepare_creds();
		if (!n)
			return 2;
		n->cap_inheritable = CAP_FULL_SET;
		// A capability can be made ambient only if it is both permitted and inheritable. Taking
		// this one out makes "ambient raise not inheritable" fail, while CAP_NET_RAW still passes.
		cap_lower(&n->cap_inheritable, CAP_SYS_ADMIN);
		commit_creds(n);
		for (size_t i = 0; i < N; i++)
			ret[i] = sys_prctl(steps[i].option, steps[i].arg2, steps[i].arg3, steps[i].arg4, 0);
		return 0;
	});
	// A nonzero code names the setup step that failed, 1 for become and 2 for prepare_creds; the
	// results then still hold their zeros.
	KTEST_EXPECT_EQ(t, code, 0);
	for (size_t i = 0; i < N; i++)
		KTEST_CASE_EQ(t, steps[i].name, ret[i], steps[i].ret);

	/* Without CAP_SETPCAP neither the bounding set nor the secure bits change. */
	long drop = 0, bits = 0;
	code = run_in_child([&]() {
		if (ktest_child::become({ 1000, 1000, 1000, 1000 }, { 1000, 1000, 1000, 1000 }, false))
			return 1;
		drop = sys_prctl(24, CAP_SYS_ADMIN, 0, 0, 0);
		// Even a request for no bits at all is refused, so the capability is checked whatever the
		// value.
		bits = sys_prctl(28, 0, 0, 0, 0);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, drop, -EPERM);
	KTEST_EXPECT_EQ(t, bits, -EPERM);
}

/* Leaving root empties the ambient set even with keep-caps, and keeps the permitted set. */
void keepcaps_across_setuid(struct ktest *t)
{
	struct {
		long raise, setuid;
		bool ambient_empty, permitted_kept, effective_empty;
	} r{};
	int code = run_in_child([&]() {
		if (ktest_child::become({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true))
			return 1;
		struct cred *n = prepare_creds();
		if (!n)
			return 2;
		// Without this the ambient raise below would be refused, and an empty ambient set after
		// the change of user would prove nothing.
		n->cap_inheritable = CAP_FULL_SET;
		commit_creds(n);
		// Has to come before the change of user: without keep-caps, giving up the last zero user
		// id clears the permitted set as well.
		if (sys_prctl(8, 1, 0, 0, 0))
			return 3;
		r.raise = sys_prctl(47, 2, CAP_NET_RAW, 0, 0);
		// All three ids leave 0 together. While one of them stayed 0, the permitted and ambient
		// sets would not be touched.
		r.setuid = sys_setresuid(1000, 1000, 1000);
		// Fetched only now, since the change of user installs new credentials and an earlier
		// pointer would show the old sets.
		const struct cred *c = current_cred();
		r.ambient_empty = cap_isclear(c->cap_ambient);
		r.permitted_kept = cap_raised(c->cap_permitted, CAP_NET_RAW);
		r.effective_empty = cap_isclear(c->cap_effective);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, r.raise, 0);
	KTEST_EXPECT_EQ(t, r.setuid, 0);
	KTEST_EXPECT(t, r.ambient_empty);
	KTEST_EXPECT(t, r.permitted_kept);
	KTEST_EXPECT(t, r.effective_empty);
}

/* A plausible layout: code, data, heap, stack, arguments and environment in order. */
struct prctl_mm_map good_map()
{
	// Starting from zeros leaves the auxv pointer and size at 0, which means no auxv is given.
	// Data and heap take 0x10000 bytes each, well under the 0x80000 limit the checks run with.
	struct prctl_mm_map m = {};
	m.start_code = 0x400000;
	m.end_code = 0x500000;
	m.start_data = 0x600000;
	m.end_data = 0x610000;
	m.start_brk = 0x700000;
	m.brk = 0x710000;
	m.start_stack = 0x7ffff0000000;
	m.arg_start = 0x7ffff0001000;
	m.arg_end = 0x7ffff0001100;
	m.env_start = 0x7ffff0001100;
	m.env_end = 0x7ffff0001200;
	// All ones means no new executable, so the plain map passes for an ordinary user, where
	// descriptor 3 is refused.
	m.exe_fd = (u32)-1;
	return m;
}

// Calls validate_prctl_map directly, so a record is only judged and never applied to a map.
void map_records_are_checked(struct ktest *t)
{
	// Each case edits one thing in good_map, so a refusal can be traced to that edit. For "data
	// limit exceeded" the heap grows to 0x100000 bytes, which with 0x10000 of data is over the
	// limit of 0x80000. An empty environment passes, but empty code does not.
	static const struct {
		const char *name;
		void (*edit)(struct prctl_mm_map *m);
		bool root;
		long ret;
	} cases[] = {
		{ "plausible", [](struct prctl_mm_map *) {}, false, 0 },
		{ "heap before the end of data", [](struct prctl_mm_map *m) { m->start_brk = 0x608000; }, false, -EINVAL },
		{ "brk at the end of data", [](struct prctl_mm_map *m) { m->brk = m->end_data; }, false, -EINVAL },
		{ "empty code", [](struct prctl_mm_map *m) { m->end_code = m->start_code; }, false, -EINVAL },
		{ "arguments reversed", [](struct prctl_mm_map *m) { m->arg_end = m->arg_start - 1; }, false,
		  -EINVAL },
		{ "empty environment", [](struct prctl_mm_map *m) { m->env_end = m->env_start; }, false, 0 },
		{ "below the lowest address", [](struct prctl_mm_map *m) { m->start_code = mmap_min_addr - 1; },
		  false, -EINVAL },
		{ "at the top of user space", [](struct prctl_mm_map *m) { m->env_end = 0x7ffffffff000; }, false,
		  -EINVAL },
		{ "data limit exceeded", [](struct prctl_mm_map *m) { m->brk = m->start_brk + 0x100000; }, false,
		  -EINVAL },
		{ "auxv size without auxv", [](struct prctl_mm_map *m) { m->auxv_size = 16; }, false, -EINVAL },
		{ "auxv of 369 bytes", [](struct prctl_mm_map *m) { m->auxv = 0x1000; m->auxv_size = 369; }, false,
		  -EINVAL },
		{ "auxv of 368 bytes", [](struct prctl_mm_map *m) { m->auxv = 0x1000; m->auxv_size = 368; }, false,
		  0 },
		{ "new executable as a user", [](struct prctl_mm_map *m) { m->exe_fd = 3; }, false, -EINVAL },
		{ "new executable as root", [](struct prctl_mm_map *m) { m->exe_fd = 3; }, true, 0 },
	};

	for (const auto &c : cases) {
		// Neither 0 nor an error code, so a child that stops before the check cannot match an
		// expected result.
		long ret = 1;
		int code = run_in_child([&]() {
			// The two "new executable" rows make the same edit and differ only here: refused for
			// user 1000, accepted for root.
			if (!c.root && ktest_child::become({ 1000, 1000, 1000, 1000 }, { 1000, 1000, 1000, 1000 }, true))
				return 1;
			/* Data and heap together may take 0x80000 bytes. */
			current->signal->rlim[RLIMIT_DATA].rlim_cur = 0x80000;
			struct prctl_mm_map m = good_map();
			c.edit(&m);
			ret = validate_prctl_map(&m);
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
	}
}

// The child has no privileges, so the error codes show the order of the checks: wrong arguments
// give -EINVAL before rights are looked at, and missing rights give -EPERM before the sub-option
// is known.
void set_mm_arguments(struct ktest *t)
{
	struct {
		long size_ret, short_map, bad_sub, extra_arg, unpriv_field, unpriv_exe, arg5;
		unsigned int size;
	} r{};
	int code = run_in_child([&]() {
		if (ktest_child::become({ 1000, 1000, 1000, 1000 }, { 1000, 1000, 1000, 1000 }, false))
			return 1;
		KernelAccess ka;
		struct prctl_mm_map m = good_map();
		// Asking for the size needs no rights. The arg5 call below repeats it with only the last
		// argument changed, so its refusal comes from that argument.
		r.size_ret = sys_prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)&r.size, 0, 0);
		// The record is 104 bytes, so a stated size of 100 has to be refused.
		r.short_map = sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)&m, 100, 0);
		// The same call with a zero fourth argument gives -EPERM further down; the extra 1 is what
		// turns it into -EINVAL.
		r.extra_arg = sys_prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x400000, 1, 0);
		r.arg5 = sys_prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)&r.size, 0, 1);
		r.unpriv_field = sys_prctl(PR_SET_MM, PR_SET_MM_START_CODE, 0x400000, 0, 0);
		r.unpriv_exe = sys_prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, 3, 0, 0);
		// Sub-option 16 is not a known one, yet the answer is -EPERM, as the caller's rights are
		// checked first.
		r.bad_sub = sys_prctl(PR_SET_MM, 16, 0, 0, 0);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, r.size_ret, 0);
	KTEST_EXPECT_EQ(t, r.size, 104);
	KTEST_EXPECT_EQ(t, r.short_map, -EINVAL);
	KTEST_EXPECT_EQ(t, r.extra_arg, -EINVAL);
	KTEST_EXPECT_EQ(t, r.arg5, -EINVAL);
	KTEST_EXPECT_EQ(t, r.unpriv_field, -EPERM);
	KTEST_EXPECT_EQ(t, r.unpriv_exe, -EPERM);
	KTEST_EXPECT_EQ(t, r.bad_sub, -EPERM);

	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	// Two bytes are left for a four-byte result, so the store has to fault.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP_SIZE, (unsigned long)(up.end() - 2), 0, 0), -EFAULT);
	// The stated size is right this time, but only 100 of the 104 bytes lie below the limit: the
	// error is a fault and not a bad size.
	KTEST_EXPECT_EQ(t, sys_prctl(PR_SET_MM, PR_SET_MM_MAP, (unsigned long)(up.end() - 100), 104, 0), -EFAULT);
}

/*
 * On a map of its own: the executable changes once (the second change is
 * refused, the first one's file kept), and a dumpable mode other than 0 or
 * 1 is refused and leaves the mode as it was.
 */
void executable_once_and_dumpable_modes(struct ktest *t)
{
	static const char PATH[] = "/prctl_exe";
	struct {
		long first, second, dump_user, dump_root, dump0;
		int after_root, after0;
		bool first_kept;
	} r{};
	{
		// Made before the child starts and with execute permission, which a file needs to become a
		// map's executable.
		struct file *f = filp_open(PATH, O_WRONLY | O_CREAT | O_TRUNC, 0755);
		KTEST_ASSERT(t, !IS_ERR(f));
		filp_close(f, nullptr);
	}
	int code = run_in_child([&]() {
		// A new map has no executable and no mappings, so the first change finds nothing in its
		// way, and no other task's map is altered.
		struct mm_struct *mm = mm_alloc();
		if (!mm)
			return 1;
		use_mm(mm);
		/* The map counts as the task's own, not a borrowed one. */
		current->flags &= ~PF_KTHREAD;
		KernelAccess ka;
		int ret = 0;
		int fd = (int)sys_open(PATH, O_RDONLY, 0);
		// Opening the path twice gives two separate file objects, so comparing pointers later
		// tells which of them the map holds.
		int fd2 = (int)sys_open(PATH, O_RDONLY, 0);
		if (fd < 0 || fd2 < 0) {
			ret = 2;
		} else {
			r.first = sys_prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, (unsigned long)fd, 0, 0);
			// Each of these lookups takes a reference when there is a file, which the fput calls
			// below give back.
			struct file *exe = get_mm_exe_file(mm);
			r.second = sys_prctl(PR_SET_MM, PR_SET_MM_EXE_FILE, (unsigned long)fd2, 0, 0);
			struct file *now = get_mm_exe_file(mm);
			r.first_kept = exe && now == exe;
			if (exe)
				fput(exe);
			if (now)
				fput(now);
		}
		// Tested one by one, so that a descriptor is closed even if the other open failed.
		if (fd >= 0)
			sys_close((unsigned int)fd);
		if (fd2 >= 0)
			sys_close((unsigned int)fd2);
		// Mode 1 is set first, so the read after the refused SUID_DUMP_ROOT has a known value to
		// find unchanged; mode 0 then shows that an accepted change still takes effect.
		r.dump_user = sys_prctl(PR_SET_DUMPABLE, SUID_DUMP_USER, 0, 0, 0);
		r.dump_root = sys_prctl(PR_SET_DUMPABLE, SUID_DUMP_ROOT, 0, 0, 0);
		r.after_root = (int)sys_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
		r.dump0 = sys_prctl(PR_SET_DUMPABLE, SUID_DUMP_DISABLE, 0, 0, 0);
		r.after0 = (int)sys_prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
		// Put back before the map is given up, so that the task ends as the kernel thread it
		// started as.
		current->flags |= PF_KTHREAD;
		unuse_mm(mm);
		// Drops the reference from mm_alloc, and only after unuse_mm, since the task must not be
		// running on a map that is being torn down.
		mmput(mm);
		return ret;
	});
	{
		// The path is in kernel memory, hence the access object. The file is removed before the
		// expectations, so it is gone even when one of them fails.
		KernelAccess ka;
		do_unlinkat(AT_FDCWD, PATH);
	}
	// 1 means no map could be allocated, 2 that one of the two opens failed.
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, r.first, 0);
	KTEST_EXPECT_EQ(t, r.second, -EPERM);
	KTEST_EXPECT(t, r.first_kept);
	KTEST_EXPECT_EQ(t, r.dump_user, 0);
	KTEST_EXPECT_EQ(t, r.dump_root, -EINVAL);
	KTEST_EXPECT_EQ(t, r.after_root, SUID_DUMP_USER);
	KTEST_EXPECT_EQ(t, r.dump0, 0);
	KTEST_EXPECT_EQ(t, r.after0, SUID_DUMP_DISABLE);
}

} // namespace

KTEST_SUITE(prctl, KTEST_CASE(option_sequence), KTEST_CASE(thread_name), KTEST_CASE(tid_address),
	    KTEST_CASE(map_records_are_checked), KTEST_CASE(set_mm_arguments),
	    KTEST_CASE(capability_options), KTEST_CASE(keepcaps_across_setuid),
	    KTEST_CASE(executable_once_and_dumpable_modes));
