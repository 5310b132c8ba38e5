/*
 * The image's symbol table: symbol strings of functions of known layout
 * (kallsyms_ktest_asm.S), lookups in both directions, the walk over every
 * symbol and the symbol listing's sequential-file operations. The suite
 * kallsyms_warn warns on purpose so that the boot test can check the
 * report's symbolised back trace.
 */
#include <varno/ktest.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/kstrtox.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/page.h>

extern "C" {
void ktest_ksym_func(void);
void ktest_ksym_short(void);
void ktest_ksym_alias(void);
void ktest_ksym_last(void);
extern char ktest_ksym_data[];
extern char ktest_ksym_bss[];
extern int kptr_restrict;
void ktest_ksym_warn_inner(void);
void ktest_ksym_warn_outer(void);
}

namespace {

unsigned long addr_of(void (*fn)(void))
{
	return (unsigned long)fn;
}

struct FormatCase {
	const char *fmt;
	unsigned long addr;
	const char *expect;
};

/* The exact text of each symbol form for addresses of known symbols. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void formats_of_known_functions(struct ktest *t)
{
	const unsigned long func = addr_of(ktest_ksym_func), shrt = addr_of(ktest_ksym_short);
	const FormatCase cases[] = {
		{ "%pS", func, "ktest_ksym_func+0x0/0x80" },
		{ "%pS", func + 0x1a, "ktest_ksym_func+0x1a/0x80" },
		{ "%pF", func + 0x7f, "ktest_ksym_func+0x7f/0x80" },
		{ "%ps", func + 0x1a, "ktest_ksym_func" },
		{ "%pf", func + 0x1a, "ktest_ksym_func" },
		/* Padding after a function's code belongs to it: its size runs to the next symbol. */
		{ "%pS", shrt + 0x38, "ktest_ksym_short+0x38/0x40" },
		{ "%pS", shrt + 0x40, "ktest_ksym_alias+0x0/0x40" },
		/* A return address just past a function that ends in a call names that function. */
		{ "%pB", shrt, "ktest_ksym_func+0x80/0x80" },
		{ "%pB", shrt + 1, "ktest_ksym_short+0x1/0x40" },
		{ "%pS", shrt, "ktest_ksym_short+0x0/0x40" },
		/* Width and alignment apply to the whole text. */
		{ "%30ps|", func, "               ktest_ksym_func|" },
		{ "%-18ps|", func, "ktest_ksym_func   |" },
	};

	for (const FormatCase &c : cases) {
		char buf[KSYM_SYMBOL_LEN + 40];

		snprintf(buf, sizeof(buf), c.fmt, (void *)c.addr);
		KTEST_EXPECT_STREQ(t, buf, c.expect);
	}
}
#pragma GCC diagnostic pop

/* A C function of the image and a data object: names without fixed sizes. */
void formats_of_image_symbols(struct ktest *t)
{
	char buf[KSYM_SYMBOL_LEN];
	char want[KSYM_SYMBOL_LEN];
	unsigned long size = 0, offset = 0;

	snprintf(buf, sizeof(buf), "%ps", (void *)printk);
	KTEST_EXPECT_STREQ(t, buf, "printk");

	KTEST_ASSERT(t, kallsyms_lookup_size_offset((unsigned long)printk + 3, &size, &offset));
	KTEST_EXPECT_EQ(t, offset, 3);
	KTEST_EXPECT(t, size > 3);
	snprintf(want, sizeof(want), "printk+0x3/%#lx", size);
	snprintf(buf, sizeof(buf), "%pS", (void *)((unsigned long)printk + 3));
	KTEST_EXPECT_STREQ(t, buf, want);

	snprintf(buf, sizeof(buf), "%ps %pS", ktest_ksym_data + 4, ktest_ksym_data + 4);
	KTEST_EXPECT(t, strncmp(buf, "ktest_ksym_data ktest_ksym_data+0x4/0x", 38) == 0);
}

/* Addresses outside every symbol print as "0x" and the hexadecimal address. */
void addresses_without_symbol(struct ktest *t)
{
	void *heap = kmalloc(64, GFP_KERNEL);
	void *area = vmalloc(PAGE_SIZE);
	/* The gate page counts as the image's, but no symbol reaches it. */
	const unsigned long addrs[] = { (unsigned long)heap, (unsigned long)area + 8, 0x1000,
					0xffffffffff5ff000UL, 0xffffffffff600000UL };

	if (!heap || !area) {
		kfree(heap);
		vfree(area);
		KTEST_ASSERT(t, false);
	}
	for (unsigned long a : addrs) {
		char buf[KSYM_SYMBOL_LEN], want[KSYM_SYMBOL_LEN], name[KSYM_NAME_LEN] = "junk";
		char *modname = (char *)"junk";
		unsigned long size, offset;

		snprintf(want, sizeof(want), "0x%lx", a);
		snprintf(buf, sizeof(buf), "%pS", (void *)a);
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(buf, sizeof(buf), "%pB", (void *)a);
		KTEST_EXPECT_STREQ(t, buf, want);
		snprintf(buf, sizeof(buf), "%ps", (void *)a);
		KTEST_EXPECT_STREQ(t, buf, want);

		KTEST_EXPECT(t, !kallsyms_lookup(a, &size, &offset, &modname, name));
		KTEST_EXPECT_EQ(t, name[0], 0);
		KTEST_EXPECT(t, !kallsyms_lookup_size_offset(a, &size, &offset));
		KTEST_EXPECT_EQ(t, lookup_symbol_name(a, name), -ERANGE);
	}
	kfree(heap);
	vfree(area);
}

struct NameCase {
	const char *name;
	unsigned long expect;
};

void lookup_by_name(struct ktest *t)
{
	const NameCase cases[] = {
		{ "ktest_ksym_func", addr_of(ktest_ksym_func) },
		{ "ktest_ksym_short", addr_of(ktest_ksym_short) },
		{ "ktest_ksym_alias", addr_of(ktest_ksym_alias) },
		{ "ktest_ksym_alias_local", addr_of(ktest_ksym_alias) },
		{ "ktest_ksym_data", (unsigned long)ktest_ksym_data },
		{ "printk", (unsigned long)printk },
		{ "kallsyms_lookup_name", (unsigned long)kallsyms_lookup_name },
		/* Whole names only: neither a prefix nor an extension matches. */
		{ "ktest_ksym_fun", 0 },
		{ "ktest_ksym_funcx", 0 },
		{ "", 0 },
		{ "ktest_no_such_symbol", 0 },
		{ "nomodule:ktest_ksym_func", 0 },
	};

	for (const NameCase &c : cases) {
		unsigned long got = kallsyms_lookup_name(c.name);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "kallsyms_lookup_name(\"%s\") = %#lx, not %#lx",
				   c.name, got, c.expect);
	}
}

void lookup_by_address(struct ktest *t)
{
	const unsigned long func = addr_of(ktest_ksym_func);
	char name[KSYM_NAME_LEN], modname[KSYM_MODULE_NAME_LEN] = "junk";
	char *mod = (char *)"junk";
	unsigned long size = 0, offset = 0;
	const char *got;

	got = kallsyms_lookup(func + 0x10, &size, &offset, &mod, name);
	KTEST_ASSERT(t, got == name);
	KTEST_EXPECT_STREQ(t, name, "ktest_ksym_func");
	KTEST_EXPECT(t, mod == nullptr);
	KTEST_EXPECT_EQ(t, size, 0x80);
	KTEST_EXPECT_EQ(t, offset, 0x10);

	KTEST_EXPECT_EQ(t, lookup_symbol_name(func + 0x7f, name), 0);
	KTEST_EXPECT_STREQ(t, name, "ktest_ksym_func");

	size = offset = 0;
	KTEST_EXPECT_EQ(t, lookup_symbol_attrs(addr_of(ktest_ksym_short) + 0x3f, &size, &offset, modname,
					       name), 0);
	KTEST_EXPECT_STREQ(t, name, "ktest_ksym_short");
	KTEST_EXPECT_STREQ(t, modname, "");
	KTEST_EXPECT_EQ(t, size, 0x40);
	KTEST_EXPECT_EQ(t, offset, 0x3f);

	KTEST_EXPECT(t, kallsyms_lookup_size_offset(func, nullptr, nullptr));
}

struct FirstAt {
	unsigned long addr;
	char first[KSYM_NAME_LEN];
	int seen;
};

int note_first_at(void *data, const char *name, struct module *mod, unsigned long addr)
{
	FirstAt *f = (FirstAt *)data;

	if (addr == f->addr && mod == nullptr && f->seen++ == 0)
		strscpy(f->first, name, sizeof(f->first));
	return 0;
}

/* An address in a function with aliases names the alias that comes first in the table. */
void aliases_name_the_first(struct ktest *t)
{
	FirstAt f = {};
	char name[KSYM_NAME_LEN];

	f.addr = addr_of(ktest_ksym_alias);
	mutex_lock(&module_mutex);
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(note_first_at, &f), 0);
	mutex_unlock(&module_mutex);
	KTEST_ASSERT(t, f.seen == 2);
	KTEST_EXPECT_EQ(t, lookup_symbol_name(f.addr + 0x20, name), 0);
	KTEST_EXPECT_STREQ(t, name, f.first);
}

struct Walk {
	unsigned long count, last_addr;
	bool ordered;
	unsigned long stop_after;
};

int count_symbols(void *data, const char *name, struct module *mod, unsigned long addr)
{
	Walk *w = (Walk *)data;

	if (mod == nullptr) {
		if (addr < w->last_addr)
			w->ordered = false;
		w->last_addr = addr;
	}
	if (++w->count == w->stop_after)
		return 7;
	return 0;
}

/* The walk visits every image symbol in address order; a non-zero result stops it. */
void each_symbol_walk(struct ktest *t)
{
	Walk all = { 0, 0, true, 0 };
	Walk some = { 0, 0, true, 5 };

	/* The modules' part of the walk runs under module_mutex. */
	mutex_lock(&module_mutex);
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &all), 0);
	KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(count_symbols, &some), 7);
	mutex_unlock(&module_mutex);
	KTEST_EXPECT(t, all.ordered);
	KTEST_EXPECT(t, all.count >= kallsyms_num_syms);
	KTEST_EXPECT_EQ(t, some.count, 5);
}

struct StartWalk {
	char c0, c1;
	unsigned long matching; /* image names that begin with c0 c1 */
	unsigned long wrong;    /* image names given to fn that do not */
};

bool start_is(void *data, char c0, char c1)
{
	const StartWalk *w = (const StartWalk *)data;

	return c0 == w->c0 && c1 == w->c1;
}

int count_starting(void *data, const char *name, struct module *mod, unsigned long)
{
	StartWalk *w = (StartWalk *)data;

	if (mod)
		return 0;
	if (name[0] == w->c0 && name[0] && name[1] == w->c1)
		w->matching++;
	else
		w->wrong++;
	return 0;
}

/* Counts every image name with the walk's start, from a walk that sees them all. */
int count_all_starting(void *data, const char *name, struct module *mod, unsigned long)
{
	StartWalk *w = (StartWalk *)data;

	if (!mod && name[0] == w->c0 && name[0] && name[1] == w->c1)
		w->matching++;
	return 0;
}

/* A walk that expands only names of a given start finds each of them, and nothing else. */
void each_symbol_walk_by_start(struct ktest *t)
{
	const struct {
		const char *start;
		bool some; /* the image surely has such names */
	} cases[] = {
		{ "sc", true },  /* schedule, ... */
		{ "_Z", true },  /* names in namespaces */
		{ "do", true },  /* do_int3, ... */
		{ "Qq", false },
	};
	for (const auto &c : cases) {
		StartWalk all = { c.start[0], c.start[1], 0, 0 }, some = { c.start[0], c.start[1], 0, 0 };

		mutex_lock(&module_mutex);
		KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol(count_all_starting, &all), 0);
		KTEST_EXPECT_EQ(t, kallsyms_on_each_symbol_starting(start_is, count_starting, &some), 0);
		mutex_unlock(&module_mutex);
		KTEST_CASE_EQ(t, c.start, some.matching, all.matching);
		KTEST_CASE_EQ(t, c.start, some.wrong, 0UL);
		if (c.some)
			KTEST_CASE_EQ(t, c.start, all.matching > 0, true);
	}
}

/* A sequential file over a vmalloc buffer, driven through the listing's operations. */
class Listing {
public:
	explicit Listing(size_t size) : buf_((char *)vmalloc(size)), size_(size)
	{
		iter_ = (struct kallsym_iter *)kzalloc(sizeof(*iter_), GFP_KERNEL);
		kallsyms_reset_iter(iter_, 0);
		m_.private_ = iter_;
	}
	~Listing()
	{
		vfree(buf_);
		kfree(iter_);
	}
	Listing(const Listing &) = delete;
	Listing &operator=(const Listing &) = delete;

	bool ok() const { return buf_ && iter_; }

	/* The lines of up to n records from position pos; the position after them. */
	loff_t read(loff_t pos, unsigned long n)
	{
		m_.buf = buf_;
		m_.size = size_;
		m_.count = 0;
		void *p = kallsyms_op.start(&m_, &pos);
		for (; p && n; --n) {
			kallsyms_op.show(&m_, p);
			p = kallsyms_op.next(&m_, p, &pos);
		}
		kallsyms_op.stop(&m_, p);
		buf_[min(m_.count, size_ - 1)] = '\0';
		return pos;
	}
	const char *text() const { return buf_; }
	bool overflowed() const { return m_.count >= size_; }

private:
	char *buf_;
	size_t size_;
	struct kallsym_iter *iter_ = nullptr;
	struct seq_file m_ = {};
};

/* The line of the listing for name (type letter and name, then the end of the line). */
bool has_line(const char *text, unsigned long addr, char type, const char *name)
{
	char want[KSYM_NAME_LEN + 32];

	snprintf(want, sizeof(want), "%016lx %c %s\n", addr, type, name);
	return strstr(text, want) != nullptr;
}

/*
 * The whole listing in one sequential read: every symbol with its type
 * letter, addresses in order; reading from a position in the middle (a jump
 * to a marker and a skip) gives the same lines as the sequential read.
 */
void listing_lines_and_offsets(struct ktest *t)
{
	const size_t size = 8 << 20;
	Listing seq(size), mid(64 << 10);
	int saved = kptr_restrict;

	KTEST_ASSERT(t, seq.ok() && mid.ok());
	kptr_restrict = 0;
	seq.read(0, ~0UL);
	KTEST_ASSERT(t, !seq.overflowed());
	const char *text = seq.text();

	KTEST_EXPECT(t, has_line(text, addr_of(ktest_ksym_func), 'T', "ktest_ksym_func"));
	KTEST_EXPECT(t, has_line(text, addr_of(ktest_ksym_alias), 't', "ktest_ksym_alias_local"));
	KTEST_EXPECT(t, has_line(text, (unsigned long)ktest_ksym_data, 'D', "ktest_ksym_data"));
	KTEST_EXPECT(t, has_line(text, (unsigned long)ktest_ksym_bss, 'B', "ktest_ksym_bss"));
	KTEST_EXPECT(t, has_line(text, (unsigned long)printk, 'T', "printk"));

	/* Lines and address order. */
	unsigned long lines = 0, prev = 0;
	bool ordered = true;
	for (const char *p = text; *p; ++lines) {
		unsigned long a = simple_strtoul(p, nullptr, 16);
		if (a < prev)
			ordered = false;
		prev = a;
		p = strchr(p, '\n');
		if (!p)
			break;
		++p;
	}
	KTEST_EXPECT(t, ordered);
	KTEST_EXPECT(t, lines > 1000 && lines <= kallsyms_num_syms);

	/* Reads starting in the middle, near and on 256-symbol markers, and after a jump back. */
	const loff_t starts[] = { 1, 255, 256, 257, 3 * 256 + 17, (loff_t)kallsyms_num_syms - 3,
				  600, 5 };
	for (loff_t s : starts) {
		/* The n-th line of the sequential read (symbols all have names). */
		const char *line = text;
		for (loff_t i = 0; i < s && line; ++i) {
			line = strchr(line, '\n');
			if (line)
				++line;
		}
		KTEST_ASSERT(t, line && *line);
		loff_t end = mid.read(s, 3);
		KTEST_EXPECT_EQ(t, end, s + 3 > (loff_t)kallsyms_num_syms ? (loff_t)kallsyms_num_syms : s + 3);
		size_t n = strlen(mid.text());
		if (n == 0 || strncmp(line, mid.text(), n) != 0)
			ktest_fail(t, __FILE__, __LINE__, "listing from %lld differs", (long long)s);
	}

	/* Past the last symbol (and no modules loaded) the listing ends. */
	KTEST_EXPECT_EQ(t, mid.read((loff_t)kallsyms_num_syms + 1000000, 1),
			(loff_t)kallsyms_num_syms + 1000000);
	KTEST_EXPECT_STREQ(t, mid.text(), "");

	/* Readers not entitled to kernel addresses see zeros. */
	kptr_restrict = 2;
	mid.read(0, 2);
	KTEST_EXPECT(t, strncmp(mid.text(), "0000000000000000 ", 17) == 0);
	kptr_restrict = saved;
}

/* The loader's type letters of module symbols, in the order of their rules. */
void module_symbol_letters(struct ktest *t)
{
	static const char secnames[] = "\0.text\0.rodata\0.data\0.bss\0.debug_info\0.comment\0.data..percpu";
	Elf_Shdr sh[8] = {};
	sh[1] = { 1, 1, SHF_ALLOC | SHF_EXECINSTR, 0, 0, 0, 0, 0, 0, 0 };
	sh[2] = { 7, 1, SHF_ALLOC, 0, 0, 0, 0, 0, 0, 0 };
	sh[3] = { 15, 1, SHF_ALLOC | SHF_WRITE, 0, 0, 0, 0, 0, 0, 0 };
	sh[4] = { 21, SHT_NOBITS, SHF_ALLOC | SHF_WRITE, 0, 0, 0, 0, 0, 0, 0 };
	sh[5] = { 26, 1, 0, 0, 0, 0, 0, 0, 0, 0 };
	sh[6] = { 38, 1, 0, 0, 0, 0, 0, 0, 0, 0 };
	sh[7] = { 47, 1, SHF_ALLOC | SHF_WRITE, 0, 0, 0, 0, 0, 0, 0 };

	struct LetterCase {
		unsigned char info;
		u16 shndx;
		char expect;
	};
	constexpr unsigned char GLOBAL_FUNC = (STB_GLOBAL << 4) | 2;
	constexpr unsigned char LOCAL_OBJECT = (STB_LOCAL << 4) | 1;
	constexpr unsigned char WEAK_OBJECT = (STB_WEAK << 4) | 1;
	constexpr unsigned char WEAK_FUNC = (STB_WEAK << 4) | 2;
	const LetterCase cases[] = {
		{ WEAK_OBJECT, 3, 'v' },       /* weak before everything, even defined */
		{ WEAK_FUNC, SHN_UNDEF, 'w' },
		{ GLOBAL_FUNC, SHN_UNDEF, 'U' },
		{ LOCAL_OBJECT, SHN_ABS, 'a' },
		{ LOCAL_OBJECT, 7, 'a' },      /* the per-CPU section */
		{ LOCAL_OBJECT, SHN_COMMON, '?' },
		{ GLOBAL_FUNC, 1, 't' },
		{ LOCAL_OBJECT, 2, 'r' },
		{ LOCAL_OBJECT, 3, 'd' },
		{ LOCAL_OBJECT, 4, 'b' },
		{ LOCAL_OBJECT, 5, 'n' },
		{ LOCAL_OBJECT, 6, '?' },
	};

	for (const LetterCase &c : cases) {
		Elf_Sym sym = {};
		sym.st_info = c.info;
		sym.st_shndx = c.shndx;
		char got = module_symbol_type(&sym, sh, secnames, 7);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "info %#x section %u: '%c', not '%c'", c.info,
				   c.shndx, got, c.expect);
	}
}

/* Kept out of line and out of tail position, so that both appear in the back trace. */
extern "C" noinline void ktest_ksym_warn_inner(void)
{
	WARN(1, "ktest: kallsyms_warn: deliberate warning\n");
	asm volatile("" ::: "memory");
}

extern "C" noinline void ktest_ksym_warn_outer(void)
{
	ktest_ksym_warn_inner();
	asm volatile("" ::: "memory");
}

/* Warns on purpose: the boot test checks the report names both callers. */
void warning_back_trace(struct ktest *t)
{
	if (!ktest_named("kallsyms_warn"))
		KTEST_SKIP(t, "warns on purpose: run with ktest=kallsyms_warn");
	ktest_ksym_warn_outer();
}

} // namespace

KTEST_SUITE(kallsyms, KTEST_CASE(formats_of_known_functions), KTEST_CASE(formats_of_image_symbols),
	    KTEST_CASE(addresses_without_symbol), KTEST_CASE(lookup_by_name),
	    KTEST_CASE(lookup_by_address), KTEST_CASE(aliases_name_the_first),
	    KTEST_CASE(each_symbol_walk), KTEST_CASE(each_symbol_walk_by_start),
	    KTEST_CASE(listing_lines_and_offsets),
	    KTEST_CASE(module_symbol_letters));
KTEST_SUITE(kallsyms_warn, KTEST_CASE(warning_back_trace));
