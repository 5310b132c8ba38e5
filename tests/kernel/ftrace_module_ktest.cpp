/*
 * The function tracer and modules: a loaded module's entry sites get
 * records, start as no-ops and are filterable by name and by ":mod:";
 * a module loaded while a client traces everything has its sites made
 * calls before its code is called; unloading (and a failed load) drops
 * its records, even while a client that selected them is still
 * registered, and the image's text comes back to its exact bytes.
 */
#include <varno/ktest.h>
#include <varno/atomic.h>
#include <varno/errno.h>
#include <varno/ftrace.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/string.h>
#include <varno/uaccess.h>

extern "C" char _stext[], _etext[];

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

using add_fn = int (*)(int, int);

add_fn module_add(void)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol("ktmod_export_add", nullptr, nullptr);
	mutex_unlock(&module_mutex);
	return sym ? reinterpret_cast<add_fn>(sym->value) : nullptr;
}

/* The record of ip (a copy), under the tracer's lock. */
bool find_record(unsigned long ip, struct dyn_ftrace *out)
{
	bool found = false;
	mutex_lock(&ftrace_lock);
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		struct dyn_ftrace *rec = ftrace_rec_iter_record(it);
		if (rec->ip == ip) {
			*out = *rec;
			found = true;
			break;
		}
	}
	mutex_unlock(&ftrace_lock);
	return found;
}

/* Records lying in [lo, hi). */
unsigned long records_within(unsigned long lo, unsigned long hi)
{
	unsigned long n = 0;
	mutex_lock(&ftrace_lock);
	for (struct ftrace_rec_iter *it = ftrace_rec_iter_start(); it; it = ftrace_rec_iter_next(it)) {
		unsigned long ip = ftrace_rec_iter_record(it)->ip;
		n += ip >= lo && ip < hi;
	}
	mutex_unlock(&ftrace_lock);
	return n;
}

u64 text_sum(void)
{
	u64 h = 0xcbf29ce484222325ULL;
	for (const unsigned char *p = (const unsigned char *)_stext; p < (const unsigned char *)_etext; p++)
		h = (h ^ *p) * 0x100000001b3ULL;
	return h;
}

constinit unsigned long watched_ip;
constinit atomic_t watched_hits;
constinit unsigned long watched_parent;
constinit atomic_t module_hits; /* calls from anywhere in the watched module's core */
constinit unsigned long watched_lo, watched_hi;

notrace void count_module(unsigned long ip, unsigned long parent, struct ftrace_ops *, struct pt_regs *)
{
	if (ip >= READ_ONCE(watched_lo) && ip < READ_ONCE(watched_hi))
		atomic_inc(&module_hits);
	if (ip != READ_ONCE(watched_ip))
		return;
	watched_parent = parent;
	atomic_inc(&watched_hits);
}

constinit struct ftrace_ops ops_named = { .func = count_module, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit struct ftrace_ops ops_every = { .func = count_module, .flags = FTRACE_OPS_FL_RECURSION_SAFE };
constinit struct ftrace_ops ops_regs = { .func = count_module,
					 .flags = FTRACE_OPS_FL_RECURSION_SAFE | FTRACE_OPS_FL_SAVE_REGS };

void watch(struct module *mod, add_fn fn)
{
	WRITE_ONCE(watched_lo, (unsigned long)mod->core_layout.base);
	WRITE_ONCE(watched_hi, (unsigned long)mod->core_layout.base + mod->core_layout.text_size);
	WRITE_ONCE(watched_ip, (unsigned long)fn);
	atomic_set(&watched_hits, 0);
	atomic_set(&module_hits, 0);
	watched_parent = 0;
}

void unwatch(void)
{
	WRITE_ONCE(watched_ip, 0UL);
	WRITE_ONCE(watched_lo, 0UL);
	WRITE_ONCE(watched_hi, 0UL);
}

bool in_function(unsigned long addr, void *fn)
{
	unsigned long size, off;
	char name[KSYM_NAME_LEN];
	char *mod;
	return kallsyms_lookup(addr, &size, &off, &mod, name) && addr - off == (unsigned long)fn;
}

noinline __attribute__((__noclone__)) int call_module(add_fn fn, int a, int b)
{
	int r = fn(a, b);
	asm volatile("" ::: "memory");
	return r;
}

void ftrace_module_records_and_filters(struct ktest *t)
{
	unsigned long before = ftrace_nr_records();

	KTEST_ASSERT(t, !loaded("ktmod_export"));
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *mod = loaded("ktmod_export");
	add_fn fn = module_add();
	KTEST_ASSERT(t, mod && fn);
	unsigned long ip = (unsigned long)fn;
	unsigned long lo = (unsigned long)mod->core_layout.base, hi = lo + mod->core_layout.text_size;
	unsigned long mine = records_within(lo, hi);

	/* Every record is the module's core text (its init text had its sites made no-ops, unrecorded). */
	KTEST_EXPECT(t, mine >= 1);
	KTEST_EXPECT_EQ(t, ftrace_nr_records(), before + mine);
	KTEST_EXPECT_EQ(t, ftrace_location(ip + 3), ip);
	struct dyn_ftrace rec = {};
	KTEST_ASSERT(t, find_record(ip, &rec));
	KTEST_EXPECT_EQ(t, rec.flags, 0);
	KTEST_EXPECT(t, memcmp((const void *)ip, ftrace_nop_replace(), 5) == 0);

	/* By name and by module: the ":mod:" word takes exactly the module's functions. */
	constexpr unsigned long ALL = ~0UL;
	static const struct {
		const char *word;
		unsigned long count; /* 0: not checked; ALL: every record of the module */
		bool has_add;
	} words[] = {
		{ "ktmod_export_add", 1, true },
		{ "ktmod_export_*:mod:ktmod_export", 0, true },
		{ "*:mod:ktmod_export", ALL, true },
		{ "*:mod:ktmod_exp*", ALL, true },
		{ "ktmod_export_add:mod:!ktmod_export", 0, false },
	};
	for (const auto &w : words) {
		struct ftrace_hash *hash = alloc_ftrace_hash(4);
		KTEST_ASSERT(t, hash);
		char word[64];
		strscpy(word, w.word, sizeof(word));
		int ret = ftrace_filter_word(hash, word, 1);
		KTEST_CASE_EQ(t, w.word, ret, w.count || w.has_add ? 0 : -EINVAL);
		if (w.count)
			KTEST_CASE_EQ(t, w.word, hash->count, w.count == ALL ? mine : w.count);
		KTEST_CASE_EQ(t, w.word, !!ftrace_lookup_ip(hash, ip), w.has_add);
		free_ftrace_hash(hash);
	}

	/* A client filtered on the module's function sees it called, with the right caller. */
	watch(mod, fn);
	KTEST_ASSERT(t, ftrace_set_filter(&ops_named, "ktmod_export_add", 16, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_named) == 0);
	KTEST_EXPECT_EQ(t, call_module(fn, 2, 3), 5);
	KTEST_EXPECT_EQ(t, atomic_read(&watched_hits), 1);
	KTEST_EXPECT(t, in_function(watched_parent, (void *)call_module));
	KTEST_ASSERT(t, find_record(ip, &rec));
	/* Its only client: the site calls that client's own trampoline. */
	KTEST_EXPECT_EQ(t, rec.flags, FTRACE_FL_ENABLED | FTRACE_FL_TRAMP | FTRACE_FL_TRAMP_EN | 1);
	KTEST_EXPECT(t, ops_named.trampoline && *(const unsigned char *)ip == 0xe8);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_named), 0);
	ftrace_free_filter(&ops_named);
	KTEST_EXPECT(t, memcmp((const void *)ip, ftrace_nop_replace(), 5) == 0);
	KTEST_EXPECT_EQ(t, call_module(fn, 2, 3), 5);
	KTEST_EXPECT_EQ(t, atomic_read(&watched_hits), 1);
	unwatch();

	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	KTEST_EXPECT_EQ(t, ftrace_nr_records(), before);
	KTEST_EXPECT_EQ(t, ftrace_location(ip), 0);

	/* A load whose initialisation fails leaves no record behind. */
	KTEST_EXPECT_EQ(t, load("ktmod_export", "init_ret=-5"), -5);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
	KTEST_EXPECT_EQ(t, ftrace_nr_records(), before);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

/*
 * Clients that trace everything when the module comes: its sites are calls
 * as soon as it is loaded (counted once per client, the register-saving one
 * reached too), and an unload under them is safe.
 */
void ftrace_module_loaded_while_traced(struct ktest *t)
{
	u64 text_before = text_sum();
	unsigned long before = ftrace_nr_records();

	/* The register-saving client leaves out every function there is now: it selects only the module's. */
	KTEST_ASSERT(t, ftrace_set_notrace(&ops_regs, "*", 1, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_every) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops_regs) == 0);

	long loaded_ret = load("ktmod_export");
	struct module *mod = loaded("ktmod_export");
	add_fn fn = module_add();
	KTEST_EXPECT_EQ(t, loaded_ret, 0);
	if (loaded_ret == 0 && mod && fn) {
		unsigned long ip = (unsigned long)fn;
		struct dyn_ftrace rec = {};
		KTEST_EXPECT(t, find_record(ip, &rec));
		KTEST_EXPECT_EQ(t, rec.flags & ~FTRACE_FL_MASK, 2);
		KTEST_EXPECT(t, rec.flags & FTRACE_FL_ENABLED);
		KTEST_EXPECT(t, rec.flags & FTRACE_FL_REGS_EN);
		KTEST_EXPECT_EQ(t, *(const unsigned char *)ip, 0xe8);
		watch(mod, fn);
		KTEST_EXPECT_EQ(t, call_module(fn, 20, 22), 42);
		/* Both clients, the register-saving one through its own trampoline. */
		KTEST_EXPECT_EQ(t, atomic_read(&watched_hits), 2);
		KTEST_EXPECT(t, in_function(watched_parent, (void *)call_module));
		unwatch();
	}
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), loaded_ret ? -ENOENT : 0);
	KTEST_EXPECT_EQ(t, ftrace_nr_records(), before);

	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_regs), 0);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops_every), 0);
	ftrace_free_filter(&ops_regs);
	KTEST_EXPECT_EQ(t, text_sum(), text_before);

	/* Loaded again with nothing traced: its sites are no-ops, nothing counted. */
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	fn = module_add();
	KTEST_ASSERT(t, fn);
	struct dyn_ftrace rec = {};
	KTEST_EXPECT(t, find_record((unsigned long)fn, &rec));
	KTEST_EXPECT_EQ(t, rec.flags, 0);
	KTEST_EXPECT(t, memcmp((const void *)fn, ftrace_nop_replace(), 5) == 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

} // namespace

KTEST_SUITE(ftrace_module, KTEST_CASE(ftrace_module_records_and_filters),
	    KTEST_CASE(ftrace_module_loaded_while_traced));
