/*
 * Module listing and module symbols over hand-made module records: the
 * /proc/modules lines, the "Modules linked in:" line (the boot test checks
 * its text), the standard attributes' show operations, and the lookups that
 * walk the module list (by address within a module, by name, the listing of
 * module symbols and the walk over every symbol).
 *
 * The records sit on the real module list only while a case runs, under
 * module_mutex, and are taken off before it ends.
 */
#include <varno/ktest.h>
#include <varno/kallsyms.h>
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/moduleparam.h>
#include <varno/kobject.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/mutex.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <asm/page.h>
#include "ktest_sysfs_files.h"

MODULE_VERSION("1.7-kt");

extern "C" int kptr_restrict;
extern "C" void mod_kobject_put(struct module *mod);

/* The test modules the image carries (the module build). */
struct module_image {
	const char *name;
	const u8 *start, *end;
};
extern "C" const struct module_image module_images[];

namespace {

constexpr unsigned int CORE_SIZE = 0x200, TEXT_SIZE = 0x100, INIT_SIZE = 0x40;

int fake_init(void)
{
	return 0;
}

void fake_exit(void)
{
}

/*
 * One module record with a core region and a symbol table whose
 * information bytes hold type letters, as the loader leaves them.
 */
struct FakeModule {
	struct module mod;
	unsigned char core[CORE_SIZE] __attribute__((aligned(64)));
	Elf_Sym symtab[8];
	char strtab[96];
	struct mod_kallsyms ks;
	struct kernel_symbol exported;

	unsigned long base() const { return (unsigned long)core; }
};

/* Symbol i: its name in strtab at off, type letter, value as an offset into core (or absolute). */
void add_sym(FakeModule *f, unsigned int i, unsigned int &off, const char *name, char type,
	     unsigned long value, u16 shndx)
{
	f->symtab[i].st_name = off;
	f->symtab[i].st_info = (unsigned char)type;
	f->symtab[i].st_shndx = shndx;
	f->symtab[i].st_value = value;
	strcpy(f->strtab + off, name);
	off += (unsigned int)strlen(name) + 1;
}

FakeModule *make_fake(const char *name, enum module_state state, unsigned int taints, int refs)
{
	FakeModule *f = (FakeModule *)kzalloc(sizeof(*f), GFP_KERNEL);
	unsigned int off = 1;

	if (!f)
		return nullptr;
	strscpy(f->mod.name, name, sizeof(f->mod.name));
	f->mod.state = state;
	f->mod.taints = taints;
	f->mod.core_layout.base = f->core;
	f->mod.core_layout.size = CORE_SIZE;
	f->mod.core_layout.text_size = TEXT_SIZE;
	f->mod.init_layout.size = INIT_SIZE;
	atomic_set(&f->mod.refcnt, MODULE_REF_BASE + refs);
	INIT_LIST_HEAD(&f->mod.list);
	INIT_LIST_HEAD(&f->mod.source_list);
	INIT_LIST_HEAD(&f->mod.target_list);

	const unsigned long b = f->base();
	add_sym(f, 1, off, "fake_fn", 't', b, 1);
	add_sym(f, 2, off, "$x", 't', b + 0x10, 1);          /* mapping symbol */
	add_sym(f, 3, off, ".Ltmp", 't', b + 0x40, 1);       /* local label */
	add_sym(f, 4, off, "fake_exported", 't', b + 0x80, 1);
	add_sym(f, 5, off, "printk", 'U', 0, 0);             /* undefined reference */
	add_sym(f, 6, off, "fake_data", 'd', b + 0x180, 2);
	add_sym(f, 7, off, "fake_fn", 'U', 0, 0);            /* a reference of the same name */
	f->ks.symtab = f->symtab;
	f->ks.num_symtab = 8;
	f->ks.strtab = f->strtab;
	f->mod.kallsyms = &f->ks;
	f->exported.value = b + 0x80;
	f->exported.name = "fake_exported";
	f->mod.syms = &f->exported;
	f->mod.num_syms = 1;
	return f;
}

/* b uses a: a usage record on both lists, newest first. */
bool add_use(FakeModule *a, FakeModule *b)
{
	struct module_use *use = (struct module_use *)kzalloc(sizeof(*use), GFP_KERNEL);

	if (!use)
		return false;
	use->source = &b->mod;
	use->target = &a->mod;
	list_add(&use->source_list, &a->mod.source_list);
	list_add(&use->target_list, &b->mod.target_list);
	return true;
}

void free_fake(FakeModule *f)
{
	struct module_use *use, *tmp;

	if (!f)
		return;
	list_for_each_entry_safe(use, tmp, &f->mod.source_list, source_list) {
		list_del(&use->source_list);
		list_del(&use->target_list);
		kfree(use);
	}
	kfree(f);
}

/*
 * Four records as a test sees them, newest first on the list:
 *   d  unformed
 *   c  going, out-of-tree, init without exit
 *   b  coming, untainted, init and exit, uses a
 *   a  live, out-of-tree, 2 references, used by b and then c
 */
class FakeSet {
public:
	FakeSet()
	{
		a = make_fake("ktest_fake_a", MODULE_STATE_LIVE, 1U << TAINT_OOT_MODULE, 2);
		b = make_fake("ktest_fake_b", MODULE_STATE_COMING, 0, 0);
		c = make_fake("ktest_fake_c", MODULE_STATE_GOING, 1U << TAINT_OOT_MODULE, 0);
		d = make_fake("ktest_fake_d", MODULE_STATE_UNFORMED, 0, 0);
		if (!a || !b || !c || !d || !add_use(a, b) || !add_use(a, c))
			return;
		a->mod.init = fake_init;
		a->mod.exit = fake_exit;
		b->mod.init = fake_init;
		b->mod.exit = fake_exit;
		c->mod.init = fake_init;
		FakeModule *all[] = { a, b, c, d };
		mutex_lock(&module_mutex);
		for (FakeModule *f : all)
			list_add_rcu(&f->mod.list, &modules);
		mutex_unlock(&module_mutex);
		listed_ = true;
	}
	~FakeSet()
	{
		FakeModule *all[] = { d, c, b, a };

		if (listed_) {
			mutex_lock(&module_mutex);
			for (FakeModule *f : all)
				list_del_rcu(&f->mod.list);
			mutex_unlock(&module_mutex);
			synchronize_sched();
		}
		for (FakeModule *f : all)
			free_fake(f);
	}
	FakeSet(const FakeSet &) = delete;
	FakeSet &operator=(const FakeSet &) = delete;

	bool ok() const { return listed_; }

	FakeModule *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;

private:
	bool listed_ = false;
};

/* Runs a sequential file's operations over positions [pos, pos + n) into buf. */
void read_seq(const struct seq_operations *op, void *priv, char *buf, size_t size, loff_t pos,
	      unsigned long n, const struct file *file = nullptr)
{
	struct seq_file m = {};

	m.file = file;
	m.buf = buf;
	m.size = size;
	m.private_ = priv;
	void *p = op->start(&m, &pos);
	for (; p && n; --n) {
		op->show(&m, p);
		p = op->next(&m, p, &pos);
	}
	op->stop(&m, p);
	buf[min(m.count, size - 1)] = '\0';
}

void proc_modules_lines(struct ktest *t)
{
	FakeSet s;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	char want[512];
	int saved = kptr_restrict;

	KTEST_ASSERT(t, s.ok() && buf);
	kptr_restrict = 0;
	read_seq(&modules_op, nullptr, buf, 8192, 0, ~0UL);
	kptr_restrict = saved;

	/* Newest first; the unformed one gives no line. */
	snprintf(want, sizeof(want),
		 "ktest_fake_c 576 0 [permanent], Unloading 0x%016lx (O-)\n"
		 "ktest_fake_b 576 0 - Loading 0x%016lx\n"
		 "ktest_fake_a 576 2 ktest_fake_c,ktest_fake_b, Live 0x%016lx (O)\n",
		 s.c->base(), s.b->base(), s.a->base());
	if (strncmp(buf, want, strlen(want)) != 0)
		ktest_fail(t, __FILE__, __LINE__, "listing:\n%s\nnot:\n%s", buf, want);
	KTEST_EXPECT(t, !strstr(buf, "ktest_fake_d"));
	kfree(buf);
}

/*
 * With kptr_restrict 1 the listings show addresses only when both the file's
 * opener and its reader may see them: a descriptor opened without the right
 * and read by a privileged task shows zeros.
 */
void listings_check_the_opener(struct ktest *t)
{
	FakeSet s;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	struct kallsym_iter *iter = (struct kallsym_iter *)kzalloc(sizeof(*iter), GFP_KERNEL);
	struct cred *plain = prepare_creds();
	if (!s.ok() || !buf || !iter || !plain) {
		kfree(buf);
		kfree(iter);
		if (plain)
			abort_creds(plain);
		KTEST_ASSERT(t, false);
	}
	cap_lower(&plain->cap_effective, CAP_SYSLOG);
	static struct file opened_plain, opened_privileged;
	opened_plain.f_cred = plain;
	opened_privileged.f_cred = current_cred();
	KTEST_ASSERT(t, has_capability_noaudit(current, CAP_SYSLOG));

	char want[128];
	const int saved = kptr_restrict;
	const struct {
		int restrict_level;
		const struct file *file;
		bool shown;
	} cases[] = {
		{ 1, &opened_plain, false },
		{ 1, &opened_privileged, true },
		{ 0, &opened_plain, true }, /* 0: everyone sees addresses */
		{ 2, &opened_privileged, false },
	};
	for (const auto &c : cases) {
		kptr_restrict = c.restrict_level;
		read_seq(&modules_op, nullptr, buf, 8192, 0, 2, c.file); /* d (unformed, no line), then c */
		snprintf(want, sizeof(want), "ktest_fake_c 576 0 [permanent], Unloading 0x%016lx (O-)\n",
			 c.shown ? s.c->base() : 0UL);
		if (strcmp(buf, want))
			ktest_fail(t, __FILE__, __LINE__, "modules, level %d: \"%s\", not \"%s\"", c.restrict_level,
				   buf, want);

		/* The last image symbol: an address in the image. */
		const loff_t last = (loff_t)kallsyms_num_syms - 1;
		kallsyms_reset_iter(iter, last);
		read_seq(&kallsyms_op, iter, buf, 8192, last, 1, c.file);
		const bool zeros = !strncmp(buf, "0000000000000000 ", 17);
		if (zeros == c.shown)
			ktest_fail(t, __FILE__, __LINE__, "kallsyms, level %d: \"%s\"", c.restrict_level, buf);
	}
	kptr_restrict = saved;
	abort_creds(plain);
	kfree(iter);
	kfree(buf);
}

void flags_strings(struct ktest *t)
{
	struct module m = {};
	char buf[8];
	struct FlagCase {
		enum module_state state;
		unsigned int taints;
		const char *expect;
	};
	const FlagCase cases[] = {
		{ MODULE_STATE_LIVE, 0, "" },
		{ MODULE_STATE_COMING, 0, "(+)" },
		{ MODULE_STATE_GOING, 0, "(-)" },
		{ MODULE_STATE_LIVE, 1U << TAINT_OOT_MODULE, "(O)" },
		{ MODULE_STATE_GOING, 1U << TAINT_OOT_MODULE, "(O-)" },
		/* letters in their fixed order, whatever the bit order */
		{ MODULE_STATE_COMING,
		  (1U << TAINT_LIVEPATCH) | (1U << TAINT_CRAP) | (1U << TAINT_FORCED_MODULE) |
			  (1U << TAINT_OOT_MODULE),
		  "(OFCK+)" },
		/* other taint bits have no letter here */
		{ MODULE_STATE_LIVE, 1U << TAINT_WARN, "()" },
	};

	for (const FlagCase &c : cases) {
		m.state = c.state;
		m.taints = c.taints;
		KTEST_EXPECT_STREQ(t, module_flags(&m, buf), c.expect);
	}
}

struct module_attribute *attr(const char *name)
{
	for (struct module_attribute *const *a = modinfo_attrs; *a; ++a)
		if (strcmp((*a)->name, name) == 0)
			return *a;
	return nullptr;
}

void attribute_shows(struct ktest *t)
{
	FakeModule *f = make_fake("ktest_fake_attr", MODULE_STATE_LIVE, 1U << TAINT_CRAP, 3);
	struct module_kobject mk = {};
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	const char *order[] = { "version", "srcversion", "initstate", "coresize",
				"initsize", "taint", "refcnt" };
	size_t i = 0;

	if (!f || !buf) {
		kfree(buf);
		free_fake(f);
		KTEST_ASSERT(t, false);
	}
	mk.mod = &f->mod;
	for (struct module_attribute *const *a = modinfo_attrs; *a; ++a, ++i) {
		KTEST_ASSERT(t, i < ARRAY_SIZE(order));
		KTEST_EXPECT_STREQ(t, (*a)->name, order[i]);
		KTEST_EXPECT_EQ(t, (*a)->mode, 0444);
	}
	KTEST_EXPECT_EQ(t, i, ARRAY_SIZE(order));

	struct ShowCase {
		const char *attr;
		enum module_state state;
		const char *expect;
	};
	const ShowCase cases[] = {
		{ "initstate", MODULE_STATE_LIVE, "live\n" },
		{ "initstate", MODULE_STATE_COMING, "coming\n" },
		{ "initstate", MODULE_STATE_GOING, "going\n" },
		{ "coresize", MODULE_STATE_LIVE, "512\n" },
		{ "initsize", MODULE_STATE_LIVE, "64\n" },
		{ "taint", MODULE_STATE_LIVE, "C\n" },
		{ "refcnt", MODULE_STATE_LIVE, "3\n" },
	};
	for (const ShowCase &c : cases) {
		struct module_attribute *a = attr(c.attr);
		KTEST_ASSERT(t, a && a->show);
		f->mod.state = c.state;
		memset(buf, 0, 64);
		ssize_t n = a->show(a, &mk, buf);
		KTEST_EXPECT_EQ(t, n, (ssize_t)strlen(c.expect));
		KTEST_EXPECT_STREQ(t, buf, c.expect);
	}

	/* version and srcversion exist only with their keys; set-up copies, free releases. */
	struct module_attribute *v = attr("version"), *sv = attr("srcversion");
	KTEST_ASSERT(t, v && sv);
	KTEST_EXPECT(t, !v->test(&f->mod) && !sv->test(&f->mod));
	char value[] = "1.2.3";
	v->setup(&f->mod, value);
	sv->setup(&f->mod, "ABCDEF0123");
	value[0] = '9';
	KTEST_EXPECT(t, v->test(&f->mod) && sv->test(&f->mod));
	KTEST_EXPECT_EQ(t, v->show(v, &mk, buf), 6);
	KTEST_EXPECT_STREQ(t, buf, "1.2.3\n");
	KTEST_EXPECT_EQ(t, sv->show(sv, &mk, buf), 11);
	KTEST_EXPECT_STREQ(t, buf, "ABCDEF0123\n");
	v->free(&f->mod);
	sv->free(&f->mod);
	KTEST_EXPECT(t, !v->test(&f->mod) && !sv->test(&f->mod));

	/* A value longer than a page is cut to the page. */
	char *longv = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	KTEST_ASSERT(t, longv);
	memset(longv, 'x', 2 * PAGE_SIZE - 1);
	longv[2 * PAGE_SIZE - 1] = '\0';
	f->mod.version = longv;
	KTEST_EXPECT_EQ(t, v->show(v, &mk, buf), (ssize_t)PAGE_SIZE - 1);
	f->mod.version = nullptr;
	kfree(longv);
	free_fake(f);
	kfree(buf);
}

/* A "sections" file prints the address as a restricted pointer; a "notes" file reads inside its note. */
void section_and_note_files(struct ktest *t)
{
	char name[] = ".text";
	struct module_sect_attr sa = {};
	struct module_kobject mk = {};
	char buf[64];
	int saved = kptr_restrict;

	sa.mattr.name = name;
	sa.mattr.mode = 0444;
	sa.mattr.show = module_sect_show;
	sa.name = name;
	sa.address = 0xffffffffa0001000UL;
	kptr_restrict = 0;
	KTEST_EXPECT_EQ(t, sa.mattr.show(&sa.mattr, &mk, buf), 19);
	KTEST_EXPECT_STREQ(t, buf, "0xffffffffa0001000\n");
	kptr_restrict = 2;
	sa.mattr.show(&sa.mattr, &mk, buf);
	KTEST_EXPECT_STREQ(t, buf, "0x0000000000000000\n");
	kptr_restrict = saved;

	static const char note[10] = { '0', '1', '2', '3', '4', '5', '6', '7', '8', '9' };
	const struct module_note_attr na = { ".note.varno", 0444, sizeof(note), note };
	struct ReadCase {
		loff_t pos;
		size_t count;
		ssize_t ret;
		const char *bytes;
	};
	const ReadCase cases[] = {
		{ 0, 4, 4, "0123" },
		{ 3, 2, 2, "34" },
		{ 8, 10, 2, "89" },     /* cut at the end of the note */
		{ 0, 100, 10, "0123456789" },
		{ 10, 1, 0, "" },
		{ 1000, 5, 0, "" },
		{ -1, 5, -EINVAL, "" },
	};
	for (const ReadCase &c : cases) {
		memset(buf, '#', sizeof(buf));
		ssize_t ret = module_notes_read(&na, buf, c.pos, c.count);
		KTEST_EXPECT_EQ(t, ret, c.ret);
		size_t n = strlen(c.bytes);
		KTEST_EXPECT(t, memcmp(buf, c.bytes, n) == 0);
		KTEST_EXPECT_EQ(t, buf[n], '#'); /* nothing written past the copied part */
	}
}

/* The report line: the boot test checks the text. */
void report_line(struct ktest *t)
{
	FakeSet s;
	char saved[sizeof(last_unloaded_module)];

	KTEST_ASSERT(t, s.ok());
	memcpy(saved, last_unloaded_module, sizeof(saved));
	strscpy(last_unloaded_module, "ktest_gone", sizeof(last_unloaded_module));
	print_modules();
	memcpy(last_unloaded_module, saved, sizeof(saved));
}

struct AttrsCase {
	unsigned long off;
	int ret;
	const char *name;
	unsigned long size, offset;
};

/* Addresses within a module: the symbol at or below, mapping symbols and references skipped. */
void module_symbols_by_address(struct ktest *t)
{
	FakeSet s;
	const AttrsCase cases[] = {
		{ 0x0, 0, "fake_fn", 0x80, 0x0 },
		{ 0x20, 0, "fake_fn", 0x80, 0x20 },       /* past "$x" and before ".Ltmp" */
		{ 0x7f, 0, "fake_fn", 0x80, 0x7f },
		{ 0x90, 0, "fake_exported", 0x80, 0x10 }, /* to the end of the text */
		{ 0x190, 0, "fake_data", 0x80, 0x10 },    /* data: to the end of the region */
	};

	KTEST_ASSERT(t, s.ok());
	for (const AttrsCase &c : cases) {
		char name[KSYM_NAME_LEN] = "", modname[KSYM_MODULE_NAME_LEN] = "";
		unsigned long size = 0, offset = 0;
		int ret = lookup_module_symbol_attrs(s.a->base() + c.off, &size, &offset, modname, name);

		KTEST_EXPECT_EQ(t, ret, c.ret);
		KTEST_EXPECT_STREQ(t, name, c.name);
		KTEST_EXPECT_STREQ(t, modname, "ktest_fake_a");
		KTEST_EXPECT_EQ(t, size, c.size);
		KTEST_EXPECT_EQ(t, offset, c.offset);

		KTEST_EXPECT_EQ(t, lookup_module_symbol_name(s.a->base() + c.off, name), 0);
		KTEST_EXPECT_STREQ(t, name, c.name);
	}

	/* Outside every module, and in an unformed one. */
	char name[KSYM_NAME_LEN];
	KTEST_EXPECT_EQ(t, lookup_module_symbol_name((unsigned long)&name, name), -ERANGE);
	KTEST_EXPECT_EQ(t, lookup_module_symbol_name(s.d->base(), name), -ERANGE);
}

void module_symbols_by_name(struct ktest *t)
{
	FakeSet s;
	struct Case {
		const char *name;
		unsigned long expect;
	};

	KTEST_ASSERT(t, s.ok());
	const Case cases[] = {
		/* list order: c comes before a; d is unformed */
		{ "fake_fn", s.c->base() },
		{ "ktest_fake_a:fake_fn", s.a->base() },
		{ "ktest_fake_a:fake_exported", s.a->base() + 0x80 },
		{ "ktest_fake_b:fake_data", s.b->base() + 0x180 },
		/* an undefined reference of that name is no symbol */
		{ "ktest_fake_a:printk", 0 },
		{ "ktest_fake_d:fake_fn", 0 },
		{ "ktest_fake:fake_fn", 0 },
		{ "ktest_fake_a:", 0 },
		{ "no_such_symbol", 0 },
	};
	for (const Case &c : cases) {
		unsigned long got = kallsyms_lookup_name(c.name);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "kallsyms_lookup_name(\"%s\") = %#lx, not %#lx",
				   c.name, got, c.expect);
	}
	/* An image symbol wins over a module symbol of the same name. */
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("printk"), (unsigned long)printk);
}

struct ModWalk {
	struct module *mod;
	unsigned long seen, image;
	bool order_ok;
	unsigned int next;
};

int walk_module(void *data, const char *name, struct module *mod, unsigned long addr)
{
	ModWalk *w = (ModWalk *)data;

	if (!mod) {
		++w->image;
		return 0;
	}
	if (mod == w->mod) {
		/* each table from its symbol 0, in order */
		const char *expect = w->mod->kallsyms->strtab + w->mod->kallsyms->symtab[w->next].st_name;
		if (strcmp(name, expect) != 0 || addr != w->mod->kallsyms->symtab[w->next].st_value)
			w->order_ok = false;
		++w->next;
		++w->seen;
	}
	return 0;
}

/* The listing of module symbols after the image's, and the walk over every symbol. */
void module_symbols_listed(struct ktest *t)
{
	FakeSet s;
	char *buf = (char *)kmalloc(8192, GFP_KERNEL);
	char want[512];
	struct kallsym_iter *iter = (struct kallsym_iter *)kzalloc(sizeof(*iter), GFP_KERNEL);
	int saved = kptr_restrict;

	KTEST_ASSERT(t, s.ok() && buf && iter);
	kptr_restrict = 0;
	kallsyms_reset_iter(iter, 0);
	/* Formed modules in list order: c, b, a; eight symbols each, symbol 0 without a line. */
	read_seq(&kallsyms_op, iter, buf, 8192, (loff_t)kallsyms_num_syms, ~0UL);
	kptr_restrict = saved;

	const FakeModule *order[] = { s.c, s.b, s.a };
	const char *p = buf;
	for (const FakeModule *f : order) {
		const unsigned long b = f->base();
		const char *mn = f->mod.name;
		snprintf(want, sizeof(want),
			 "%016lx t fake_fn\t[%s]\n%016lx t $x\t[%s]\n%016lx t .Ltmp\t[%s]\n"
			 "%016lx T fake_exported\t[%s]\n%016lx u printk\t[%s]\n"
			 "%016lx d fake_data\t[%s]\n%016lx u fake_fn\t[%s]\n",
			 b, mn, b + 0x10, mn, b + 0x40, mn, b + 0x80, mn, 0UL, mn, b + 0x180, mn, 0UL, mn);
		if (strncmp(p, want, strlen(want)) != 0) {
			ktest_fail(t, __FILE__, __LINE__, "module symbols:\n%s\nnot:\n%s", p, want);
			break;
		}
		p += strlen(want);
	}
	/* What follows belongs to modules other suites of the same boot left loaded, never to these. */
	for (const FakeModule *f : order) {
		char tag[64];
		snprintf(tag, sizeof(tag), "\t[%s]\n", f->mod.name);
		KTEST_EXPECT(t, !strstr(p, tag));
	}
	kfree(iter);
	kfree(buf);

	ModWalk w = { &s.b->mod, 0, 0, true, 0 };
	mutex_lock(&module_mutex);
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(walk_module, &w), 0);
	mutex_unlock(&module_mutex);
	KTEST_EXPECT(t, w.image >= kallsyms_num_syms);
	KTEST_EXPECT_EQ(t, w.seen, 8);
	KTEST_EXPECT(t, w.order_ok);
}

/* The system calls, with this thread's kernel buffers taken as user memory. */
struct KernelDs {
	mm_segment_t old = get_fs();
	KernelDs() { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old); }
};

long load_test_module(const char *name)
{
	for (const struct module_image *m = module_images; m->name; ++m) {
		if (strcmp(m->name, name) == 0) {
			KernelDs ds;
			return sys_init_module((void *)m->start, (unsigned long)(m->end - m->start), "");
		}
	}
	return -ENOENT;
}

long unload_test_module(const char *name)
{
	KernelDs ds;
	return sys_delete_module(name, 0);
}

int find_listed(void *data, const char *name, struct module *mod, unsigned long addr)
{
	return mod && strcmp(name, (const char *)data) == 0;
}

/*
 * A loaded module's own symbols: symbol strings name the function and the
 * module, lookups by name find it (also as "module:name"), the listing shows
 * it with an upper-case letter (it is exported); once unloaded, nothing does.
 */
void loaded_module_symbols(struct ktest *t)
{
	long ret = load_test_module("ktmod_export");
	KTEST_ASSERT(t, ret == 0 || ret == -EEXIST);

	unsigned long fn = kallsyms_lookup_name("ktmod_export:ktmod_export_add");
	KTEST_ASSERT(t, fn != 0);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("ktmod_export_add"), fn);
	KTEST_EXPECT_EQ(t, kallsyms_lookup_name("ktmod_use:ktmod_export_add"), 0);

	char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN];
	unsigned long size = 0, offset = 0;
	KTEST_ASSERT(t, kallsyms_lookup_size_offset(fn + 1, &size, &offset));
	KTEST_EXPECT_EQ(t, offset, 1);
	KTEST_EXPECT(t, size > 1 && size < 0x1000);
	snprintf(want, sizeof(want), "ktmod_export_add+0x1/%#lx [ktmod_export]", size);
	snprintf(buf, sizeof(buf), "%pS", (void *)(fn + 1));
	KTEST_EXPECT_STREQ(t, buf, want);
	/* The name alone still says which module it is in. */
	snprintf(buf, sizeof(buf), "%ps", (void *)(fn + 1));
	KTEST_EXPECT_STREQ(t, buf, "ktmod_export_add [ktmod_export]");
	snprintf(want, sizeof(want), "ktmod_export_add+%#lx/%#lx [ktmod_export]", size, size);
	snprintf(buf, sizeof(buf), "%pB", (void *)(fn + size));
	KTEST_EXPECT_STREQ(t, buf, want);

	char name[KSYM_NAME_LEN], modname[KSYM_MODULE_NAME_LEN];
	KTEST_EXPECT_EQ(t, lookup_symbol_attrs(fn + 2, &size, &offset, modname, name), 0);
	KTEST_EXPECT_STREQ(t, name, "ktmod_export_add");
	KTEST_EXPECT_STREQ(t, modname, "ktmod_export");

	/* The listing: the exported function with "T". */
	const size_t bufsize = 64 << 10;
	char *text = (char *)kmalloc(bufsize, GFP_KERNEL);
	struct kallsym_iter *iter = (struct kallsym_iter *)kzalloc(sizeof(*iter), GFP_KERNEL);
	if (text && iter) {
		int saved = kptr_restrict;
		kptr_restrict = 0;
		kallsyms_reset_iter(iter, 0);
		read_seq(&kallsyms_op, iter, text, bufsize, (loff_t)kallsyms_num_syms, ~0UL);
		kptr_restrict = saved;
		snprintf(want, sizeof(want), "%016lx T ktmod_export_add\t[ktmod_export]\n", fn);
		KTEST_EXPECT(t, strstr(text, want) != nullptr);
	}
	kfree(iter);
	kfree(text);

	mutex_lock(&module_mutex);
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(find_listed, (void *)"ktmod_export_add"), 1);
	mutex_unlock(&module_mutex);

	if (ret == 0) {
		KTEST_EXPECT_EQ(t, unload_test_module("ktmod_export"), 0);
		snprintf(want, sizeof(want), "0x%lx", fn + 1);
		snprintf(buf, sizeof(buf), "%pS", (void *)(fn + 1));
		KTEST_EXPECT_STREQ(t, buf, want);
		KTEST_EXPECT_EQ(t, kallsyms_lookup_name("ktmod_export:ktmod_export_add"), 0);
	}
}

/*
 * A parameter file's text is the value and a newline, and stays inside the
 * page even when the value fills it (a long string, a long array): the
 * newline then takes the place of the last character.
 */
void parameter_files_fit_the_page(struct ktest *t)
{
	static int elems[400];
	static unsigned int nelems = ARRAY_SIZE(elems);
	static const struct kparam_array arr = { ARRAY_SIZE(elems), sizeof(int), &nelems, &param_ops_int, elems };
	char *text[2] = { (char *)kmalloc(5000, GFP_KERNEL), (char *)kmalloc(PAGE_SIZE - 1, GFP_KERNEL) };
	char *buf = (char *)kmalloc(2 * PAGE_SIZE, GFP_KERNEL);
	FakeModule *f = make_fake("ktest_fake_params", MODULE_STATE_LIVE, 0, 0);
	if (!text[0] || !text[1] || !buf || !f) {
		kfree(text[0]);
		kfree(text[1]);
		kfree(buf);
		free_fake(f);
		KTEST_ASSERT(t, false);
	}
	memset(text[0], 'x', 4999);
	text[0][4999] = '\0';
	memset(text[1], 'y', PAGE_SIZE - 2); /* the longest value that keeps all its characters */
	text[1][PAGE_SIZE - 2] = '\0';
	for (int &e : elems)
		e = INT_MIN;

	struct kernel_param kp[3] = {};
	const char *names[] = { "long_string", "page_string", "long_array" };
	for (unsigned int i = 0; i < 3; i++) {
		kp[i].name = names[i];
		kp[i].mod = &f->mod;
		kp[i].perm = 0444;
		kp[i].level = -1;
		if (i < 2) {
			kp[i].ops = &param_ops_charp;
			kp[i].arg = &text[i];
		} else {
			kp[i].ops = &param_array_ops;
			kp[i].arr = &arr;
		}
	}
	struct module_kobject *mk = &f->mod.mkobj;
	mk->mod = &f->mod;
	mk->kobj.kset = module_kset;
	KTEST_ASSERT(t, kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", f->mod.name) == 0);
	const int err = module_param_sysfs_setup(&f->mod, kp, 3);
	KTEST_EXPECT_EQ(t, err, 0);
	if (!err) {
		const struct {
			const char *name;
			ssize_t len; /* with the newline */
			char last;   /* the character before the newline */
		} cases[] = {
			{ "long_string", (ssize_t)PAGE_SIZE - 1, 'x' },
			{ "page_string", (ssize_t)PAGE_SIZE - 1, 'y' },
			{ "long_array", (ssize_t)PAGE_SIZE - 1, '2' }, /* cut inside element 341: "...,-2" */
		};
		for (const auto &c : cases) {
			struct module_attribute *a = nullptr;
			for (unsigned int i = 0; i < mk->mp->num; i++)
				if (!strcmp(mk->mp->attrs[i].mattr.name, c.name))
					a = &mk->mp->attrs[i].mattr;
			KTEST_ASSERT(t, a && a->show);
			memset(buf, '#', 2 * PAGE_SIZE);
			ssize_t n = a->show(a, mk, buf);
			if (n != c.len || buf[n - 1] != '\n' || buf[n - 2] != c.last || buf[n] != '\0')
				ktest_fail(t, __FILE__, __LINE__, "%s: %zd bytes ending \"%c\" (%#x after)", c.name, n,
					   n > 1 ? buf[n - 2] : '?', n >= 0 ? (u8)buf[n] : 0);
			bool guard = true;
			for (size_t i = PAGE_SIZE; i < 2 * PAGE_SIZE; i++)
				guard &= buf[i] == '#';
			if (!guard)
				ktest_fail(t, __FILE__, __LINE__, "%s: written past the page", c.name);
		}
		/* A short value: the whole value and a newline. */
		text[1][3] = '\0';
		struct module_attribute *a = &mk->mp->attrs[1].mattr;
		KTEST_EXPECT_EQ(t, a->show(a, mk, buf), 4);
		KTEST_EXPECT_STREQ(t, buf, "yyy\n");
		module_param_sysfs_remove(&f->mod);
	}
	mod_kobject_put(&f->mod);
	free_fake(f);
	kfree(buf);
	kfree(text[0]);
	kfree(text[1]);
}

/* A version declared by built-in code is the "version" file of its module's directory. */
void builtin_version_file(struct ktest *t)
{
	KTEST_ASSERT(t, ktest_sysfs::mounted());
	char text[32];
	KTEST_EXPECT(t, ktest_sysfs::read_at("module/" KBUILD_MODNAME "/version", text, sizeof(text)) > 0);
	KTEST_EXPECT_STREQ(t, text, "1.7-kt\n");
	KTEST_EXPECT(t, ktest_sysfs::exists("module/" KBUILD_MODNAME "/uevent"));
}

} // namespace

KTEST_SUITE(module_listing, KTEST_CASE(proc_modules_lines), KTEST_CASE(listings_check_the_opener),
	    KTEST_CASE(flags_strings),
	    KTEST_CASE(attribute_shows), KTEST_CASE(section_and_note_files), KTEST_CASE(report_line),
	    KTEST_CASE(builtin_version_file), KTEST_CASE(parameter_files_fit_the_page));
KTEST_SUITE(kallsyms_module, KTEST_CASE(module_symbols_by_address),
	    KTEST_CASE(module_symbols_by_name), KTEST_CASE(module_symbols_listed),
	    KTEST_CASE(loaded_module_symbols));
