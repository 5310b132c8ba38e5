/*
 * Identity and group calls in the running kernel: each case runs in a child
 * process that takes the case's ids and privilege, makes the call and
 * reports the result and the ids it ends with.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/user_namespace.h>
#include <varno/process_calls.h>
#include <varno/security.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/delay.h>
#include <varno/errno.h>
#include <varno/kthread.h>
#include <varno/sched/task.h>
#include <varno/sched/user.h>
#include <varno/err.h>
#include <uapi/varno/resource.h>
#include "ktest_child.h"
#include "ktest_user_page.h"

namespace {

using ktest_child::become;
using ktest_child::gids_of;
using ktest_child::Ids;
using ktest_child::KernelAccess;
using ktest_child::run_in_child;
using ktest_child::uids_of;
using ktest_user::UserPage;

// The all-ones id has two meanings here: as a call argument it stands for "leave this id as it is"
// or "no valid id", and in the map tables it stands for "no mapping".
constexpr u32 NONE = (u32)-1;

enum class Call {
	SETUID, SETREUID, SETRESUID, SETFSUID, SETGID, SETREGID, SETRESGID, SETFSGID,
	SETUID16, SETREUID16, SETRESUID16, SETFSUID16, SETGID16,
};

// Ids are listed as real, effective, saved, file-system. start and after describe uids or gids,
// whichever kind the call changes; a, b and c are the arguments in call order, and make_call
// ignores those the call does not take.
struct IdCase {
	const char *name;
	Ids start;
	bool priv;
	Call call;
	u32 a, b, c;
	long ret;
	Ids after;
};

// Decides which half of the credentials a case sets up and checks. A gid call left out of this
// list would have its start ids loaded as uids and its result compared with the uids.
bool is_gid_call(Call c)
{
	return c == Call::SETGID || c == Call::SETREGID || c == Call::SETRESGID || c == Call::SETFSGID ||
	       c == Call::SETGID16;
}

// The casts for the 16-bit forms keep the low 16 bits, so 0xffff reaches the call as the 16-bit
// -1. The switch has no default, and the final return is reached only by a value outside the
// enumerators.
long make_call(const IdCase &c)
{
	switch (c.call) {
	case Call::SETUID: return sys_setuid(c.a);
	case Call::SETREUID: return sys_setreuid(c.a, c.b);
	case Call::SETRESUID: return sys_setresuid(c.a, c.b, c.c);
	case Call::SETFSUID: return sys_setfsuid(c.a);
	case Call::SETGID: return sys_setgid(c.a);
	case Call::SETREGID: return sys_setregid(c.a, c.b);
	case Call::SETRESGID: return sys_setresgid(c.a, c.b, c.c);
	case Call::SETFSGID: return sys_setfsgid(c.a);
	case Call::SETUID16: return sys_setuid16((old_uid_t)c.a);
	case Call::SETREUID16: return sys_setreuid16((old_uid_t)c.a, (old_uid_t)c.b);
	case Call::SETRESUID16: return sys_setresuid16((old_uid_t)c.a, (old_uid_t)c.b, (old_uid_t)c.c);
	case Call::SETFSUID16: return sys_setfsuid16((old_uid_t)c.a);
	case Call::SETGID16: return sys_setgid16((old_gid_t)c.a);
	}
	return -ENOSYS;
}

// Real, effective and saved all differ, so a result shows which of them the call consulted:
// setuid(1002) can succeed without privilege only through the saved id. The file-system id starts
// equal to the effective one.
constexpr Ids MIXED = { 1000, 1001, 1002, 1001 };

// The setreuid rows pin down when the saved id moves. Giving a real uid (1000, NONE) copies the
// effective id into it, so 1002 becomes 1001. Setting only the effective id to the old real one
// (NONE, 1000) leaves 1002 in place, while setting it to 1001, which is not the real uid, makes
// the saved id 1001.
const IdCase ID_CASES[] = {
	/* Unprivileged setuid: only the real or saved uid, never the effective one. */
	{ "setuid to real", MIXED, false, Call::SETUID, 1000, 0, 0, 0, { 1000, 1000, 1002, 1000 } },
	{ "setuid to saved", MIXED, false, Call::SETUID, 1002, 0, 0, 0, { 1000, 1002, 1002, 1002 } },
	{ "setuid to effective", MIXED, false, Call::SETUID, 1001, 0, 0, -EPERM, MIXED },
	{ "setuid unmapped", MIXED, true, Call::SETUID, NONE, 0, 0, -EINVAL, MIXED },
	{ "privileged setuid", MIXED, true, Call::SETUID, 7, 0, 0, 0, { 7, 7, 7, 7 } },
	/* setreuid: effective from any of the three; saved follows a changed effective. */
	{ "setreuid effective only", MIXED, false, Call::SETREUID, NONE, 1001, 0, 0, { 1000, 1001, 1001, 1001 } },
	{ "setreuid effective to real keeps saved", MIXED, false, Call::SETREUID, NONE, 1000, 0, 0,
	  { 1000, 1000, 1002, 1000 } },
	{ "setreuid real sets saved", MIXED, false, Call::SETREUID, 1000, NONE, 0, 0, { 1000, 1001, 1001, 1001 } },
	{ "setreuid real from effective", MIXED, false, Call::SETREUID, 1001, NONE, 0, 0,
	  { 1001, 1001, 1001, 1001 } },
	{ "setreuid real from saved", MIXED, false, Call::SETREUID, 1002, NONE, 0, -EPERM, MIXED },
	{ "setreuid foreign effective", MIXED, false, Call::SETREUID, NONE, 5, 0, -EPERM, MIXED },
	{ "setreuid both unchanged", MIXED, false, Call::SETREUID, NONE, NONE, 0, 0, MIXED },
	{ "setreuid unmapped", MIXED, false, Call::SETREUID, 1000, NONE - 0, 0, 0, { 1000, 1001, 1001, 1001 } },
	/* setresuid: any permutation of the three, nothing else without privilege. */
	{ "setresuid permutation", MIXED, false, Call::SETRESUID, 1002, 1000, 1001, 0, { 1002, 1000, 1001, 1000 } },
	{ "setresuid foreign", MIXED, false, Call::SETRESUID, 5, NONE, NONE, -EPERM, MIXED },
	{ "setresuid privileged", MIXED, true, Call::SETRESUID, 1, 2, 3, 0, { 1, 2, 3, 2 } },
	{ "setresuid all unchanged", MIXED, false, Call::SETRESUID, NONE, NONE, NONE, 0, MIXED },
	/* setfsuid returns the old id and changes silently when allowed. */
	{ "setfsuid to saved", MIXED, false, Call::SETFSUID, 1002, 0, 0, 1001, { 1000, 1001, 1002, 1002 } },
	{ "setfsuid foreign", MIXED, false, Call::SETFSUID, 5, 0, 0, 1001, MIXED },
	{ "setfsuid privileged", MIXED, true, Call::SETFSUID, 5, 0, 0, 1001, { 1000, 1001, 1002, 5 } },
	{ "setfsuid -1 reads", MIXED, true, Call::SETFSUID, NONE, 0, 0, 1001, MIXED },
	/* Group ids follow the same rules under CAP_SETGID. */
	{ "setgid to saved", MIXED, false, Call::SETGID, 1002, 0, 0, 0, { 1000, 1002, 1002, 1002 } },
	{ "setgid to effective", MIXED, false, Call::SETGID, 1001, 0, 0, -EPERM, MIXED },
	{ "privileged setgid", MIXED, true, Call::SETGID, 9, 0, 0, 0, { 9, 9, 9, 9 } },
	{ "setregid effective only", MIXED, false, Call::SETREGID, NONE, 1002, 0, 0, { 1000, 1002, 1002, 1002 } },
	{ "setregid real from saved", MIXED, false, Call::SETREGID, 1002, NONE, 0, -EPERM, MIXED },
	{ "setresgid permutation", MIXED, false, Call::SETRESGID, 1001, 1002, 1000, 0, { 1001, 1002, 1000, 1002 } },
	{ "setresgid foreign", MIXED, false, Call::SETRESGID, NONE, 3, NONE, -EPERM, MIXED },
	{ "setfsgid to real", MIXED, false, Call::SETFSGID, 1000, 0, 0, 1001, { 1000, 1001, 1002, 1000 } },
	{ "setfsgid foreign", MIXED, false, Call::SETFSGID, 3, 0, 0, 1001, MIXED },
	/* 16-bit forms: 0xffff is -1, which maps to nothing for setuid. */
	{ "setuid16 0xffff", MIXED, true, Call::SETUID16, 0xffff, 0, 0, -EINVAL, MIXED },
	{ "setuid16 to real", MIXED, false, Call::SETUID16, 1000, 0, 0, 0, { 1000, 1000, 1002, 1000 } },
	{ "setreuid16 keeps with 0xffff", MIXED, false, Call::SETREUID16, 0xffff, 0xffff, 0, 0, MIXED },
	{ "setresuid16 permutation", MIXED, false, Call::SETRESUID16, 1001, 0xffff, 1000, 0,
	  { 1001, 1001, 1000, 1001 } },
	{ "setfsuid16 reads", MIXED, false, Call::SETFSUID16, 0xffff, 0, 0, 1001, MIXED },
	{ "setgid16 0xffff", MIXED, true, Call::SETGID16, 0xffff, 0, 0, -EINVAL, MIXED },
};

// Filled in by the child through the reference its lambda captures and read by the parent after
// run_in_child returns. The exit code travels separately and tells only whether the set-up worked.
struct IdOut {
	long ret;
	Ids uids, gids;
};

void identity_transitions(struct ktest *t)
{
	for (const IdCase &c : ID_CASES) {
		IdOut out{};
		bool gid = is_gid_call(c.call);
		// The kind of id not under test is all root. This grants nothing by itself: privilege
		// comes from the last argument of become, so an unprivileged gid case is still refused
		// with uid 0.
		Ids root = { 0, 0, 0, 0 };
		int code = run_in_child([&]() {
			if (become(gid ? root : c.start, gid ? c.start : root, c.priv))
				return 1;
			out.ret = make_call(c);
			// The ids have to be read inside the child, because current_cred() in the parent would
			// give the test's own credentials.
			out.uids = uids_of(current_cred());
			out.gids = gids_of(current_cred());
			return 0;
		});
		// Checked before the other values: with a non-zero code the call was never made and out
		// still holds its zeros.
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, out.ret, c.ret);
		const Ids &got = gid ? out.gids : out.uids;
		KTEST_CASE_EQ(t, c.name, got.r, c.after.r);
		KTEST_CASE_EQ(t, c.name, got.e, c.after.e);
		KTEST_CASE_EQ(t, c.name, got.s, c.after.s);
		KTEST_CASE_EQ(t, c.name, got.fs, c.after.fs);
	}
}

/* Leaving root in every uid drops the capabilities; a changed real uid moves the user record. */
void setuid_drops_privilege_and_counts_the_user(struct ktest *t)
{
	struct {
		bool cap_setuid_after;
		bool caps_empty;
		u32 user_uid;
		int processes_before;
		int processes_after;
		bool nproc_exceeded;
	} out{};

	int code = run_in_child([&]() {
		if (become({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true))
			return 1;
		/* A limit of 0 processes: the next exec of this process is to fail. */
		current->signal->rlim[RLIMIT_NPROC].rlim_cur = 0;
		// Holding a reference across the setuid keeps the record alive, so both counts are read
		// from the same object even if no other process has this uid.
		struct user_struct *u = alloc_uid(KUIDT_INIT(4242));
		if (!u)
			return 2;
		out.processes_before = atomic_read(&u->processes);
		if (sys_setuid(4242))
			return 3;
		out.processes_after = atomic_read(&u->processes);
		free_uid(u);
		out.caps_empty = cap_isclear(current_cred()->cap_effective) &&
				 cap_isclear(current_cred()->cap_permitted);
		// Asks the capability check itself as well as looking at the sets, so the drop is seen
		// both in the stored credentials and in the decision made from them.
		out.cap_setuid_after = ns_capable(&init_user_ns, CAP_SETUID);
		out.user_uid = current_cred()->user->uid.val;
		// The setuid succeeds even though the user is over the limit; the excess is only recorded
		// in this task flag. Conversion to bool keeps the masked bit whatever its position.
		out.nproc_exceeded = current->flags & PF_NPROC_EXCEEDED;
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT(t, out.caps_empty);
	KTEST_EXPECT(t, !out.cap_setuid_after);
	KTEST_EXPECT_EQ(t, out.user_uid, 4242);
	// The one added process is the child itself, now charged to uid 4242. Comparing with the
	// earlier count makes the check independent of how many processes that user had.
	KTEST_EXPECT_EQ(t, out.processes_after, out.processes_before + 1);
	KTEST_EXPECT(t, out.nproc_exceeded);
}

/*
 * The process limit at fork: counted against the real uid's record, with
 * the root user and holders of CAP_SYS_RESOURCE or CAP_SYS_ADMIN let past
 * it. The child takes the ids and capabilities of the case, with the user
 * record of its real uid, and sets its limit to what that user has now.
 */
int exit_at_once(void *)
{
	do_exit(0);
}

// The limit is the current count plus headroom. If the user has 1 process, headroom 0 gives a
// limit of 1 and the fork is refused; headroom 1 gives 2 and the fork passes. The third case tells
// real from effective uid: an effective uid of 0 does not help, while in the last case a real uid
// of 0 does.
void fork_checks_the_process_limit(struct ktest *t)
{
	static const struct {
		const char *name;
		u32 ruid, euid;
		int cap; /* -1: none */
		int headroom;
		bool allowed;
	} cases[] = {
		{ "at the limit", 4243, 4243, -1, 0, false },
		{ "below the limit", 4243, 4243, -1, 1, true },
		{ "real uid counted, not the effective root", 4243, 0, -1, 0, false },
		{ "CAP_SYS_RESOURCE passes", 4243, 4243, CAP_SYS_RESOURCE, 0, true },
		{ "CAP_SYS_ADMIN passes", 4243, 4243, CAP_SYS_ADMIN, 0, true },
		{ "another capability does not", 4243, 4243, CAP_KILL, 0, false },
		{ "the root user passes", 0, 4243, -1, 0, true },
	};

	for (const auto &c : cases) {
		int code = run_in_child([&]() {
			// The credentials are built by hand because a case needs at most one chosen capability
			// and a user record that matches its real uid. Until commit_creds, every early return
			// has to give the prepared copy back with abort_creds.
			struct cred *n = prepare_creds();
			if (!n)
				return 1;
			struct user_struct *u = alloc_uid(KUIDT_INIT(c.ruid));
			if (!u) {
				abort_creds(n);
				return 2;
			}
			// The prepared copy holds its own reference to the old user record, which must be
			// dropped before the pointer is overwritten. The reference from alloc_uid then belongs
			// to the credentials.
			free_uid(n->user);
			n->user = u;
			n->uid = n->suid = KUIDT_INIT(c.ruid);
			n->euid = n->fsuid = KUIDT_INIT(c.euid);
			kernel_cap_t caps = CAP_EMPTY_SET;
			if (c.cap >= 0)
				cap_raise(&caps, c.cap);
			// Effective and permitted are set together so that the effective set stays within the
			// permitted one. With cap at -1 both are empty.
			n->cap_effective = n->cap_permitted = caps;
			n->cap_ambient = CAP_EMPTY_SET;
			commit_creds(n);

			// Read after commit_creds, so that it is the new user's count and already includes
			// this process. Read earlier, it would belong to the old user and the limit would be
			// off.
			const int now = atomic_read(&current_user()->processes);
			current->signal->rlim[RLIMIT_NPROC].rlim_cur = (unsigned long)(now + c.headroom);
			pid_t pid = kernel_thread(exit_at_once, nullptr, SIGCHLD);
			// Reaping the new process matters for the count check below: the comparison with now
			// holds for an allowed fork only once the process that was added is gone again. The
			// status goes to a kernel stack address, hence the KernelAccess around the wait.
			if (pid > 0) {
				KernelAccess ka;
				int status;
				kernel_wait4(pid, &status, 0, nullptr);
			}
			/* A refused fork gives the count back. */
			if (atomic_read(&current_user()->processes) != now)
				return 3;
			if (c.allowed)
				return pid > 0 ? 0 : 4;
			// Only -EAGAIN counts as the limit's refusal. A fork that succeeds or fails for
			// another reason, such as lack of memory, gives 5, so the code tells which expectation
			// broke.
			return pid == -EAGAIN ? 0 : 5;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
	}
}

/*
 * Records of a uid made by several threads at once are one shared record;
 * when the last reference goes it leaves the hash and find_user finds none.
 */
constexpr u32 SHARED_UID = 4251;
constexpr int SHARERS = 4;
// Each thread writes only its own slot and the test reads them after every thread has stopped, so
// the array needs no lock.
struct user_struct *shared_got[SHARERS];
atomic_t sharers_ready;

// The spin holds every thread until all four have arrived, so that their alloc_uid calls overlap
// and compete to insert the same uid. Without it the first thread could finish before the last was
// created, and nothing would be raced.
int make_shared_record(void *arg)
{
	const long i = (long)arg;
	atomic_inc(&sharers_ready);
	while (atomic_read(&sharers_ready) < SHARERS)
		cpu_relax();
	shared_got[i] = alloc_uid(KUIDT_INIT(SHARED_UID));
	return 0;
}

void records_of_a_uid_are_shared_and_freed(struct ktest *t)
{
	// The uid must have no record beforehand, or the exact reference count checked later would
	// include someone else's references.
	KTEST_ASSERT(t, find_user(KUIDT_INIT(SHARED_UID)) == nullptr);
	// Must come before the first thread starts, since a later reset could wipe out an arrival and
	// leave the threads spinning.
	atomic_set(&sharers_ready, 0);
	struct task_struct *k[SHARERS];
	for (long i = 0; i < SHARERS; i++) {
		shared_got[i] = nullptr;
		k[i] = kthread_run(make_shared_record, (void *)i, "ktest-uid%ld", i);
		KTEST_ASSERT(t, !IS_ERR(k[i]));
		// A thread returns from its function on its own and may have exited before kthread_stop is
		// called. The extra reference keeps its task_struct valid until the matching
		// put_task_struct.
		get_task_struct(k[i]);
	}
	/*
	 * A thread stopped before it first ran never enters its function, and
	 * the others would wait for it for good: every one counts itself in
	 * before any is stopped.
	 */
	for (int i = 0; i < 5000 && atomic_read(&sharers_ready) < SHARERS; i++)
		msleep(1);
	KTEST_EXPECT_EQ(t, atomic_read(&sharers_ready), SHARERS);
	for (auto *task : k) {
		// kthread_stop waits for the thread to exit, so when this loop ends each slot of
		// shared_got has its final value.
		kthread_stop(task);
		put_task_struct(task);
	}
	for (auto *u : shared_got) {
		KTEST_EXPECT(t, u != nullptr);
		KTEST_EXPECT(t, u == shared_got[0]);
	}
	// Stops the test before the null record could be dereferenced on the next line.
	KTEST_ASSERT(t, shared_got[0] != nullptr);
	// One reference for each alloc_uid call, four in all. This is read before find_user, which
	// takes a fifth that is given back separately.
	KTEST_EXPECT_EQ(t, atomic_read(&shared_got[0]->__count), SHARERS);
	struct user_struct *found = find_user(KUIDT_INIT(SHARED_UID));
	KTEST_EXPECT(t, found == shared_got[0]);
	free_uid(found);
	// Drops the four references of the threads. The last one should remove the record, which the
	// lookup below confirms.
	for (auto *u : shared_got)
		free_uid(u);
	KTEST_EXPECT(t, find_user(KUIDT_INIT(SHARED_UID)) == nullptr);
}

/*
 * What an id change does to the capability sets: leaving root in every uid
 * empties them (keep-caps keeps the permitted set), the effective set follows
 * the effective uid out of root and back, the file-system capabilities follow
 * the file-system uid, and with the no-fixup bit nothing moves.
 */
enum class Caps { EMPTY, FULL, FULL_BUT_FS, FS_ONLY };

// Builds the expected sets from one list of file-system capabilities, so FS_ONLY and FULL_BUT_FS
// are exact complements of each other within the full set.
kernel_cap_t caps_of(Caps which)
{
	static const int fs[] = { CAP_CHOWN, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER,
				  CAP_FSETID, CAP_IMMUTABLE, CAP_MKNOD, CAP_MAC_OVERRIDE };
	kernel_cap_t fs_set = CAP_EMPTY_SET;
	for (int c : fs)
		cap_raise(&fs_set, c);
	switch (which) {
	case Caps::EMPTY: return CAP_EMPTY_SET;
	case Caps::FULL: return CAP_FULL_SET;
	case Caps::FULL_BUT_FS: return cap_drop(CAP_FULL_SET, fs_set);
	case Caps::FS_ONLY: return fs_set;
	}
	return CAP_EMPTY_SET;
}

// The permitted set starts full in every case and effective_before sets the effective one, which
// allows a start such as effective uid 1000 with nothing effective. Going back to effective uid 0
// then refills it from the permitted set, while going back to file-system uid 0 alone raises only
// the file-system capabilities.
void capabilities_follow_uid_changes(struct ktest *t)
{
	static const struct {
		const char *name;
		Ids start;
		Caps effective_before;
		unsigned int securebits;
		Call call;
		u32 a, b, c;
		Caps effective, permitted;
	} cases[] = {
		{ "euid leaves root", { 0, 0, 0, 0 }, Caps::FULL, 0, Call::SETRESUID, NONE, 1000, NONE, Caps::EMPTY,
		  Caps::FULL },
		{ "euid back to root", { 0, 1000, 0, 1000 }, Caps::EMPTY, 0, Call::SETRESUID, NONE, 0, NONE, Caps::FULL,
		  Caps::FULL },
		{ "setreuid euid leaves root", { 0, 0, 0, 0 }, Caps::FULL, 0, Call::SETREUID, NONE, 1000, 0,
		  Caps::EMPTY, Caps::FULL },
		{ "every uid leaves root", { 0, 0, 0, 0 }, Caps::FULL, 0, Call::SETRESUID, 1000, 1000, 1000,
		  Caps::EMPTY, Caps::EMPTY },
		{ "keep-caps keeps permitted", { 0, 0, 0, 0 }, Caps::FULL, SECBIT_KEEP_CAPS, Call::SETRESUID, 1000,
		  1000, 1000, Caps::EMPTY, Caps::FULL },
		{ "no fixup", { 0, 0, 0, 0 }, Caps::FULL, SECBIT_NO_SETUID_FIXUP, Call::SETRESUID, 1000, 1000, 1000,
		  Caps::FULL, Caps::FULL },
		{ "fsuid leaves root", { 0, 0, 0, 0 }, Caps::FULL, 0, Call::SETFSUID, 1000, 0, 0, Caps::FULL_BUT_FS,
		  Caps::FULL },
		{ "fsuid back to root", { 0, 1000, 0, 1000 }, Caps::EMPTY, 0, Call::SETFSUID, 0, 0, 0, Caps::FS_ONLY,
		  Caps::FULL },
		{ "fsuid with no fixup", { 0, 0, 0, 0 }, Caps::FULL, SECBIT_NO_SETUID_FIXUP, Call::SETFSUID, 1000, 0,
		  0, Caps::FULL, Caps::FULL },
	};

	for (const auto &c : cases) {
		kernel_cap_t eff{}, perm{};
		long ret = -1;
		int code = run_in_child([&]() {
			if (become(c.start, { 0, 0, 0, 0 }, true))
				return 1;
			struct cred *n = prepare_creds();
			if (!n)
				return 2;
			// Set after become, which has already chosen capabilities of its own, and before the
			// call under test, whose fixup depends on both this set and the securebits.
			n->cap_effective = caps_of(c.effective_before);
			n->securebits = c.securebits;
			commit_creds(n);
			// Wraps the arguments so that make_call can be reused. The expected result and the
			// after ids are fillers that make_call does not read.
			IdCase call = { c.name, c.start, true, c.call, c.a, c.b, c.c, 0, c.start };
			ret = make_call(call);
			eff = current_cred()->cap_effective;
			perm = current_cred()->cap_permitted;
			return 0;
		});
		kernel_cap_t want_eff = caps_of(c.effective), want_perm = caps_of(c.permitted);
		KTEST_CASE_EQ(t, c.name, code, 0);
		// setfsuid returns the previous file-system uid rather than a status: 0 when it leaves
		// root, 1000 when it comes back. The other calls return 0 on success.
		KTEST_CASE_EQ(t, c.name, ret, c.call == Call::SETFSUID ? (long)c.start.fs : 0L);
		// A capability set is held in two words, so both are compared; checking only the first
		// would miss the higher-numbered capabilities.
		KTEST_CASE_EQ(t, c.name, eff.cap[0], want_eff.cap[0]);
		KTEST_CASE_EQ(t, c.name, eff.cap[1], want_eff.cap[1]);
		KTEST_CASE_EQ(t, c.name, perm.cap[0], want_perm.cap[0]);
		KTEST_CASE_EQ(t, c.name, perm.cap[1], want_perm.cap[1]);
	}
}

/* The readers map through the namespace and narrow for the 16-bit forms. */
void readers_and_overflow_ids(struct ktest *t)
{
	struct {
		long uid, euid, gid, egid, uid16, euid16, gid16, egid16;
		uid_t res[3];
		old_uid_t res16[3];
		old_gid_t gres16[3];
		long ret, ret16, gret16;
	} out{};

	int code = run_in_child([&]() {
		// The ids are picked around the 16-bit limit: 70000, 80000 and 70001 do not fit, 1001 and
		// 7 do, and the saved uid 65535 is the largest value that still fits.
		if (become({ 70000, 1001, 65535, 0 }, { 80000, 7, 70001, 0 }, false))
			return 1;
		out.uid = sys_getuid();
		out.euid = sys_geteuid();
		out.gid = sys_getgid();
		out.egid = sys_getegid();
		out.uid16 = sys_getuid16();
		out.euid16 = sys_geteuid16();
		out.gid16 = sys_getgid16();
		out.egid16 = sys_getegid16();
		// From here the calls write through pointers into out, which is kernel memory; the readers
		// above only return values and need no such access.
		KernelAccess ka;
		out.ret = sys_getresuid(&out.res[0], &out.res[1], &out.res[2]);
		out.ret16 = sys_getresuid16(&out.res16[0], &out.res16[1], &out.res16[2]);
		out.gret16 = sys_getresgid16(&out.gres16[0], &out.gres16[1], &out.gres16[2]);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, out.uid, 70000);
	KTEST_EXPECT_EQ(t, out.euid, 1001);
	KTEST_EXPECT_EQ(t, out.gid, 80000);
	KTEST_EXPECT_EQ(t, out.egid, 7);
	// An id too large for 16 bits is reported as the overflow id 65534, not cut down: plain
	// truncation of 70000 would give 4464, which could be another user's id.
	KTEST_EXPECT_EQ(t, out.uid16, 65534);
	KTEST_EXPECT_EQ(t, out.euid16, 1001);
	KTEST_EXPECT_EQ(t, out.gid16, 65534);
	KTEST_EXPECT_EQ(t, out.egid16, 7);
	KTEST_EXPECT_EQ(t, out.ret, 0);
	KTEST_EXPECT_EQ(t, out.res[0], 70000);
	KTEST_EXPECT_EQ(t, out.res[1], 1001);
	KTEST_EXPECT_EQ(t, out.res[2], 65535);
	KTEST_EXPECT_EQ(t, out.ret16, 0);
	KTEST_EXPECT_EQ(t, out.res16[0], 65534);
	KTEST_EXPECT_EQ(t, out.res16[1], 1001);
	// 65535 fits in 16 bits and passes through unchanged, although it equals the 16-bit -1. Only
	// ids above it are replaced by 65534.
	KTEST_EXPECT_EQ(t, out.res16[2], 65535);
	KTEST_EXPECT_EQ(t, out.gret16, 0);
	KTEST_EXPECT_EQ(t, out.gres16[0], 65534);
	KTEST_EXPECT_EQ(t, out.gres16[1], 7);
	KTEST_EXPECT_EQ(t, out.gres16[2], 65534);
}

/* getresuid and getresgid stop at the first pointer that faults. */
void getres_wild_pointers(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());
	up.limit_at_end();
	// Three kinds of address: the start of the page is good, the first byte after it is out of
	// range, and 8 is an address near zero that is not mapped for this test.
	uid_t *in = reinterpret_cast<uid_t *>(up.at(0));
	uid_t *out = reinterpret_cast<uid_t *>(up.end());
	uid_t *wild = reinterpret_cast<uid_t *>(8);

	static const struct {
		const char *name;
		int bad; /* which pointer is out of range: 0, 1, 2 */
		int written; /* how many values reach the page */
	} cases[] = { { "first", 0, 0 }, { "second", 1, 1 }, { "third", 2, 2 } };

	for (const auto &c : cases) {
		for (int kind = 0; kind < 2; kind++) {
			// Refilled for every round so that values from the previous one cannot pass as new.
			// The 16 bytes cover four ids, one more than the calls write.
			memset(up.page(), 0xaa, 16);
			uid_t *p[3] = { in, in + 1, in + 2 };
			p[c.bad] = kind ? wild : out;
			KTEST_CASE_EQ(t, c.name, sys_getresuid(p[0], p[1], p[2]), -EFAULT);
			KTEST_CASE_EQ(t, c.name, sys_getresgid(p[0], p[1], p[2]), -EFAULT);
			// The test runs with all its ids at 0, so a written slot reads 0 and is distinct from
			// the 0xaa pattern. In the "second" row in[0] is 0 and in[1] is still 0xaaaaaaaa.
			for (int i = 0; i < c.written; i++)
				KTEST_CASE_EQ(t, c.name, in[i], 0);
			KTEST_CASE_EQ(t, c.name, in[c.written], c.written == c.bad ? 0xaaaaaaaaU : 0);
		}
	}
}

/* ------------------------------------------------------------ groups */

void groups_are_sorted_and_searched(struct ktest *t)
{
	struct {
		long set, count, small, zero_size, bad_size;
		gid_t got[4];
		int found[3], absent, in_fsgid;
		long set16, set16_minus_one;
		old_gid_t got16[3];
		long count16;
	} out{};

	int code = run_in_child([&]() {
		if (become({ 0, 0, 0, 0 }, { 5, 5, 5, 5 }, true))
			return 1;
		KernelAccess ka;
		gid_t list[] = { 30, 10, 20 };
		out.set = sys_setgroups(3, list);
		// A size of 0 asks only for the number of groups, so no list is needed. A size of 2 is
		// then refused because three groups do not fit, and a size of 3 returns the count and
		// fills got in sorted order.
		out.count = sys_getgroups(0, nullptr);
		out.small = sys_getgroups(2, out.got);
		out.zero_size = sys_getgroups(3, out.got);
		out.bad_size = sys_getgroups(-1, out.got);
		for (int i = 0; i < 3; i++)
			out.found[i] = in_group_p(KGIDT_INIT(list[i])) && in_egroup_p(KGIDT_INIT(list[i]));
		out.absent = in_group_p(KGIDT_INIT(15));
		// 5 is not in the list that was set; it matches because it is the file-system gid, which
		// in_group_p accepts besides the supplementary groups.
		out.in_fsgid = in_group_p(KGIDT_INIT(5));

		// The list with the invalid id is tried first and must be refused as a whole; the valid
		// one then replaces the groups. 0xfffe, the largest usable 16-bit gid, has to sort last,
		// as an unsigned value.
		old_gid_t minus_one[] = { 4, 0xffff };
		out.set16_minus_one = sys_setgroups16(2, minus_one);
		old_gid_t list16[] = { 0xfffe, 3, 2 };
		out.set16 = sys_setgroups16(3, list16);
		out.count16 = sys_getgroups16(3, out.got16);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, out.set, 0);
	KTEST_EXPECT_EQ(t, out.count, 3);
	KTEST_EXPECT_EQ(t, out.small, -EINVAL);
	KTEST_EXPECT_EQ(t, out.zero_size, 3);
	KTEST_EXPECT_EQ(t, out.bad_size, -EINVAL);
	KTEST_EXPECT_EQ(t, out.got[0], 10);
	KTEST_EXPECT_EQ(t, out.got[1], 20);
	KTEST_EXPECT_EQ(t, out.got[2], 30);
	for (int f : out.found)
		KTEST_EXPECT(t, f);
	KTEST_EXPECT(t, !out.absent);
	KTEST_EXPECT(t, out.in_fsgid);
	/* 0xffff is -1, which no namespace maps. */
	KTEST_EXPECT_EQ(t, out.set16_minus_one, -EINVAL);
	KTEST_EXPECT_EQ(t, out.set16, 0);
	KTEST_EXPECT_EQ(t, out.count16, 3);
	KTEST_EXPECT_EQ(t, out.got16[0], 2);
	KTEST_EXPECT_EQ(t, out.got16[1], 3);
	KTEST_EXPECT_EQ(t, out.got16[2], 0xfffe);
}

/* The sort over sizes around each increment of the Shell sort, against a reversed fill. */
void groups_sort_orders_every_size(struct ktest *t)
{
	static const int sizes[] = { 0, 1, 2, 3, 4, 5, 13, 14, 40, 41, 121, 122, 1000 };

	for (int n : sizes) {
		struct group_info *gi = groups_alloc(n);
		KTEST_ASSERT(t, gi);
		// The values are distinct for these sizes and all below 10007, so 20000 is certain to be
		// absent. For n = 5 the fill is 9574, 1655, 3743, 5831, 7919, which the sort must turn
		// around the first entry.
		for (int i = 0; i < n; i++)
			gi->gid[i] = KGIDT_INIT((u32)((n - i) * 7919 % 10007));
		groups_sort(gi);
		bool sorted = true;
		// Starts at 1 because each entry is compared with the one before it. Sizes 0 and 1 have no
		// pair and count as sorted.
		for (int i = 1; i < n; i++)
			sorted = sorted && gi->gid[i - 1].val <= gi->gid[i].val;
		KTEST_CASE_EQ(t, "sorted", sorted, true);
		// Looks up every entry, the first and last included, since the ends are where a binary
		// search most easily goes wrong.
		for (int i = 0; i < n; i++)
			KTEST_CASE_EQ(t, "found", groups_search(gi, gi->gid[i]), 1);
		KTEST_CASE_EQ(t, "absent", groups_search(gi, KGIDT_INIT(20000)), 0);
		put_group_info(gi);
	}
	// A null group list is expected to behave as an empty one.
	KTEST_EXPECT_EQ(t, groups_search(nullptr, KGIDT_INIT(1)), 0);
}

void setgroups_refusals(struct ktest *t)
{
	UserPage up;
	KTEST_ASSERT(t, up.ok());

	static const struct {
		const char *name;
		bool priv;
		int size;
		int readable; /* ids readable before the page ends; -1: a kernel list */
		u32 first;
		long ret;
	} cases[] = {
		{ "unprivileged", false, 1, -1, 3, -EPERM },
		{ "too many", true, NGROUPS_MAX + 1, -1, 3, -EINVAL },
		{ "negative", true, -1, -1, 3, -EINVAL },
		{ "unmappable id", true, 1, -1, NONE, -EINVAL },
		{ "list faults", true, 4, 3, 3, -EFAULT },
		{ "empty", true, 0, -1, 3, 0 },
		{ "most", true, NGROUPS_MAX, -1, 3, -EFAULT },
	};

	for (const auto &c : cases) {
		// Both start at values no case expects, so a child that stops early cannot leave a result
		// that looks right.
		long ret = -1;
		int ngroups = -1;
		int code = run_in_child([&]() {
			if (become({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, c.priv))
				return 1;
			gid_t *list;
			if (c.readable >= 0) {
				// Places the list so that it ends exactly at the end of the page. With 3 readable
				// ids and a size of 4, the fourth read starts at the first address past the page
				// and must give -EFAULT.
				list = reinterpret_cast<gid_t *>(up.end()) - c.readable;
				for (int i = 0; i < c.readable; i++)
					list[i] = c.first + (u32)i;
				up.limit_at_end();
			} else {
				// Fills the whole page, 1024 ids, with a valid gid and puts the id under test
				// first. A refusal of the "unmappable id" case can then come only from that entry.
				list = reinterpret_cast<gid_t *>(up.page());
				for (size_t i = 0; i < 4096 / sizeof(gid_t); i++)
					list[i] = 1;
				list[0] = c.first;
				/* Past the page the list runs into the guard page: the largest list faults. */
				up.limit_after_guard();
			}
			ret = sys_setgroups(c.size, list);
			ngroups = current_cred()->group_info->ngroups;
			return 0;
		});
		KTEST_CASE_EQ(t, c.name, code, 0);
		KTEST_CASE_EQ(t, c.name, ret, c.ret);
		// Zero is right for every row: the refused calls must leave the child's empty list alone,
		// and the one that succeeds sets an empty list.
		KTEST_CASE_EQ(t, c.name, ngroups, 0);
	}
}

/* Without setgroups allowed in the namespace, even a privileged caller is refused. */
void setgroups_denied_by_namespace(struct ktest *t)
{
	unsigned long saved = init_user_ns.flags;
	long ret = 0;

	int code = run_in_child([&]() {
		if (become({ 0, 0, 0, 0 }, { 0, 0, 0, 0 }, true))
			return 1;
		// The initial namespace is shared by the whole system, so the bit is cleared only around
		// the one call and put back before the child returns. It is cleared after become, whose
		// early return therefore leaves the flags untouched.
		WRITE_ONCE(init_user_ns.flags, saved & ~USERNS_SETGROUPS_ALLOWED);
		KernelAccess ka;
		gid_t g = 1;
		ret = sys_setgroups(1, &g);
		WRITE_ONCE(init_user_ns.flags, saved);
		return 0;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, ret, -EPERM);
	KTEST_EXPECT_EQ(t, init_user_ns.flags, saved);
}

/* Id maps of a namespace with two ranges: the first extent that holds an id decides. */
void id_maps_translate_both_ways(struct ktest *t)
{
	// Static storage keeps its contents between runs, so the structure is cleared first; the last
	// part of this test also leaves the uid map with no extents.
	static struct user_namespace ns;
	memset(&ns, 0, sizeof(ns));
	ns.uid_map.nr_extents = 2;
	// An extent is the first id in the namespace, the first kernel id and the length. The second
	// one turns 5000 to 5009 into 2000 to 2009, so 5009 gives 2009 and 5010 gives nothing.
	ns.uid_map.extent[0] = { 0, 100000, 1000 };
	ns.uid_map.extent[1] = { 5000, 2000, 10 };
	ns.gid_map = ns.uid_map;

	static const struct {
		u32 ns_id;
		u32 kernel_id; /* -1: no mapping */
	} down[] = {
		{ 0, 100000 }, { 999, 100999 }, { 1000, NONE }, { 5000, 2000 }, { 5009, 2009 },
		{ 5010, NONE }, { 4999, NONE }, { NONE, NONE },
	};
	for (const auto &d : down) {
		KTEST_CASE_EQ(t, "make_kuid", make_kuid(&ns, d.ns_id).val, d.kernel_id);
		KTEST_CASE_EQ(t, "make_kgid", make_kgid(&ns, d.ns_id).val, d.kernel_id);
		// An id without a mapping has no kernel id to translate back, so the round trip is checked
		// only for the mapped rows.
		if (d.kernel_id != NONE)
			KTEST_CASE_EQ(t, "from_kuid", from_kuid(&ns, KUIDT_INIT(d.kernel_id)), d.ns_id);
	}
	// 2005 lies 5 into the second extent and is seen as 5005. Kernel ids outside both extents give
	// -1 from the plain calls and 65534 from the munged ones, which never hand out -1.
	static const struct {
		u32 kernel_id, seen, munged;
	} up[] = {
		{ 100500, 500, 500 }, { 2005, 5005, 5005 }, { 0, NONE, 65534 }, { 101000, NONE, 65534 },
		{ 1999, NONE, 65534 },
	};
	for (const auto &u : up) {
		KTEST_CASE_EQ(t, "from_kuid", from_kuid(&ns, KUIDT_INIT(u.kernel_id)), u.seen);
		KTEST_CASE_EQ(t, "from_kgid", from_kgid(&ns, KGIDT_INIT(u.kernel_id)), u.seen);
		KTEST_CASE_EQ(t, "from_kuid_munged", from_kuid_munged(&ns, KUIDT_INIT(u.kernel_id)), u.munged);
		KTEST_CASE_EQ(t, "from_kgid_munged", from_kgid_munged(&ns, KGIDT_INIT(u.kernel_id)), u.munged);
	}
	/* The initial maps, up: every kernel id is itself, -1 stays -1 (munged: the overflow id). */
	static const struct {
		u32 kernel_id, seen, munged;
	} init_up[] = {
		{ 0, 0, 0 }, { 100500, 100500, 100500 }, { 0xfffffffe, 0xfffffffe, 0xfffffffe }, { NONE, NONE, 65534 },
	};
	for (const auto &u : init_up) {
		KTEST_CASE_EQ(t, "from_kuid", from_kuid(&init_user_ns, KUIDT_INIT(u.kernel_id)), u.seen);
		KTEST_CASE_EQ(t, "from_kgid", from_kgid(&init_user_ns, KGIDT_INIT(u.kernel_id)), u.seen);
		KTEST_CASE_EQ(t, "from_kuid_munged", from_kuid_munged(&init_user_ns, KUIDT_INIT(u.kernel_id)),
			      u.munged);
		KTEST_CASE_EQ(t, "from_kgid_munged", from_kgid_munged(&init_user_ns, KGIDT_INIT(u.kernel_id)),
			      u.munged);
	}
	/* An empty map maps nothing; the initial one maps everything but -1. */
	ns.uid_map.nr_extents = 0;
	KTEST_EXPECT(t, !uid_valid(make_kuid(&ns, 0)));
	KTEST_EXPECT_EQ(t, make_kuid(&init_user_ns, 0xfffffffe).val, 0xfffffffe);
	KTEST_EXPECT(t, !uid_valid(make_kuid(&init_user_ns, NONE)));
}

} // namespace

// The cases sit in an unnamed namespace and are referred to only here, so a new one has to be
// added to this list to run.
KTEST_SUITE(ident, KTEST_CASE(identity_transitions), KTEST_CASE(setuid_drops_privilege_and_counts_the_user),
	    KTEST_CASE(fork_checks_the_process_limit), KTEST_CASE(records_of_a_uid_are_shared_and_freed),
	    KTEST_CASE(capabilities_follow_uid_changes),
	    KTEST_CASE(readers_and_overflow_ids), KTEST_CASE(getres_wild_pointers),
	    KTEST_CASE(groups_are_sorted_and_searched), KTEST_CASE(groups_sort_orders_every_size),
	    KTEST_CASE(setgroups_refusals), KTEST_CASE(setgroups_denied_by_namespace),
	    KTEST_CASE(id_maps_translate_both_ways));
