/*
 * Credentials and capabilities on the host: what commit_creds reports and
 * resets for each kind of change, override/revert, the fork-time copy,
 * kernel-service credentials, the capability checks over the user-namespace
 * chain, the capget/capset calls and the capability rules of the hooks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/errno.h>
#include <varno/cred.h>
#include <varno/capability.h>
#include <varno/cn_proc.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/rcupdate.h>
#include <varno/uaccess.h>
#include <varno/security.h>
#include <varno/dcache.h>
#include <varno/fs.h>
#include <varno/ptrace.h>
#include <varno/lsm_hooks.h>
#include <varno/libfs.h>
#include <varno/namei.h>
#include "host_unprefix.h"
#include "common/printk_host.h"
#include "common/slab_host.h"
#include "cred/cred_fakes.h"

// Runs the credential, capability and security-hook code on the host against hand-made tasks, then
// checks results, reference counts, recorded events and leftover objects. The fixture makes a
// caller task, gives it the initial credentials and sets it as current, since the code under test
// acts on current. Tests change credentials by preparing and committing, or by swapping another
// task's pointers by hand, and every reference taken has to be given back before the fixture's
// teardown counts live objects. The fakes' records and the probe module are global, so a test that
// changes them puts them back. The probe cannot be unregistered, so the answers without a module
// are checked before it is added.
extern "C" struct task_struct *cred_fake_other_task;

namespace {

/* Clone flags by value (the host's own sched.h has the uapi names). */
constexpr unsigned long TEST_CLONE_VM = 0x100, TEST_CLONE_SIGHAND = 0x800, TEST_CLONE_THREAD = 0x10000,
			TEST_CLONE_NEWUSER = 0x10000000;

// Frees the memory only. Credential references are not dropped here, so a task that holds some
// goes through uninstall() first.
struct TaskDeleter {
	void operator()(task_struct *t) const { std::free(t); }
};
using TaskPtr = std::unique_ptr<task_struct, TaskDeleter>;

// Gives a zeroed task that leads its own thread group and has no credentials yet. nr is the number
// that the fake process lookup compares.
TaskPtr new_task(pid_t nr)
{
	auto *t = static_cast<task_struct *>(std::calloc(1, sizeof(task_struct)));
	t->pid = nr;
	t->group_leader = t;
	return TaskPtr(t);
}

/* Both pointers of t to c, with a reference each. */
void install(task_struct *t, const cred *c)
{
	// Two references although both pointers name the same object, because exit_creds gives back
	// one for each.
	t->real_cred = get_cred(c);
	t->cred = get_cred(c);
}

/* Drops t's references, swapping the pointers out first as exit does. */
void uninstall(task_struct *t)
{
	// A task whose pointers were set by plain assignment needs both references in place before it
	// gets here.
	exit_creds(t);
}

// Runs each test as process 10 with init_cred, and afterwards requires that no slab object is left
// over and no warning was logged.
class CredTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The fixture object is new for each test, but the cache and the framework are set up once
		// per process, so the flag is static.
		static bool jar_made;
		if (!jar_made) {
			cred_init();
			security_init();
			jar_made = true;
		}
		self_ = new_task(10);
		install(self_.get(), &init_cred);
		current_task = self_.get();
		cred_fake_reset();
		// The baselines are taken once the caller is in place, so the comparison covers only what
		// the test itself does.
		live_before_ = slab_host_live_objects();
		init_usage_ = atomic_read(&init_cred.usage);
		root_processes_ = atomic_read(&root_user.processes);
		// The capget and capset tests pass addresses of their own variables as user pointers, and
		// the user-access checks accept those only under KERNEL_DS.
		set_fs(KERNEL_DS);
	}
	void TearDown() override
	{
		set_fs(USER_DS);
		/* Back to a neutral current so the creds can be released. */
		TaskPtr bystander = new_task(1);
		current_task = bystander.get();
		uninstall(self_.get());
		current_task = nullptr;
		// Released credentials are freed from RCU callbacks. Without waiting for them, the count
		// below could still include objects that are on their way out.
		rcu_barrier();
		EXPECT_EQ(slab_host_live_objects(), live_before_);
		EXPECT_TRUE(host_warnings().empty());
	}

	TaskPtr self_;
	long live_before_ = 0;
	int init_usage_ = 0;
	int root_processes_ = 0;
};

// The table keeps two questions apart: which process events a commit sends, and whether it clears
// the death signal and resets the dump mode. Effective and file-system ids do both. Real and saved
// ids only send the event. Groups, the user and a smaller permitted set do neither.
TEST_F(CredTest, CommitReportsAndResetsByKindOfChange)
{
	// Starts with no processes, so the single commit that moves the caller to this user has to
	// read 1.
	static user_struct other_user = { .__count = ATOMIC_INIT(1), .processes = ATOMIC_INIT(0) };
	struct Case {
		const char *what;
		std::function<void(cred *)> change;
		std::vector<int> events;
		bool resets; /* pdeath_signal cleared, dump mode from suid_dumpable */
	} cases[] = {
		{ "euid", [](cred *c) { c->euid = KUIDT_INIT(1000); }, { PROC_EVENT_UID }, true },
		{ "egid", [](cred *c) { c->egid = KGIDT_INIT(1000); }, { PROC_EVENT_GID }, true },
		{ "fsuid", [](cred *c) { c->fsuid = KUIDT_INIT(4); }, { PROC_EVENT_UID }, true },
		{ "fsgid", [](cred *c) { c->fsgid = KGIDT_INIT(5); }, { PROC_EVENT_GID }, true },
		{ "suid only", [](cred *c) { c->suid = KUIDT_INIT(7); }, { PROC_EVENT_UID }, false },
		{ "gid only", [](cred *c) { c->gid = KGIDT_INIT(3); }, { PROC_EVENT_GID }, false },
		{ "uid and gid", [](cred *c) { c->uid = KUIDT_INIT(1); c->sgid = KGIDT_INIT(1); },
		  { PROC_EVENT_UID, PROC_EVENT_GID }, false },
		{ "fewer permitted", [](cred *c) { cap_lower(&c->cap_permitted, CAP_CHOWN); }, {}, false },
		{ "supplementary groups only",
		  [](cred *c) {
			  // The gid array follows the header, so a list of one needs room for one more kgid_t.
			  auto *gi = static_cast<group_info *>(kzalloc(sizeof(group_info) + sizeof(kgid_t), GFP_KERNEL));
			  atomic_set(&gi->usage, 1);
			  gi->ngroups = 1;
			  gi->gid[0] = KGIDT_INIT(100);
			  // The new credentials hold a reference to the old list. It is dropped before the
			  // pointer is replaced, and gi's single reference takes its place.
			  put_group_info(c->group_info);
			  c->group_info = gi;
		  },
		  {}, false },
		{ "user", [](cred *c) { free_uid(c->user); c->user = get_uid(&other_user); }, {}, false },
	};
	for (const auto &c : cases) {
		/* A task that may lose privilege: its permitted set lacks one capability. */
		cred *start = prepare_creds();
		cap_lower(&start->cap_permitted, CAP_KILL);
		commit_creds(start);
		// Comes after the starting commit, whose own events and dump-mode calls must not be
		// counted for the case.
		cred_fake_reset();
		// Any nonzero signal will do: 0 afterwards means reset, 9 means left alone.
		self_->pdeath_signal = 9;
		// The dump mode belongs to the mm, so the task needs one for the reset to show. The fake
		// set_dumpable counts its calls and does not read the pointer, so a made-up address is
		// enough.
		self_->mm = reinterpret_cast<mm_struct *>(0x1000);
		int root_procs = atomic_read(&root_user.processes);

		cred *n = prepare_creds();
		ASSERT_NE(n, nullptr);
		c.change(n);
		EXPECT_EQ(commit_creds(n), 0);
		EXPECT_EQ(self_->cred, n) << c.what;
		EXPECT_EQ(self_->real_cred, n) << c.what;
		// One reference for cred and one for real_cred. The one that came from prepare_creds has
		// passed to the task.
		EXPECT_EQ(atomic_read(&n->usage), 2) << c.what;
		std::vector<int> got(cred_fake_events, cred_fake_events + cred_fake_nr_events);
		EXPECT_EQ(got, c.events) << c.what;
		EXPECT_EQ(self_->pdeath_signal, c.resets ? 0 : 9) << c.what;
		EXPECT_EQ(cred_fake_set_dumpable_calls, c.resets ? 1 : 0) << c.what;
		// Changing the user moves the process count along: other_user goes from 0 to 1 and
		// root_user loses one.
		if (n->user == &other_user) {
			EXPECT_EQ(atomic_read(&other_user.processes), 1);
			EXPECT_EQ(atomic_read(&root_user.processes), root_procs - 1);
		}
		// The made-up address is taken away before anything else can use it.
		self_->mm = nullptr;

		/* Back to the starting credentials for the next case. */
		cred *back = prepare_kernel_cred(nullptr);
		commit_creds(back);
	}
	/* Gaining permitted capabilities back resets too. */
	cred *less = prepare_creds();
	cap_lower(&less->cap_permitted, CAP_KILL);
	commit_creds(less);
	// Set after the drop, so only the commit that gives CAP_KILL back can clear it.
	self_->pdeath_signal = 9;
	cred *more = prepare_creds();
	cap_raise(&more->cap_permitted, CAP_KILL);
	commit_creds(more);
	EXPECT_EQ(self_->pdeath_signal, 0);
	// The credentials that named other_user give it up when they are freed, which happens in an
	// RCU callback. Before that the count could still be 2: the initializer's reference and the
	// one from get_uid.
	rcu_barrier();
	EXPECT_EQ(atomic_read(&other_user.__count), 1);
}

TEST_F(CredTest, OverrideThenRevertRestoresExactly)
{
	const cred *real_before = self_->real_cred;
	const cred *cred_before = self_->cred;
	long live = slab_host_live_objects();

	cred *o = prepare_kernel_cred(nullptr);
	o->fsuid = KUIDT_INIT(33);
	// Takes a reference of its own on o and replaces only cred. real_cred, the task as others see
	// it, stays the same.
	const cred *old = override_creds(o);
	EXPECT_EQ(old, cred_before);
	EXPECT_EQ(self_->cred, o);
	EXPECT_EQ(self_->real_cred, real_before);
	// The count goes from 1 when prepared to 2 with the override, and back to 1 here.
	put_cred(o); /* only the override holds it now */
	EXPECT_EQ(atomic_read(&o->usage), 1);

	// Needs the pointer that override_creds returned. It drops the override's reference, which is
	// the last one, so o is released.
	revert_creds(old);
	EXPECT_EQ(self_->cred, cred_before);
	EXPECT_EQ(self_->real_cred, real_before);
	// o leaves the slab count only after its RCU callback has run.
	rcu_barrier();
	EXPECT_EQ(slab_host_live_objects(), live);
}

// Sharing depends on the thread flag: with TEST_CLONE_VM alone the child still gets a copy. The
// fake create_user_ns answers -EINVAL, which gives the namespace case its error path.
TEST_F(CredTest, CopyCredsAtFork)
{
	struct Case {
		unsigned long flags;
		int ret;
		bool shared;
	} cases[] = {
		{ TEST_CLONE_THREAD | TEST_CLONE_VM | TEST_CLONE_SIGHAND, 0, true },
		{ 0, 0, false },
		{ TEST_CLONE_VM, 0, false },
		{ TEST_CLONE_NEWUSER, -EINVAL, false },
	};
	for (const auto &c : cases) {
		TaskPtr child = new_task(11);
		// No references are taken here, because copy_creds has to add them. On the error path the
		// child is therefore freed without uninstall().
		child->cred = child->real_cred = self_->cred; /* as the task copy leaves them */
		int usage = atomic_read(&self_->cred->usage);
		int procs = atomic_read(&self_->cred->user->processes);
		// Credentials released by the case before may still be waiting to be freed and would lower
		// the count in the middle of this one.
		rcu_barrier();
		long live = slab_host_live_objects();

		EXPECT_EQ(copy_creds(child.get(), c.flags), c.ret) << c.flags;
		if (c.ret) {
			rcu_barrier();
			EXPECT_EQ(slab_host_live_objects(), live);
			// A failed copy must give back whatever it took: neither an object nor a reference on
			// the parent's credentials may remain.
			EXPECT_EQ(atomic_read(&self_->cred->usage), usage);
			continue;
		}
		EXPECT_EQ(child->cred, child->real_cred);
		EXPECT_EQ(child->cred == self_->cred, c.shared) << c.flags;
		// A thread adds its two pointers to the shared object, so a usage of 6 becomes 8. A new
		// process has a copy that only its own two pointers hold.
		EXPECT_EQ(atomic_read(&child->cred->usage), c.shared ? usage + 2 : 2);
		EXPECT_EQ(atomic_read(&self_->cred->user->processes), procs + 1);
		EXPECT_TRUE(uid_eq(child->cred->euid, self_->cred->euid));
		uninstall(child.get());
		// uninstall() gives back the credentials but not the process count that copy_creds raised,
		// so it is lowered by hand.
		atomic_dec(&self_->cred->user->processes); /* what release does at exit */
	}
	{
		TaskPtr child = new_task(12);
		child->cred = child->real_cred = self_->cred;
		// Makes the very first allocation fail. The block keeps the failing allocator away from
		// the rest of the test and from TearDown.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(copy_creds(child.get(), 0), -ENOMEM);
	}
}

TEST_F(CredTest, KernelServiceCredentials)
{
	cred *k = prepare_kernel_cred(nullptr);
	ASSERT_NE(k, nullptr);
	EXPECT_EQ(k->jit_keyring, KEY_REQKEY_DEFL_THREAD_KEYRING);
	EXPECT_TRUE(uid_eq(k->euid, GLOBAL_ROOT_UID));
	EXPECT_TRUE(cap_raised(k->cap_effective, CAP_SYS_ADMIN));
	EXPECT_TRUE(cap_raised(k->cap_bset, CAP_AUDIT_READ));
	// CAP_AUDIT_READ, number 37, is the highest capability in use, so the bit after it shows that
	// the set is not simply all ones.
	EXPECT_FALSE(cap_raised(k->cap_bset, CAP_AUDIT_READ + 1));
	EXPECT_EQ(k->session_keyring, nullptr);
	// k is a copy of init_cred. Any reference taken while copying has to be gone again, so the
	// count equals the one SetUp stored.
	EXPECT_EQ(atomic_read(&init_cred.usage), init_usage_);

	/* From a daemon: its objective credentials. */
	TaskPtr daemon = new_task(40);
	cred *dc = prepare_kernel_cred(nullptr);
	dc->uid = dc->euid = KUIDT_INIT(99);
	// The prepared credentials come with one reference, which covers one pointer. The get_cred
	// below covers the other, so that uninstall() can drop two.
	daemon->real_cred = daemon->cred = dc;
	get_cred(dc);
	cred *k2 = prepare_kernel_cred(daemon.get());
	ASSERT_NE(k2, nullptr);
	EXPECT_TRUE(uid_eq(k2->euid, KUIDT_INIT(99)));
	// k2 is a copy, so the daemon's own credentials are still held by its two pointers alone.
	EXPECT_EQ(atomic_read(&dc->usage), 2);

	// Returns the credentials with a reference for the caller, 2 becoming 3, which has to be put
	// again.
	const cred *got = get_task_cred(daemon.get());
	EXPECT_EQ(got, dc);
	EXPECT_EQ(atomic_read(&dc->usage), 3);
	put_cred(got);

	// Neither k nor k2 was committed, so each has just the reference from its preparation, and
	// abort_creds releases it.
	abort_creds(k);
	abort_creds(k2);
	uninstall(daemon.get());
	{
		// Both calls below must return null, so the limit has to go on failing after the first
		// refusal.
		SlabHostFailAfter fail(0);
		EXPECT_EQ(prepare_kernel_cred(nullptr), nullptr);
		EXPECT_EQ(prepare_creds(), nullptr);
	}
}

// Capabilities span two 32-bit words, so each bit goes through cap_raise: CAP_KILL (5) lands in
// the first word and CAP_AUDIT_READ (37) in bit 5 of the second.
kernel_cap_t cap_set_of(const std::vector<int> &caps)
{
	kernel_cap_t set = CAP_EMPTY_SET;
	for (int cap : caps)
		cap_raise(&set, cap);
	return set;
}

/* t's credentials with exactly the given effective capabilities (and permitted ones, when given). */
void set_effective(task_struct *t, const std::vector<int> &caps, kuid_t euid = GLOBAL_ROOT_UID,
		   const std::vector<int> *permitted = nullptr)
{
	// prepare_creds copies the caller's credentials, not t's. For another task, everything that is
	// not set below therefore comes from current, the permitted set included when none is given.
	cred *n = prepare_creds();
	n->cap_effective = cap_set_of(caps);
	if (permitted)
		n->cap_permitted = cap_set_of(*permitted);
	n->euid = euid;
	// commit_creds works on current only, so another task has its pointers replaced by hand.
	if (t == current) {
		commit_creds(n);
	} else {
		// Read from real_cred and put twice below, which is right only while both of t's pointers
		// name the same object.
		const cred *old = t->real_cred;
		// The new object starts at 1, the two get_cred calls make it 3, and the first put gives
		// back the prepared reference. That leaves 2, one for each pointer.
		t->real_cred = t->cred = get_cred(n);
		get_cred(n);
		put_cred(n);
		put_cred(old);
		put_cred(old);
	}
}

// Besides the answer, each case checks the privilege mark. A successful check of the caller's own
// capability sets PF_SUPERPRIV, a refused one does not, and the has_ calls, which ask about a
// given task, never do in these cases.
TEST_F(CredTest, CapabilityChecks)
{
	// A namespace owned by uid 500, one level below the initial one. Its owner, acting from the
	// parent, has every capability in it but gains none in the parent, and a capability held in
	// the parent counts in the child.
	user_namespace child_ns{};
	child_ns.parent = &init_user_ns;
	child_ns.level = 1;
	child_ns.owner = KUIDT_INIT(500);
	atomic_set(&child_ns.count, 1);

	TaskPtr other = new_task(77);
	install(other.get(), &init_cred);

	struct Case {
		const char *what;
		std::vector<int> effective;
		kuid_t euid;
		std::function<bool()> check;
		bool want;
		bool marks;
	} cases[] = {
		{ "capable held", { CAP_SYS_NICE }, GLOBAL_ROOT_UID, [] { return capable(CAP_SYS_NICE); }, true, true },
		{ "capable missing", { CAP_KILL }, GLOBAL_ROOT_UID, [] { return capable(CAP_SYS_NICE); }, false, false },
		{ "capable high word", { CAP_AUDIT_READ }, GLOBAL_ROOT_UID, [] { return capable(CAP_AUDIT_READ); }, true, true },
		{ "noaudit held", { CAP_KILL }, GLOBAL_ROOT_UID,
		  [] { return ns_capable_noaudit(&init_user_ns, CAP_KILL); }, true, true },
		{ "child ns via parent's set", { CAP_KILL }, GLOBAL_ROOT_UID,
		  [&] { return ns_capable(&child_ns, CAP_KILL); }, true, true },
		{ "child ns owner", {}, KUIDT_INIT(500), [&] { return ns_capable(&child_ns, CAP_SYS_ADMIN); }, true, true },
		{ "child ns not owner", {}, KUIDT_INIT(501), [&] { return ns_capable(&child_ns, CAP_SYS_ADMIN); }, false, false },
		{ "owner has nothing in the parent", {}, KUIDT_INIT(500), [] { return capable(CAP_SYS_ADMIN); }, false, false },
		{ "has_capability of another", {}, GLOBAL_ROOT_UID,
		  [&] { return has_capability(other.get(), CAP_SYS_ADMIN); }, true, false },
		{ "has_capability_noaudit of another", {}, GLOBAL_ROOT_UID,
		  [&] { return has_capability_noaudit(other.get(), CAP_SYS_ADMIN); }, true, false },
		{ "has_ns_capability of another", {}, GLOBAL_ROOT_UID,
		  [&] { return has_ns_capability(other.get(), &child_ns, CAP_SYS_ADMIN); }, true, false },
		{ "has_ns_capability_noaudit", {}, GLOBAL_ROOT_UID,
		  [&] { return has_ns_capability_noaudit(other.get(), &init_user_ns, CAP_SYS_ADMIN); }, true, false },
	};
	for (const auto &c : cases) {
		set_effective(self_.get(), c.effective, c.euid);
		// Cleared after the commit, so a mark can only come from the check itself.
		self_->flags = 0;
		EXPECT_EQ(c.check(), c.want) << c.what;
		EXPECT_EQ((self_->flags & PF_SUPERPRIV) != 0, c.marks) << c.what;
	}
	/* The objective credentials decide has_capability. */
	set_effective(other.get(), { CAP_KILL });
	EXPECT_FALSE(has_capability(other.get(), CAP_SYS_ADMIN));
	// The last case left the caller with an empty effective set, so a true answer has to come from
	// the other task.
	EXPECT_TRUE(has_capability(other.get(), CAP_KILL));
	uninstall(other.get());
}

TEST_F(CredTest, CapgetVersionsAndTargets)
{
	TaskPtr other = new_task(77);
	install(other.get(), &init_cred);
	// Makes number 77 known to the fake lookup. 78 belongs to no task and gives -ESRCH.
	cred_fake_other_task = other.get();
	set_effective(other.get(), { CAP_KILL, CAP_AUDIT_READ });

	__user_cap_header_struct hdr{};
	// No version writes more than two records, so the third slot is there to show a write past the
	// end.
	__user_cap_data_struct data[3];

	/* An unknown version with no data pointer: the caller only asks which version we speak. */
	hdr = { 0x12345678, 0 };
	EXPECT_EQ(SyS_capget(&hdr, nullptr), 0);
	EXPECT_EQ(hdr.version, 0x20080522u);
	hdr = { 0x12345678, 0 };
	// The same unknown version with a data pointer is an error, yet the supported version is still
	// written back to the header.
	EXPECT_EQ(SyS_capget(&hdr, data), -EINVAL);
	EXPECT_EQ(hdr.version, 0x20080522u);
	hdr = { _VARNO_CAPABILITY_VERSION_3, 0 };
	EXPECT_EQ(SyS_capget(&hdr, nullptr), 0);

	struct Case {
		u32 version;
		int pid;
		long ret;
		int records;
	} cases[] = {
		{ _VARNO_CAPABILITY_VERSION_3, 77, 0, 2 },
		{ _VARNO_CAPABILITY_VERSION_2, 77, 0, 2 },
		{ _VARNO_CAPABILITY_VERSION_1, 77, 0, 1 },
		{ _VARNO_CAPABILITY_VERSION_3, 78, -ESRCH, 0 },
		{ _VARNO_CAPABILITY_VERSION_3, -1, -EINVAL, 0 },
	};
	for (const auto &c : cases) {
		// The fill tells untouched slots from written ones. On an error records is 0, so even
		// data[0] must keep it.
		memset(data, 0xee, sizeof(data));
		hdr = { c.version, c.pid };
		EXPECT_EQ(SyS_capget(&hdr, data), c.ret) << c.version;
		if (c.records >= 1) {
			EXPECT_EQ(data[0].effective, CAP_TO_MASK(CAP_KILL));
			// Only the effective set was narrowed. The permitted one was copied from the caller
			// and is still full.
			EXPECT_EQ(data[0].permitted, 0xffffffffu);
			EXPECT_EQ(data[0].inheritable, 0u);
		}
		if (c.records == 2)
			EXPECT_EQ(data[1].effective, CAP_TO_MASK(CAP_AUDIT_READ));
		/* Nothing is written past the records of the version. */
		EXPECT_EQ(data[c.records].effective, 0xeeeeeeeeu) << c.version;
	}
	/* pid 0 and our own pid are the caller. */
	for (int pid : { 0, 10 }) {
		hdr = { _VARNO_CAPABILITY_VERSION_3, pid };
		EXPECT_EQ(SyS_capget(&hdr, data), 0);
		// Six bits, for capabilities 32 to 37, the part of the second word that is in use.
		EXPECT_EQ(data[1].permitted, 0x3fu);
	}
	// The caller was zeroed when it was made, so its name prints as nothing between the quotes.
	// One version 1 call must give one line.
	auto lines = host_log_texts();
	EXPECT_EQ(std::count(lines.begin(), lines.end(),
			     std::string("capability: warning: `' uses 32-bit capabilities (legacy support in use)")),
		  1);
	// The pointer is global and outlives the task, so it is cleared before other is freed.
	cred_fake_other_task = nullptr;
	uninstall(other.get());
}

TEST_F(CredTest, CapsetChangesOnlyTheCaller)
{
	__user_cap_header_struct hdr{};
	__user_cap_data_struct data[2] = {};

	/* Drop to CAP_KILL and CAP_AUDIT_READ everywhere but the bounding set. */
	data[0] = { CAP_TO_MASK(CAP_KILL), CAP_TO_MASK(CAP_KILL), 0 };
	// Asks for all 32 bits of the second permitted word, although only 0x3f of them stand for
	// capabilities, to see the rest dropped.
	data[1] = { CAP_TO_MASK(CAP_AUDIT_READ), 0xffffffffu, 0 };
	hdr = { _VARNO_CAPABILITY_VERSION_3, 0 };
	EXPECT_EQ(SyS_capset(&hdr, data), 0);
	EXPECT_EQ(self_->cred->cap_effective.cap[0], CAP_TO_MASK(CAP_KILL));
	EXPECT_EQ(self_->cred->cap_permitted.cap[1], 0x3fu) << "the second word is masked";
	EXPECT_EQ(self_->cred->cap_effective.cap[1], CAP_TO_MASK(CAP_AUDIT_READ));

	/* Version 1 supplies one word: capabilities 32-37 are cleared. */
	hdr = { _VARNO_CAPABILITY_VERSION_1, 10 };
	// data[1] still holds the values of the call before. A version 1 call must ignore them and
	// clear the second word.
	EXPECT_EQ(SyS_capset(&hdr, data), 0);
	EXPECT_EQ(self_->cred->cap_permitted.cap[1], 0u);
	EXPECT_EQ(self_->cred->cap_effective.cap[1], 0u);
	// From here on the caller's permitted set is CAP_KILL alone, and the cases below are measured
	// against it.
	EXPECT_EQ(self_->cred->cap_permitted.cap[0], CAP_TO_MASK(CAP_KILL));

	// The cases build on one another, since they all act on the same caller. Those that succeed
	// keep CAP_KILL permitted until the last one drops everything, so that one has to stay last.
	struct Case {
		const char *what;
		int pid;
		u32 eff0, perm0, inh0;
		long ret;
	} cases[] = {
		{ "another process", 77, CAP_TO_MASK(CAP_KILL), CAP_TO_MASK(CAP_KILL), 0, -EPERM },
		{ "permitted may not grow", 0, 0, CAP_TO_MASK(CAP_KILL) | CAP_TO_MASK(CAP_CHOWN), 0, -EPERM },
		{ "effective within permitted", 0, CAP_TO_MASK(CAP_CHOWN), CAP_TO_MASK(CAP_KILL), 0, -EPERM },
		{ "inheritable needs CAP_SETPCAP beyond permitted", 0, 0, CAP_TO_MASK(CAP_KILL),
		  CAP_TO_MASK(CAP_CHOWN), -EPERM },
		{ "inheritable within permitted", 0, 0, CAP_TO_MASK(CAP_KILL), CAP_TO_MASK(CAP_KILL), 0 },
		{ "dropping everything", 10, 0, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		// Kept as a pointer: a refused call must leave the very same object in place, not an equal
		// copy.
		const cred *before = self_->cred;
		data[0] = { c.eff0, c.perm0, c.inh0 };
		data[1] = {};
		hdr = { _VARNO_CAPABILITY_VERSION_3, c.pid };
		EXPECT_EQ(SyS_capset(&hdr, data), c.ret) << c.what;
		if (c.ret) {
			EXPECT_EQ(self_->cred, before) << c.what;
		} else {
			EXPECT_EQ(self_->cred->cap_permitted.cap[0], c.perm0) << c.what;
			EXPECT_EQ(self_->cred->cap_inheritable.cap[0], c.inh0) << c.what;
		}
	}
	/* An unknown version reports ours. */
	hdr = { 1, 0 };
	// The plain number 1 is not _VARNO_CAPABILITY_VERSION_1, which is accepted above.
	EXPECT_EQ(SyS_capset(&hdr, data), -EINVAL);
	EXPECT_EQ(hdr.version, 0x20080522u);
}

/*
 * The hooks the capability rules decide, through the framework's wrappers
 * where the code calls those: the caller's effective and permitted sets
 * against another task's permitted set.
 */
TEST_F(CredTest, CapabilityRulesOfTheHooks)
{
	TaskPtr other = new_task(77);
	install(other.get(), &init_cred);
	// Just enough for a dentry to lead to an inode. The attribute itself comes from
	// cred_fake_caps_xattr, whichever file is asked about.
	inode ino{};
	dentry file{};
	file.d_inode = &ino;

	const std::vector<int> none, kill = { CAP_KILL };
	struct Case {
		const char *what;
		// The first two sets are the caller's and the third is the other task's, whose effective
		// set is empty in every case. A rule that weighed the other task's effective set would let
		// the more privileged cases through.
		std::vector<int> effective, permitted, other_permitted;
		long xattr; /* cred_fake_caps_xattr */
		std::function<long()> call;
		long want;
		bool marks; /* the check sets PF_SUPERPRIV */
	} cases[] = {
		{ "settime held", { CAP_SYS_TIME }, { CAP_SYS_TIME }, none, -ENODATA,
		  [] { return security_settime64(nullptr, nullptr); }, 0, true },
		{ "settime permitted only", none, { CAP_SYS_TIME }, none, -ENODATA,
		  [] { return security_settime64(nullptr, nullptr); }, -EPERM, false },
		/* A file-system access weighs the effective set, a tracing one the permitted set. */
		{ "ptrace fs access, permitted only", none, kill, kill, -ENODATA,
		  [&] { return security_ptrace_access_check(other.get(), PTRACE_MODE_READ_FSCREDS); }, -EPERM, false },
		{ "ptrace real access, permitted only", none, kill, kill, -ENODATA,
		  [&] { return security_ptrace_access_check(other.get(), PTRACE_MODE_READ_REALCREDS); }, 0, false },
		{ "ptrace fs access, effective", kill, kill, kill, -ENODATA,
		  [&] { return security_ptrace_access_check(other.get(), PTRACE_MODE_ATTACH_FSCREDS); }, 0, false },
		{ "ptrace of the more privileged", none, none, kill, -ENODATA,
		  [&] { return security_ptrace_access_check(other.get(), PTRACE_MODE_ATTACH_REALCREDS); }, -EPERM,
		  false },
		{ "ptrace with CAP_SYS_PTRACE", { CAP_SYS_PTRACE }, { CAP_SYS_PTRACE }, kill, -ENODATA,
		  [&] { return security_ptrace_access_check(other.get(), PTRACE_MODE_ATTACH_REALCREDS); }, 0, true },
		/* Scheduling another task: it may hold nothing the caller lacks, short of CAP_SYS_NICE. */
		{ "nice of an equal", none, kill, kill, -ENODATA,
		  [&] { return security_task_setnice(other.get(), 5); }, 0, false },
		{ "nice of the more privileged", none, none, kill, -ENODATA,
		  [&] { return security_task_setnice(other.get(), 5); }, -EPERM, false },
		{ "scheduler of the more privileged", none, none, kill, -ENODATA,
		  [&] { return security_task_setscheduler(other.get()); }, -EPERM, false },
		{ "scheduler with CAP_SYS_NICE", { CAP_SYS_NICE }, { CAP_SYS_NICE }, kill, -ENODATA,
		  [&] { return security_task_setscheduler(other.get()); }, 0, true },
		{ "file capabilities need CAP_SETFCAP", { CAP_SYS_ADMIN }, { CAP_SYS_ADMIN }, none, -ENODATA,
		  [&] { return security_inode_setxattr(&file, "security.capability", "", 0, 0); }, -EPERM, false },
		{ "file capabilities with CAP_SETFCAP", { CAP_SETFCAP }, { CAP_SETFCAP }, none, -ENODATA,
		  [&] { return security_inode_removexattr(&file, "security.capability"); }, 0, true },
		{ "other security. names need CAP_SYS_ADMIN", { CAP_SETFCAP }, { CAP_SETFCAP }, none, -ENODATA,
		  [&] { return security_inode_setxattr(&file, "security.label", "", 0, 0); }, -EPERM, false },
		{ "other names are free", none, none, none, -ENODATA,
		  [&] { return security_inode_removexattr(&file, "user.note"); }, 0, false },
		/* A change of the file ends its capabilities, whoever makes it. */
		{ "killpriv wanted", none, none, none, 20, [&] { return security_inode_need_killpriv(&file); }, 1, false },
		{ "killpriv of no attribute", none, none, none, -ENODATA,
		  [&] { return security_inode_need_killpriv(&file); }, 0, false },
		{ "killpriv where attributes are not kept", none, none, none, -EOPNOTSUPP,
		  [&] { return security_inode_need_killpriv(&file); }, 0, false },
		{ "killpriv removes", none, none, none, 20,
		  [&] { return security_inode_killpriv(&file) ?: cred_fake_caps_xattr; }, -ENODATA, false },
		{ "killpriv without attributes", none, none, none, -EOPNOTSUPP,
		  [&] { return security_inode_killpriv(&file); }, 0, false },
		{ "killpriv failing", none, none, none, -EIO, [&] { return security_inode_killpriv(&file); }, -EIO,
		  false },
		/* Low mappings: below the administrator's limit only. */
		{ "mmap below the limit", { CAP_SYS_RAWIO }, { CAP_SYS_RAWIO }, none, -ENODATA,
		  [] { return cap_mmap_addr(4096); }, 0, true },
		{ "mmap below the limit unprivileged", none, none, none, -ENODATA, [] { return cap_mmap_addr(4096); },
		  -EPERM, false },
		{ "mmap at the limit", none, none, none, -ENODATA, [] { return cap_mmap_addr(65536); }, 0, false },
		{ "administrator's reserve", { CAP_SYS_ADMIN }, { CAP_SYS_ADMIN }, none, -ENODATA,
		  [] { return cap_vm_enough_memory(nullptr, 1); }, 1, false },
		{ "no administrator's reserve", none, { CAP_SYS_ADMIN }, none, -ENODATA,
		  [] { return cap_vm_enough_memory(nullptr, 1); }, 0, false },
	};
	for (const auto &c : cases) {
		set_effective(self_.get(), c.effective, GLOBAL_ROOT_UID, &c.permitted);
		// Starts as a copy of the caller's credentials, but both sets are then replaced, so the
		// caller's effective and permitted capabilities do not carry over.
		set_effective(other.get(), none, GLOBAL_ROOT_UID, &c.other_permitted);
		// Set again for each case, because the one that removes the attribute leaves -ENODATA
		// behind.
		cred_fake_caps_xattr = c.xattr;
		self_->flags = 0;
		EXPECT_EQ(c.call(), c.want) << c.what;
		// Passing because the caller's set covers the other task's uses no privilege and leaves no
		// mark, as in the nice call on an equal. Passing through CAP_SYS_NICE does leave one.
		EXPECT_EQ((self_->flags & PF_SUPERPRIV) != 0, c.marks) << c.what;
	}
	// Shared by the whole test program, so it goes back to absent.
	cred_fake_caps_xattr = -ENODATA;
	uninstall(other.get());
}


/*
 * The framework's ways of combining answers, seen through a probe module
 * registered after the capability rules. Registration is for good, so the
 * probe's answers default to what leaves every other test unchanged, and
 * the answers with no module at all are checked before it registers.
 */
struct Probe {
	// This value, the -ENOSYS and the 1 below are how each of these hooks passes the question on,
	// so the probe has no say until a test changes them.
	int getsecurity = -EOPNOTSUPP;
	int prctl = -ENOSYS;
	int setxattr = 1;
	int init_security = 0;
	int permission = 0;
	std::vector<int> rename_answers; /* one per call; 0 once used up */
	// The old and new directory of each call, in order, which shows the direction in which a
	// rename was judged.
	std::vector<std::pair<inode *, inode *>> rename_calls;
	int getsecurity_calls = 0, prctl_calls = 0, permission_calls = 0, second_flow_match_calls = 0;
};
// Global, because the hooks are plain functions and are given no pointer to the probe.
Probe probe;

extern "C" {
int probe_getsecurity(inode *, const char *, void **, bool)
{
	// Counted so that a test can tell a module that was skipped from one whose answer was passed
	// over.
	probe.getsecurity_calls++;
	return probe.getsecurity;
}
int probe_prctl(int, unsigned long, unsigned long, unsigned long, unsigned long)
{
	probe.prctl_calls++;
	return probe.prctl;
}
int probe_setxattr(dentry *, const char *, const void *, size_t, int) { return probe.setxattr; }
int probe_init_security(inode *, inode *, const qstr *, const char **, void **, size_t *)
{
	return probe.init_security;
}
int probe_permission(inode *, int)
{
	probe.permission_calls++;
	return probe.permission;
}
int probe_rename(inode *old_dir, dentry *, inode *new_dir, dentry *)
{
	// Read before this call is logged, so the first call takes answer 0. With the answers 0 and
	// -EACCES, the second call is the one refused.
	size_t n = probe.rename_calls.size();
	probe.rename_calls.emplace_back(old_dir, new_dir);
	return n < probe.rename_answers.size() ? probe.rename_answers[n] : 0;
}
// Two functions on one hook with opposite answers: the result and the second one's counter show
// which of them was asked.
int probe_first_flow_match(xfrm_state *, xfrm_policy *, const flowi *) { return 0; }
int probe_second_flow_match(xfrm_state *, xfrm_policy *, const flowi *)
{
	probe.second_flow_match_calls++;
	return 1;
}
// Votes for opening the reserve, so that a closed one can only be the work of the capability rule.
int probe_vm_enough_memory(mm_struct *, long) { return 1; }
}

// The framework links these entries into its own lists and never lets them go, so the array has
// static storage. The two flow-match entries are asked in the order they stand here.
security_hook_list probe_hooks[] = {
	LSM_HOOK_INIT(inode_getsecurity, probe_getsecurity),
	LSM_HOOK_INIT(task_prctl, probe_prctl),
	LSM_HOOK_INIT(inode_setxattr, probe_setxattr),
	LSM_HOOK_INIT(inode_init_security, probe_init_security),
	LSM_HOOK_INIT(inode_permission, probe_permission),
	LSM_HOOK_INIT(inode_rename, probe_rename),
	LSM_HOOK_INIT(xfrm_state_pol_flow_match, probe_first_flow_match),
	LSM_HOOK_INIT(xfrm_state_pol_flow_match, probe_second_flow_match),
	LSM_HOOK_INIT(vm_enough_memory, probe_vm_enough_memory),
};

int initxattrs_calls;
int initxattrs_answer;
// Plays the file system's part in storing a new inode's attributes. The counter tells whether the
// framework got that far.
int count_initxattrs(inode *, const xattr *, void *)
{
	initxattrs_calls++;
	return initxattrs_answer;
}

constexpr int UNKNOWN_PRCTL = 0x7ffe;
constexpr int TEST_PR_GET_KEEPCAPS = 7, TEST_PR_SET_KEEPCAPS = 8;

// Works in two halves: the answers with no module on the hooks, then, once the probe is
// registered, one block for each way of combining answers. The halves cannot change places. Most
// blocks end by putting the probe's answer back, because the probe remains registered for every
// later test in the process.
TEST_F(CredTest, FrameworkCombinesAnswers)
{
	inode ino{}, priv{}, dir{};
	// Marks the inode as internal to the file system; the wrappers tested below answer for such an
	// inode without asking the modules.
	priv.i_flags = IFL_PRIVATE;
	dentry file{}, private_file{}, other_file{};
	file.d_inode = &ino;
	private_file.d_inode = &priv;
	// The rename target has an ordinary inode, so only the source decides whether the modules are
	// skipped.
	other_file.d_inode = &dir;
	security_mnt_opts no_opts{}, one_opt{};
	// Only the count is set: with no module to take them, mount options are refused when there is
	// one and accepted when there is none.
	one_opt.num_mnt_opts = 1;

	/* With no module on a hook, each wrapper answers its default. */
	struct DefaultCase {
		const char *what;
		std::function<long()> call;
		long want;
	} defaults[] = {
		{ "getprocattr", [] { char *v; return security_getprocattr(nullptr, (char *)"current", &v); }, -EINVAL },
		{ "setprocattr", [] { return security_setprocattr(nullptr, (char *)"current", nullptr, 0); }, -EINVAL },
		{ "secid_to_secctx", [] { char *d; u32 l; return security_secid_to_secctx(1, &d, &l); }, -EOPNOTSUPP },
		{ "inode_getsecctx", [&] { void *c; u32 l; return security_inode_getsecctx(&ino, &c, &l); },
		  -EOPNOTSUPP },
		{ "dentry_init_security",
		  [&] { void *c; u32 l; return security_dentry_init_security(&file, 0, nullptr, &c, &l); }, -EOPNOTSUPP },
		{ "inode_copy_up_xattr", [] { return security_inode_copy_up_xattr("user.x"); }, -EOPNOTSUPP },
		{ "getpeersec_stream", [] { return security_socket_getpeersec_stream(nullptr, nullptr, nullptr, 0); },
		  -ENOPROTOOPT },
		{ "getpeersec_dgram", [] { u32 s; return security_socket_getpeersec_dgram(nullptr, nullptr, &s); },
		  -ENOPROTOOPT },
		{ "sb_set_mnt_opts with an option", [&] { return security_sb_set_mnt_opts(nullptr, &one_opt, 0, nullptr); },
		  -EOPNOTSUPP },
		{ "sb_set_mnt_opts without options",
		  [&] { return security_sb_set_mnt_opts(nullptr, &no_opts, 0, nullptr); }, 0 },
		{ "prctl nobody handles", [] { return security_task_prctl(UNKNOWN_PRCTL, 0, 0, 0, 0); }, -ENOSYS },
		{ "flow match", [] { return security_xfrm_state_pol_flow_match(nullptr, nullptr, nullptr); }, 1 },
		{ "getsecurity", [&] { void *b; return security_inode_getsecurity(&ino, "x", &b, false); }, -EOPNOTSUPP },
		{ "init_security without callback",
		  [&] { return security_inode_init_security(&ino, &dir, nullptr, nullptr, nullptr); }, -EOPNOTSUPP },
		{ "init_security without module",
		  [&] { return security_inode_init_security(&ino, &dir, nullptr, count_initxattrs, nullptr); }, 0 },
		{ "secctx_to_secid clears the id",
		  [] { u32 s = 5; return security_secctx_to_secid("x", 1, &s) ?: (long)s; }, 0 },
	};
	initxattrs_calls = 0;
	for (const auto &c : defaults)
		EXPECT_EQ(c.call(), c.want) << c.what;
	EXPECT_EQ(initxattrs_calls, 0) << "no module: the file system's callback is not called";

	// Static, since registration lasts as long as the process. If the test were repeated in the
	// same process, the probe would already be there and the defaults would no longer hold.
	static bool registered;
	ASSERT_FALSE(registered) << "the probe registers once";
	registered = true;
	security_add_hooks(probe_hooks, sizeof(probe_hooks) / sizeof(probe_hooks[0]));

	/* prctl: -ENOSYS is "not mine"; the capability rules answer first and their error is final. */
	struct PrctlCase {
		const char *what;
		int option;
		unsigned long arg2;
		int probe_answer;
		int want;
		int probe_calls;
	} prctls[] = {
		{ "nobody handles it", UNKNOWN_PRCTL, 0, -ENOSYS, -ENOSYS, 1 },
		{ "the probe allows", UNKNOWN_PRCTL, 0, 0, 0, 1 },
		{ "the probe refuses", UNKNOWN_PRCTL, 0, -EACCES, -EACCES, 1 },
		{ "the capability rules answer 0", TEST_PR_GET_KEEPCAPS, 0, -ENOSYS, 0, 1 },
		{ "a later module may still refuse after a 0", TEST_PR_GET_KEEPCAPS, 0, -EACCES, -EACCES, 1 },
		{ "a capability error is final", TEST_PR_SET_KEEPCAPS, 5, 0, -EINVAL, 0 },
	};
	// The keep-capabilities query answers 0 and the probe is still asked, so its -EACCES wins.
	// Setting the flag to 5 is neither 0 nor 1, which gives -EINVAL at once and leaves the probe's
	// count at 0.
	for (const auto &c : prctls) {
		probe.prctl = c.probe_answer;
		probe.prctl_calls = 0;
		EXPECT_EQ(security_task_prctl(c.option, c.arg2, 0, 0, 0), c.want) << c.what;
		EXPECT_EQ(probe.prctl_calls, c.probe_calls) << c.what;
	}
	probe.prctl = -ENOSYS;

	/* getsecurity: -EOPNOTSUPP passes the question on; any other answer, 0 too, is returned. */
	for (int answer : { -EOPNOTSUPP, 0, 7, -EIO }) {
		probe.getsecurity = answer;
		void *buf;
		EXPECT_EQ(security_inode_getsecurity(&ino, "x", &buf, false), answer);
		// Independent of the probe's answer: setting an attribute on a private inode gives
		// -EOPNOTSUPP on every pass.
		EXPECT_EQ(security_inode_setsecurity(&priv, "x", nullptr, 0, 0), -EOPNOTSUPP);
	}
	probe.getsecurity_calls = 0;
	void *buf;
	// The loop left the probe answering -EIO, so -EOPNOTSUPP here has to come from the wrapper
	// itself.
	EXPECT_EQ(security_inode_getsecurity(&priv, "x", &buf, false), -EOPNOTSUPP);
	EXPECT_EQ(probe.getsecurity_calls, 0) << "a private inode is nobody's business";
	probe.getsecurity = -EOPNOTSUPP;

	/* Private inodes skip the modules. */
	probe.permission = -EACCES;
	probe.permission_calls = 0;
	// The probe refuses at this point, so the 0 shows that it was not asked. The ordinary inode
	// below gets its -EACCES.
	EXPECT_EQ(security_inode_permission(&priv, MAY_READ), 0);
	EXPECT_EQ(probe.permission_calls, 0);
	EXPECT_EQ(security_inode_permission(&ino, MAY_READ), -EACCES);
	EXPECT_EQ(probe.permission_calls, 1);
	// Put back at once, since a refusing probe would affect every later permission check.
	probe.permission = 0;

	/* Rename: an exchange is judged both ways, the reverse first. */
	struct RenameCase {
		const char *what;
		dentry *old_dentry;
		unsigned int flags;
		std::vector<int> answers;
		int want;
		std::vector<std::pair<inode *, inode *>> calls;
	} renames[] = {
		{ "plain", &file, 0, {}, 0, { { &ino, &dir } } },
		{ "plain refused", &file, 0, { -EXDEV }, -EXDEV, { { &ino, &dir } } },
		{ "exchange", &file, RENAME_EXCHANGE, {}, 0, { { &dir, &ino }, { &ino, &dir } } },
		{ "exchange refused in reverse", &file, RENAME_EXCHANGE, { -EPERM }, -EPERM, { { &dir, &ino } } },
		{ "exchange refused forward", &file, RENAME_EXCHANGE, { 0, -EACCES }, -EACCES,
		  { { &dir, &ino }, { &ino, &dir } } },
		{ "private source", &private_file, RENAME_EXCHANGE, { -EPERM }, 0, {} },
	};
	for (const auto &c : renames) {
		// The private-source case queues a refusal that must never be used: its result is 0 and
		// its call log stays empty.
		probe.rename_answers = c.answers;
		probe.rename_calls.clear();
		/* old dir is &ino, new dir &dir: the order of the calls shows the roles. */
		EXPECT_EQ(security_inode_rename(&ino, c.old_dentry, &dir, &other_file, c.flags), c.want) << c.what;
		EXPECT_EQ(probe.rename_calls, c.calls) << c.what;
	}
	probe.rename_answers.clear();

	/* Attributes: a module that answers 0 decides alone; 1 hands the decision to the capability rule. */
	set_effective(self_.get(), { CAP_SYS_ADMIN });
	struct XattrCase {
		const char *what;
		int probe_answer;
		int want;
	} xattrs[] = {
		{ "the module allows", 0, 0 },
		{ "the module refuses", -EACCES, -EACCES },
		{ "handed back: no CAP_SETFCAP", 1, -EPERM },
	};
	// The caller holds CAP_SYS_ADMIN but not CAP_SETFCAP, so the capability rule would refuse this
	// name. A 0 can therefore only be the module's decision.
	for (const auto &c : xattrs) {
		probe.setxattr = c.probe_answer;
		EXPECT_EQ(security_inode_setxattr(&file, "security.capability", "", 0, 0), c.want) << c.what;
	}
	// The probe still answers 1, which would hand the decision to the rule and end in -EPERM. The
	// private inode gets 0 before either has a say.
	EXPECT_EQ(security_inode_setxattr(&private_file, "security.capability", "", 0, 0), 0);
	probe.setxattr = 1;

	/* New inodes' attributes: "not supported" anywhere is no error. */
	struct InitCase {
		const char *what;
		int probe_answer, callback_answer;
		int want, callbacks;
	} inits[] = {
		{ "module has none", -EOPNOTSUPP, 0, 0, 0 },
		{ "module refuses", -ENOMEM, 0, -ENOMEM, 0 },
		{ "callback runs", 0, 0, 0, 1 },
		{ "callback fails", 0, -EIO, -EIO, 1 },
		{ "callback has no attributes", 0, -EOPNOTSUPP, 0, 1 },
	};
	// The callback runs only after the module has answered 0. -EOPNOTSUPP from either of them
	// becomes 0 for the caller, while other errors such as -ENOMEM or -EIO come through unchanged.
	for (const auto &c : inits) {
		probe.init_security = c.probe_answer;
		initxattrs_answer = c.callback_answer;
		initxattrs_calls = 0;
		EXPECT_EQ(security_inode_init_security(&ino, &dir, nullptr, count_initxattrs, nullptr), c.want) << c.what;
		EXPECT_EQ(initxattrs_calls, c.callbacks) << c.what;
	}
	EXPECT_EQ(security_inode_init_security(&priv, &dir, nullptr, count_initxattrs, nullptr), 0);
	probe.init_security = 0;

	/* Flow matching asks the first module only. */
	EXPECT_EQ(security_xfrm_state_pol_flow_match(nullptr, nullptr, nullptr), 0);
	// The second function would have answered 1. The 0 above and this count together show that the
	// first answer ended the matter.
	EXPECT_EQ(probe.second_flow_match_calls, 0);

	/* The administrator's reserve: the capability rules' 0 closes it whatever later modules say. */
	struct VmCase {
		const char *what;
		std::vector<int> effective;
		int want_admin;
	} vms[] = {
		{ "with CAP_SYS_ADMIN", { CAP_SYS_ADMIN }, 1 },
		{ "without", { CAP_KILL }, 0 },
	};
	for (const auto &c : vms) {
		set_effective(self_.get(), c.effective);
		// Neither possible flag value, so a call that never reached __vm_enough_memory would be
		// noticed.
		cred_fake_vm_admin = -1;
		// The fake answers 0 in both cases, so the flag it recorded is what tells them apart: 1
		// when both the rule and the probe agree, 0 when the rule says no.
		EXPECT_EQ(security_vm_enough_memory_mm(nullptr, 1), 0) << c.what;
		EXPECT_EQ(cred_fake_vm_admin, c.want_admin) << c.what;
	}
}

} // namespace
