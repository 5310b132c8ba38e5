/*
 * Live patching with the test modules: registration refusals, a patch of
 * an image function, two patches stacked on one module function (driven
 * through /sys/kernel/livepatch/<patch>/enabled, in registration order
 * only), the patched module leaving and coming back, a patch that makes
 * its module's load fail, the symbol search with duplicate local names,
 * callers on every CPU while a patch is switched on and off, and a patch's
 * own relocations into the module it patches. Each
 * case unregisters what it registered, so the cases (and the function
 * tracer's suites after them) start with no patch registered.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/completion.h>
#include <varno/delay.h>
#include <varno/jiffies.h>
#include <varno/sched/task.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/kernel.h>
#include <varno/kthread.h>
#include <varno/livepatch.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <asm/ptrace.h>
#include "ktest_log.h"
#include "ktest_user_page.h"
#include "ktest_vfs.h"

using ktest_user::KernelAccess;

/* The image function ktmod_lp_image replaces (livepatch_target.cpp). */
extern "C" int livepatch_kt_image_target(void);

namespace {

struct module_image {
	const char *name;
	const u8 *start, *end;
};

extern "C" const struct module_image module_images[];

long load(const char *name, const char *args = "")
{
	for (const struct module_image *m = module_images; m->name; m++) {
		if (strcmp(m->name, name))
			continue;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long ret = sys_init_module((void *)m->start, (unsigned long)(m->end - m->start), args);
		set_fs(old);
		return ret;
	}
	return -12345;
}

long unload(const char *name)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	long ret = sys_delete_module(name, 0);
	set_fs(old);
	return ret;
}

struct module *loaded(const char *name)
{
	mutex_lock(&module_mutex);
	struct module *mod = find_module(name);
	mutex_unlock(&module_mutex);
	return mod;
}

void *exported(const char *name)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol(name, nullptr, nullptr);
	mutex_unlock(&module_mutex);
	return sym ? (void *)sym->value : nullptr;
}

/* What ktmod_lp_target's lp_target_answer returns now (0: the module is away). */
int answer(void)
{
	auto call = reinterpret_cast<int (*)(void)>(exported("ktmod_lp_target_call"));
	return call ? call() : 0;
}

struct klp_patch *patch_of(const char *modname)
{
	struct klp_patch *p, *found = nullptr;
	mutex_lock(&klp_mutex);
	list_for_each_entry(p, &klp_patches, list) {
		if (!strcmp(p->mod->name, modname))
			found = p;
	}
	mutex_unlock(&klp_mutex);
	return found;
}

/* A patch module loaded once per boot: patches pin their module, so a second load finds it loaded. */
struct klp_patch *load_patch(const char *name, const char *args)
{
	if (!loaded(name) && load(name, args))
		return nullptr;
	return patch_of(name);
}

constexpr const char *MNT = "/ktlivepatch";
bool mounted;

bool sysfs_ready(struct ktest *t)
{
	if (!mounted && ktest_vfs::make_dir(MNT) == 0) {
		KernelAccess ka;
		mounted = !sys_mount((char *)"sysfs", (char *)MNT, (char *)"sysfs", 0, nullptr);
	}
	if (!mounted)
		ktest_fail(t, __FILE__, __LINE__, "sysfs could not be mounted on %s", MNT);
	return mounted;
}

/* Writes text to MNT/kernel/livepatch/rel: the count written or the error. */
ssize_t lp_write(const char *rel, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/kernel/livepatch/%s", MNT, rel);
	struct file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_write(f, text, strlen(text), &pos);
	}
	filp_close(f, nullptr);
	return n;
}

/* Reads MNT/kernel/livepatch/rel into buf: the length or the error. */
ssize_t lp_read(const char *rel, char *buf, size_t len)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/kernel/livepatch/%s", MNT, rel);
	struct file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n;
	{
		KernelAccess ka;
		n = vfs_read(f, buf, len - 1, &pos);
	}
	filp_close(f, nullptr);
	buf[n > 0 ? n : 0] = '\0';
	return n;
}

bool lp_exists(const char *rel)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/kernel/livepatch/%s", MNT, rel);
	struct file *f = filp_open(path, O_RDONLY | O_DIRECTORY, 0);
	if (IS_ERR(f))
		return false;
	filp_close(f, nullptr);
	return true;
}

/* The log since seq holds text. */
bool logged(u64 seq, const char *text)
{
	static char buf[8192], dict[256];
	ktest_log::since(seq, buf, sizeof(buf), dict, sizeof(dict));
	return strstr(buf, text) != nullptr;
}

void livepatch_register_refusals(struct ktest *t)
{
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	static struct klp_func funcs[] = { { .old_name = "lp_target_answer", .new_func = (void *)answer }, {} };
	static struct klp_object objs[] = { { .name = "ktmod_lp_target", .funcs = funcs }, {} };
	static struct klp_patch unmarked = { .mod = nullptr, .objs = objs };
	static struct klp_patch nomod = { .mod = nullptr, .objs = objs };
	unmarked.mod = loaded("ktmod_lp_target");
	int refs = module_refcount(unmarked.mod);

	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, klp_register_patch(nullptr), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_register_patch(&nomod), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_register_patch(&unmarked), -EINVAL);
	KTEST_EXPECT(t, logged(seq, "livepatch: module ktmod_lp_target is not marked as a livepatch module"));
	KTEST_EXPECT_EQ(t, module_refcount(unmarked.mod), refs);
	/* Never registered: nothing to enable, disable or unregister. */
	KTEST_EXPECT_EQ(t, klp_enable_patch(&unmarked), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_disable_patch(&unmarked), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(&unmarked), -EINVAL);
	KTEST_EXPECT(t, list_empty(&klp_patches));
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
}

notrace void redirect_nowhere(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *) {}

void livepatch_image_function(struct ktest *t)
{
	unsigned long ip = (unsigned long)livepatch_kt_image_target;
	KTEST_EXPECT_EQ(t, livepatch_kt_image_target(), 10);
	struct klp_patch *p = load_patch("ktmod_lp_image", "");
	KTEST_ASSERT(t, p);
	if (p->state == KLP_DISABLED)
		KTEST_EXPECT_EQ(t, klp_enable_patch(p), 0);
	KTEST_EXPECT_EQ(t, p->objs[0].funcs[0].old_addr, ip);
	KTEST_EXPECT_EQ(t, livepatch_kt_image_target(), 11);
	if (sysfs_ready(t)) {
		char buf[16];
		KTEST_EXPECT(t, lp_read("ktmod_lp_image/enabled", buf, sizeof(buf)) == 2 && !strcmp(buf, "1\n"));
		KTEST_EXPECT(t, lp_exists("ktmod_lp_image/kernimg/livepatch_kt_image_target,1"));
	}

	/* A redirected function is the redirecting client's alone; one must see the registers. */
	static struct ftrace_ops rival = { .func = redirect_nowhere,
					   .flags = FTRACE_OPS_FL_SAVE_REGS | FTRACE_OPS_FL_IPMODIFY };
	static struct ftrace_ops blind = { .func = redirect_nowhere, .flags = FTRACE_OPS_FL_IPMODIFY };
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&rival, ip, 0, 1), 0);
	KTEST_EXPECT_EQ(t, register_ftrace_function(&rival), -EBUSY);
	KTEST_EXPECT_EQ(t, ftrace_set_filter_ip(&blind, ip, 0, 1), 0);
	KTEST_EXPECT_EQ(t, register_ftrace_function(&blind), -EINVAL);
	ftrace_free_filter(&rival);
	ftrace_free_filter(&blind);
	KTEST_EXPECT_EQ(t, livepatch_kt_image_target(), 11);

	KTEST_EXPECT_EQ(t, klp_unregister_patch(p), -EBUSY);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p), 0);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p), -EINVAL);
	KTEST_EXPECT_EQ(t, livepatch_kt_image_target(), 10);
	KTEST_EXPECT(t, memcmp((const void *)ip, ftrace_nop_replace(), 5) == 0);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p), 0);
	if (mounted)
		KTEST_EXPECT(t, !lp_exists("ktmod_lp_image"));
	/* The patch module stays: its reference is never given back. */
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_image"), -EBUSY);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

void livepatch_stacked_patches(struct ktest *t)
{
	KTEST_ASSERT(t, sysfs_ready(t));
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	KTEST_EXPECT_EQ(t, answer(), 1);
	struct klp_patch *p1 = load_patch("ktmod_lp_patch", "hold=1");
	struct klp_patch *p2 = load_patch("ktmod_lp_patch2", "hold=1");
	KTEST_ASSERT(t, p1 && p2);
	KTEST_EXPECT_EQ(t, p1->state, KLP_DISABLED);
	KTEST_EXPECT_EQ(t, answer(), 1);
	struct klp_func *f = &p1->objs[0].funcs[0];
	KTEST_EXPECT(t, f->old_addr && ftrace_location(f->old_addr) == f->old_addr);
	KTEST_EXPECT_EQ(t, f->old_addr, p2->objs[0].funcs[0].old_addr);
	KTEST_EXPECT(t, p1->objs[0].mod == loaded("ktmod_lp_target"));
	KTEST_EXPECT(t, lp_exists("ktmod_lp_patch/ktmod_lp_target/lp_target_answer,1"));

	static const struct {
		const char *patch, *text;
		ssize_t ret;
		int answer;
	} steps[] = {
		{ "ktmod_lp_patch2", "1", -EBUSY, 1 }, /* the first one is still off */
		{ "ktmod_lp_patch", "2", -EINVAL, 1 },
		{ "ktmod_lp_patch", "on", -EINVAL, 1 },
		{ "ktmod_lp_patch", "0", -EINVAL, 1 }, /* off already */
		{ "ktmod_lp_patch", "+1\n", 3, 2 },
		{ "ktmod_lp_patch", "1", -EINVAL, 2 }, /* on already */
		{ "ktmod_lp_patch2", "1", 1, 3 },      /* the newest replacement wins */
		{ "ktmod_lp_patch", "0", -EBUSY, 3 },  /* the second one must go first */
		{ "ktmod_lp_patch2", "0", 1, 2 },      /* back to the first one's */
		{ "ktmod_lp_patch", "0", 1, 1 },       /* and to the function's own code */
	};
	for (const auto &s : steps) {
		char rel[64], buf[16];
		snprintf(rel, sizeof(rel), "%s/enabled", s.patch);
		KTEST_CASE_EQ(t, s.text, lp_write(rel, s.text), s.ret);
		KTEST_CASE_EQ(t, s.text, answer(), s.answer);
		lp_read(rel, buf, sizeof(buf));
		struct klp_patch *p = !strcmp(s.patch, "ktmod_lp_patch") ? p1 : p2;
		KTEST_CASE_EQ(t, s.text, buf[0] - '0', p->state);
		KTEST_CASE_EQ(t, s.text, buf[1], '\n');
	}
	KTEST_EXPECT(t, memcmp((const void *)f->old_addr, ftrace_nop_replace(), 5) == 0);

	/* The patched module leaves under an enabled patch and comes back patched. */
	KTEST_EXPECT_EQ(t, klp_enable_patch(p1), 0);
	KTEST_EXPECT_EQ(t, answer(), 2);
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
	KTEST_EXPECT(t, logged(seq, "livepatch: reverting patch 'ktmod_lp_patch' on unloading module 'ktmod_lp_target'"));
	KTEST_EXPECT(t, !p1->objs[0].mod && !f->old_addr && f->state == KLP_DISABLED);
	KTEST_EXPECT_EQ(t, p1->state, KLP_ENABLED);
	seq = ktest_log::seq_now();
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	KTEST_EXPECT(t, logged(seq, "livepatch: applying patch 'ktmod_lp_patch' to loading module 'ktmod_lp_target'"));
	KTEST_EXPECT_EQ(t, answer(), 2);
	KTEST_EXPECT_EQ(t, p2->objs[0].funcs[0].old_addr, f->old_addr);
	KTEST_EXPECT_EQ(t, klp_enable_patch(p2), 0);
	KTEST_EXPECT_EQ(t, answer(), 3);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p2), 0);

	/* Unregistering: only a disabled patch; afterwards it is gone for every call. */
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p2), 0);
	KTEST_EXPECT(t, !lp_exists("ktmod_lp_patch2"));
	KTEST_EXPECT_EQ(t, klp_enable_patch(p2), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p2), -EINVAL);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p1), -EBUSY);
	KTEST_EXPECT_EQ(t, answer(), 2);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p1), 0);
	KTEST_EXPECT_EQ(t, answer(), 1);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

/* Runs after livepatch_stacked_patches: ktmod_lp_patch is registered and ktmod_lp_target loaded. */
void livepatch_refused_module(struct ktest *t)
{
	struct klp_patch *p1 = patch_of("ktmod_lp_patch");
	KTEST_ASSERT(t, p1 && loaded("ktmod_lp_target"));
	KTEST_EXPECT_EQ(t, klp_enable_patch(p1), 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
	struct klp_patch *bad = load_patch("ktmod_lp_bad", "");
	KTEST_ASSERT(t, bad);

	/* The earlier patch was applied to the coming module first: the refusal takes it off again. */
	u64 seq = ktest_log::seq_now();
	KTEST_EXPECT_EQ(t, load("ktmod_lp_target"), -EINVAL);
	KTEST_EXPECT(t, logged(seq, "livepatch: symbol 'lp_target_missing' not found in symbol table"));
	KTEST_EXPECT(t, logged(seq, "livepatch: failed to initialize patch 'ktmod_lp_bad' for module 'ktmod_lp_target' (-22)"));
	KTEST_EXPECT(t, logged(seq, "livepatch: patch 'ktmod_lp_bad' failed for module 'ktmod_lp_target', "
				    "refusing to load module 'ktmod_lp_target'"));
	KTEST_EXPECT(t, !loaded("ktmod_lp_target"));
	KTEST_EXPECT(t, !p1->objs[0].mod && !p1->objs[0].funcs[0].old_addr);
	KTEST_EXPECT_EQ(t, p1->objs[0].funcs[0].state, KLP_DISABLED);
	KTEST_EXPECT(t, !bad->objs[0].mod);

	KTEST_EXPECT_EQ(t, klp_unregister_patch(bad), 0);
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	KTEST_EXPECT_EQ(t, answer(), 2);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p1), 0);
	KTEST_EXPECT_EQ(t, answer(), 1);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

void livepatch_symbol_search(struct ktest *t)
{
	KTEST_ASSERT(t, loaded("ktmod_lp_target") || load("ktmod_lp_target") == 0);
	auto first = reinterpret_cast<unsigned long (*)(void)>(exported("ktmod_lp_target_dup_first"));
	auto second = reinterpret_cast<unsigned long (*)(void)>(exported("ktmod_lp_target_dup_second"));
	KTEST_ASSERT(t, first && second && first() != second());

	const struct {
		const char *obj, *name;
		unsigned long pos;
		int ret;
		unsigned long addr;
		const char *message;
	} cases[] = {
		{ "ktmod_lp_target", "lp_dup", 0, -EINVAL, 0,
		  "livepatch: unresolvable ambiguity for symbol 'lp_dup' in object 'ktmod_lp_target'" },
		{ "ktmod_lp_target", "lp_dup", 1, 0, first(), nullptr },
		{ "ktmod_lp_target", "lp_dup", 2, 0, second(), nullptr },
		{ "ktmod_lp_target", "lp_dup", 3, -EINVAL, 0,
		  "livepatch: symbol position 3 for symbol 'lp_dup' in object 'ktmod_lp_target' not found" },
		{ nullptr, "klp_register_patch", 0, 0, (unsigned long)klp_register_patch, nullptr },
		{ nullptr, "livepatch_kt_image_target", 1, 0, (unsigned long)livepatch_kt_image_target, nullptr },
		/* A module's symbol is not the image's, nor the other way round. */
		{ nullptr, "lp_target_answer", 0, -EINVAL, 0,
		  "livepatch: symbol 'lp_target_answer' not found in symbol table" },
		{ "ktmod_lp_target", "klp_register_patch", 0, -EINVAL, 0, nullptr },
		{ "ktmod_lp_missing", "lp_dup", 0, -EINVAL, 0, nullptr },
		{ nullptr, "no_such_symbol_anywhere", 0, -EINVAL, 0,
		  "livepatch: symbol 'no_such_symbol_anywhere' not found in symbol table" },
	};
	for (const auto &c : cases) {
		unsigned long addr = 1;
		u64 seq = ktest_log::seq_now();
		KTEST_CASE_EQ(t, c.name, klp_find_object_symbol(c.obj, c.name, c.pos, &addr), c.ret);
		KTEST_CASE_EQ(t, c.name, addr, c.addr);
		if (c.message)
			KTEST_CASE_EQ(t, c.message, logged(seq, c.message), true);
	}
}

/*
 * Callers on every CPU while a patch goes on and off: each call runs one of
 * the two versions. A caller keeps its counts of calls and of patched calls
 * in one word (calls in the high half, patched calls in the low half), so
 * that a reader sees the two together: kept in two words, a caller stopped
 * between its two stores shows a patched call before the count that
 * includes it, and a check waiting for "one more call" then sees that call
 * on both sides of its snapshot.
 */
struct lp_caller {
	struct task_struct *task;
	unsigned long wrong, counts;
};

constinit struct lp_caller callers[NR_CPUS];

constexpr unsigned long lp_calls(unsigned long counts) { return counts >> 32; }
constexpr unsigned long lp_patched(unsigned long counts) { return counts & 0xffffffffUL; }

int lp_caller_fn(void *data)
{
	auto *c = static_cast<struct lp_caller *>(data);
	auto call = reinterpret_cast<int (*)(void)>(exported("ktmod_lp_target_call"));
	while (!kthread_should_stop()) {
		int r = call();
		if (r != 1 && r != 2)
			WRITE_ONCE(c->wrong, c->wrong + 1);
		WRITE_ONCE(c->counts, c->counts + (1UL << 32) + (r == 2));
	}
	return 0;
}

/* Waits (yielding) until every caller has made a call since the snapshot, and takes its counts then; false after ten seconds. */
bool callers_moved(unsigned long *counts)
{
	static bool moved[NR_CPUS];
	u64 start = local_clock();
	unsigned int cpu;
	for_each_online_cpu(cpu)
		moved[cpu] = false;
	for (;;) {
		bool all = true;
		for_each_online_cpu(cpu) {
			if (moved[cpu])
				continue;
			unsigned long now = READ_ONCE(callers[cpu].counts);
			if (lp_calls(now) != lp_calls(counts[cpu])) {
				counts[cpu] = now;
				moved[cpu] = true;
			} else {
				all = false;
			}
		}
		if (all)
			return true;
		if (local_clock() - start > 10000000000ULL)
			return false;
		schedule();
	}
}

/*
 * Waits past the call each caller may have begun before the switch (it may
 * still end in the other version), then for at least one more call of
 * each, every one of which began after the switch: per caller, 1 when all
 * of those ran the patched version, 0 when none did, -1 when they were mixed.
 */
bool settle(int *patched)
{
	static unsigned long first[NR_CPUS], last[NR_CPUS];
	unsigned int cpu;
	for_each_online_cpu(cpu)
		first[cpu] = READ_ONCE(callers[cpu].counts);
	if (!callers_moved(first))
		return false;
	for_each_online_cpu(cpu)
		last[cpu] = first[cpu];
	if (!callers_moved(last))
		return false;
	for_each_online_cpu(cpu) {
		unsigned long calls = lp_calls(last[cpu]) - lp_calls(first[cpu]);
		unsigned long hits = lp_patched(last[cpu]) - lp_patched(first[cpu]);
		patched[cpu] = hits == calls ? 1 : hits == 0 ? 0 : -1;
	}
	return true;
}

void livepatch_switch_while_called(struct ktest *t)
{
	static int patched[NR_CPUS];
	struct klp_patch *p1 = patch_of("ktmod_lp_patch");
	unsigned int cpu;
	KTEST_ASSERT(t, p1 && (loaded("ktmod_lp_target") || load("ktmod_lp_target") == 0));
	KTEST_ASSERT(t, exported("ktmod_lp_target_call"));

	for_each_online_cpu(cpu) {
		callers[cpu] = {};
		callers[cpu].task = kthread_create_on_cpu(lp_caller_fn, &callers[cpu], cpu, "ktest-klp/%u");
		KTEST_ASSERT(t, !IS_ERR(callers[cpu].task));
		wake_up_process(callers[cpu].task);
	}
	bool moving = true;
	int rounds = 0, new_ok = 0, old_ok = 0;
	for (; rounds < 20 && moving; rounds++) {
		KTEST_EXPECT_EQ(t, klp_enable_patch(p1), 0);
		moving = settle(patched);
		for_each_online_cpu(cpu)
			new_ok += patched[cpu] == 1;
		KTEST_EXPECT_EQ(t, klp_disable_patch(p1), 0);
		moving = moving && settle(patched);
		for_each_online_cpu(cpu)
			old_ok += patched[cpu] == 0;
	}
	KTEST_EXPECT(t, moving);
	unsigned long wrong = 0;
	for_each_online_cpu(cpu) {
		if (moving)
			kthread_stop(callers[cpu].task);
		wrong += callers[cpu].wrong;
	}
	KTEST_EXPECT_EQ(t, wrong, 0);
	KTEST_EXPECT_EQ(t, new_ok, rounds * (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, old_ok, rounds * (int)num_online_cpus());
	KTEST_EXPECT_EQ(t, answer(), 1);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p1), 0);
	KTEST_EXPECT(t, list_empty(&klp_patches));
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

/*
 * A patch's own relocation into its object: registered while the object is
 * away, it is written when the object comes, and again when it comes back.
 */
struct klp_patch *reloc_patch; /* ktmod_lp_reloc's record, kept for a later registration */

void livepatch_own_relocations(struct ktest *t)
{
	KTEST_ASSERT(t, !loaded("ktmod_lp_target"));
	struct klp_patch *p = load_patch("ktmod_lp_reloc", "");
	KTEST_ASSERT(t, p);
	reloc_patch = p;
	KTEST_EXPECT_EQ(t, p->state, KLP_ENABLED);
	KTEST_EXPECT(t, !p->objs[0].mod && !p->objs[0].funcs[0].old_addr);
	u64 seq = ktest_log::seq_now();
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	KTEST_EXPECT(t, logged(seq, "livepatch: applying patch 'ktmod_lp_reloc' to loading module 'ktmod_lp_target'"));
	KTEST_EXPECT_EQ(t, answer(), 40);
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
	KTEST_ASSERT(t, load("ktmod_lp_target") == 0);
	KTEST_EXPECT_EQ(t, answer(), 40);
	KTEST_EXPECT_EQ(t, klp_disable_patch(p), 0);
	KTEST_EXPECT_EQ(t, answer(), 1);
	KTEST_EXPECT_EQ(t, klp_unregister_patch(p), 0);
	KTEST_EXPECT(t, list_empty(&klp_patches));
	KTEST_EXPECT_EQ(t, unload("ktmod_lp_target"), 0);
}

/* One side of the race below: a thread that unregisters the patch, or writes "1" to its "enabled". */
struct lp_racer {
	struct klp_patch *patch;
	bool write;
	long ret;
	struct completion done;
	struct task_struct *task;
};

int lp_racer_fn(void *data)
{
	auto *r = static_cast<struct lp_racer *>(data);
	r->ret = r->write ? lp_write("ktmod_lp_reloc/enabled", "1") : klp_unregister_patch(r->patch);
	complete(&r->done);
	return 0;
}

/* Starts the racer and waits until it has been blocked for a while (on klp_mutex, held by the caller). */
bool lp_racer_blocked(struct lp_racer *r)
{
	init_completion(&r->done);
	r->task = kthread_create(lp_racer_fn, r, "ktest-klp-race");
	if (IS_ERR(r->task))
		return false;
	get_task_struct(r->task);
	wake_up_process(r->task);
	for (int quiet = 0, tries = 0; tries < 5000; tries++) {
		quiet = READ_ONCE(r->task->state) != TASK_RUNNING ? quiet + 1 : 0;
		if (quiet == 20)
			return true;
		msleep(1);
	}
	return false;
}

/*
 * A write to "enabled" that waits for klp_mutex while the patch is being
 * unregistered: the directory's removal waits for that writer, so it must
 * not run under the mutex the writer waits for. The writer finds the patch
 * gone.
 */
void livepatch_store_meets_unregister(struct ktest *t)
{
	KTEST_ASSERT(t, sysfs_ready(t));
	KTEST_ASSERT(t, reloc_patch && !loaded("ktmod_lp_target"));
	KTEST_ASSERT(t, klp_register_patch(reloc_patch) == 0);
	static struct lp_racer unreg, writer;
	unreg = {};
	unreg.patch = reloc_patch;
	writer = {};
	writer.write = true;

	mutex_lock(&klp_mutex);
	/* The unregistering thread queues on the mutex first, so it takes it first. */
	bool queued = lp_racer_blocked(&unreg) && lp_racer_blocked(&writer);
	mutex_unlock(&klp_mutex);
	KTEST_ASSERT(t, queued);
	KTEST_EXPECT(t, wait_for_completion_timeout(&unreg.done, 10 * HZ) != 0);
	KTEST_EXPECT(t, wait_for_completion_timeout(&writer.done, 10 * HZ) != 0);
	KTEST_EXPECT_EQ(t, unreg.ret, 0);
	KTEST_EXPECT(t, writer.ret == -EINVAL || writer.ret == -ENOENT);
	KTEST_EXPECT_EQ(t, reloc_patch->state, KLP_DISABLED);
	KTEST_EXPECT(t, list_empty(&klp_patches));
	KTEST_EXPECT(t, !lp_exists("ktmod_lp_reloc"));
	put_task_struct(unreg.task);
	put_task_struct(writer.task);
}

} // namespace

KTEST_SUITE(livepatch, KTEST_CASE(livepatch_register_refusals), KTEST_CASE(livepatch_image_function),
	    KTEST_CASE(livepatch_stacked_patches), KTEST_CASE(livepatch_refused_module),
	    KTEST_CASE(livepatch_symbol_search), KTEST_CASE(livepatch_switch_while_called),
	    KTEST_CASE(livepatch_own_relocations), KTEST_CASE(livepatch_store_meets_unregister));
