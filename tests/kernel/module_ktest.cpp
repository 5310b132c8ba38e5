/*
 * The module loader with real module files (tests/modules, carried by the
 * test image): loading through init_module and finit_module, linking against
 * another module's exports, refusals that leave nothing behind, unloading,
 * the page protections of module memory, the x86-64 relocations, and the
 * whole-file reads modules are loaded with.
 */
#include <varno/module.h>
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fcntl.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/completion.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/delay.h>
#include <varno/dynamic_debug.h>
#include <varno/kthread.h>
#include <varno/notifier.h>
#include <varno/jiffies.h>
#include <varno/kernel_read_file.h>
#include <varno/ktest.h>
#include <varno/rcupdate.h>
#include <varno/rw.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <asm/pgtable_64.h>
#include <asm/pgtable_types.h>
#include <asm/cpufeature.h>
#include <asm/speculation.h>
#include "../../kernel/module_internal.h"
#include <varno/binfmts.h>
#include <varno/mmu_context.h>
#include <varno/sched/mm.h>
#include <varno/sched/task.h>
#include <varno/process_calls.h>
#include "ktest_child.h"
#include "ktest_mm_leaks.h"
#include "ktest_uprog.h"
#include "ktest_vfs.h"

namespace {

struct module_image {
	const char *name;
	const u8 *start, *end;
};

extern "C" const struct module_image module_images[];

const struct module_image *image(const char *name)
{
	for (const struct module_image *m = module_images; m->name; m++)
		if (!strcmp(m->name, name))
			return m;
	return nullptr;
}

/* The system calls, with this thread's kernel buffers taken as user memory. */
struct KernelDs {
	mm_segment_t old = get_fs();
	KernelDs() { set_fs(KERNEL_DS); }
	~KernelDs() { set_fs(old); }
};

long load(const char *name, unsigned long len, const char *args = "")
{
	const struct module_image *m = image(name);
	if (!m)
		return -12345;
	if (len == ~0UL)
		len = m->end - m->start;
	/* The loader checks the copy it makes, never the image itself. */
	KernelDs ds;
	return sys_init_module((void *)m->start, len, args);
}

long load(const char *name)
{
	return load(name, ~0UL);
}

long unload(const char *name, unsigned int flags = 0)
{
	KernelDs ds;
	return sys_delete_module(name, flags);
}

struct module *loaded(const char *name)
{
	mutex_lock(&module_mutex);
	struct module *mod = find_module(name);
	mutex_unlock(&module_mutex);
	return mod;
}

/* The address of an exported symbol, or null (with its owner). */
void *exported(const char *name, struct module **owner = nullptr)
{
	mutex_lock(&module_mutex);
	const struct kernel_symbol *sym = find_symbol(name, owner, nullptr);
	mutex_unlock(&module_mutex);
	return sym ? (void *)sym->value : nullptr;
}

/* Every test module gone (whatever a failed case left). */
void unload_all()
{
	static const char *const names[] = { "ktmod_use",	"ktmod_bad_crc",   "ktmod_unknown",
					     "ktmod_bad_reloc", "ktmod_dup",	   "ktmod_slow_user",
					     "ktmod_slow",	"ktmod_export",	   "ktmod_noretpoline" };
	for (const char *n : names)
		if (loaded(n))
			unload(n);
}

struct ktmod_export_layout {
	void *text;
	const void *rodata;
	int *ro_after_init;
	int *data;
	int init_ran;
};

void load_link_and_unload(struct ktest *t)
{
	unload_all();
	KTEST_ASSERT(t, image("ktmod_export") && image("ktmod_use"));
	KTEST_EXPECT_EQ(t, load("ktmod_export"), 0);
	struct module *exp = loaded("ktmod_export");
	KTEST_ASSERT(t, exp);
	KTEST_EXPECT_EQ(t, exp->state, MODULE_STATE_LIVE);
	KTEST_EXPECT_EQ(t, module_refcount(exp), 0);

	struct module *owner = nullptr;
	auto *layout = (struct ktmod_export_layout *)exported("ktmod_export_layout", &owner);
	KTEST_ASSERT(t, layout);
	KTEST_EXPECT(t, owner == exp);
	KTEST_EXPECT_EQ(t, layout->init_ran, 1);
	KTEST_EXPECT(t, within_module_core((unsigned long)layout->text, exp));
	/* The module's exports, of both tables, are searchable and versioned. */
	KTEST_EXPECT_EQ(t, exp->num_syms, 1);
	KTEST_EXPECT(t, exp->crcs != nullptr);
	KTEST_EXPECT_EQ(t, exp->num_gpl_syms, 2);
	KTEST_EXPECT(t, exp->gpl_crcs != nullptr);
	owner = nullptr;
	KTEST_EXPECT(t, exported("ktmod_export_calls", &owner) == layout->data);
	KTEST_EXPECT(t, owner == exp);

	/* Its warning site is found by the trap handler's lookup, with the module's source file. */
	KTEST_ASSERT(t, exp->num_bugs >= 1 && exp->bug_table);
	const unsigned long site = bug_addr(&exp->bug_table[0]);
	KTEST_EXPECT(t, within_module_core(site, exp));
	KTEST_EXPECT(t, find_bug(site) == &exp->bug_table[0]);
	KTEST_EXPECT(t, bug_file(&exp->bug_table[0]) && strstr(bug_file(&exp->bug_table[0]), "ktmod_export"));

	/* A second copy of the same name is refused. */
	KTEST_EXPECT_EQ(t, load("ktmod_export"), -EEXIST);

	KTEST_EXPECT_EQ(t, load("ktmod_use"), 0);
	struct module *use = loaded("ktmod_use");
	KTEST_ASSERT(t, use);
	auto *result = (int *)exported("ktmod_use_result");
	KTEST_ASSERT(t, result);
	KTEST_EXPECT_EQ(t, *result, 42);
	/* Its inline reads of the address limit found the task's, both times. */
	KTEST_EXPECT_EQ(t, *(int *)exported("ktmod_use_limits"), 3);
	KTEST_EXPECT_EQ(t, *(int *)exported("ktmod_export_calls"), 1);
	KTEST_EXPECT_EQ(t, module_refcount(exp), 1);
	KTEST_EXPECT(t, !list_empty(&exp->source_list));

	/* Used by another module: refused, the count untouched. */
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), -EAGAIN);
	KTEST_EXPECT_EQ(t, module_refcount(exp), 1);
	KTEST_EXPECT(t, loaded("ktmod_export") == exp);

	/* A reference from kernel code: -EAGAIN too, until it is dropped. */
	KTEST_EXPECT_EQ(t, unload("ktmod_use"), 0);
	KTEST_EXPECT(t, !loaded("ktmod_use"));
	KTEST_EXPECT_EQ(t, module_refcount(exp), 0);
	KTEST_EXPECT(t, try_module_get(exp));
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), -EAGAIN);
	KTEST_EXPECT_EQ(t, module_refcount(exp), 1);
	module_put(exp);

	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
	KTEST_EXPECT(t, !exported("ktmod_export_add"));
	KTEST_EXPECT(t, !find_bug(site));
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), -ENOENT);
	KTEST_EXPECT(t, !strcmp(last_unloaded_module, "ktmod_export"));
}

/* Writes a file of the given bytes on the root file system. */
int write_file(const char *path, const void *data, size_t len, umode_t mode = 0644)
{
	struct file *f = filp_open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = len ? __kernel_write(f, (const char *)data, len, &pos) : 0;
	fput(f);
	/* The last reference (and with it the write access) goes now, not later. */
	ktest_vfs::settle();
	return n == (ssize_t)len ? 0 : -EIO;
}

/* An open descriptor of this thread for path (read-only), or an error. */
int open_fd(const char *path, int flags = O_RDONLY)
{
	struct file *f = filp_open(path, flags, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install(fd, f);
	return fd;
}

void close_fd(int fd)
{
	__close_fd(current->files, fd);
}

void finit_module_loads_from_a_descriptor(struct ktest *t)
{
	unload_all();
	const struct module_image *m = image("ktmod_export");
	KTEST_ASSERT(t, m);
	KTEST_ASSERT(t, write_file("/ktmod_export.ko", m->start, m->end - m->start) == 0);
	int fd = open_fd("/ktmod_export.ko");
	KTEST_ASSERT(t, fd >= 0);
	{
		KernelDs ds;
		/* Flags other than the two ignore bits are refused first. */
		KTEST_EXPECT_EQ(t, sys_finit_module(fd, "", 4), -EINVAL);
		KTEST_EXPECT_EQ(t, sys_finit_module(-1, "", 0), -EBADF);
		KTEST_EXPECT_EQ(t, sys_finit_module(fd, "init_ret=0", 0), 0);
	}
	close_fd(fd);
	KTEST_EXPECT(t, loaded("ktmod_export") != nullptr);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
}

/* A refused load leaves no module, no usage record and no reference. */
void refusals_leave_nothing_behind(struct ktest *t)
{
	unload_all();
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *exp = loaded("ktmod_export");
	KTEST_ASSERT(t, exp);
	unsigned long export_len = image("ktmod_export")->end - image("ktmod_export")->start;

	static const struct {
		const char *image;
		const char *name; /* the module name the image carries */
		unsigned long len; /* ~0: the whole image */
		const char *args;
		long expected;
	} cases[] = {
		/* The importer's checksum of ktmod_export_add differs from the exporter's. */
		{ "ktmod_bad_crc", "ktmod_bad_crc", ~0UL, "", -EINVAL },
		{ "ktmod_unknown", "ktmod_unknown", ~0UL, "", -ENOENT },
		/* Built against another layout of the module record. */
		{ "ktmod_bad_layout", "ktmod_bad_layout", ~0UL, "", -ENOEXEC },
		/* Built with another version magic (the same release, no "preempt"). */
		{ "ktmod_vermagic", "ktmod_vermagic", ~0UL, "", -ENOEXEC },
		{ "ktmod_bad_reloc", "ktmod_bad_reloc", ~0UL, "", -ENOEXEC },
		/* Exports what ktmod_export exports already. */
		{ "ktmod_dup", "ktmod_dup", ~0UL, "", -ENOEXEC },
		/* Shorter than an ELF header; then cut through the sections. */
		{ "ktmod_use", "ktmod_use", 63, "", -ENOEXEC },
		{ "ktmod_use", "ktmod_use", 64, "", -ENOEXEC },
		{ "ktmod_use", "ktmod_use", 1000, "", -ENOEXEC },
	};
	for (const auto &c : cases) {
		KTEST_EXPECT_EQ(t, load(c.image, c.len, c.args), c.expected);
		KTEST_EXPECT(t, !loaded(c.name));
		KTEST_EXPECT_EQ(t, module_refcount(exp), 0);
		KTEST_EXPECT(t, list_empty(&exp->source_list));
	}
	/* A section whose data runs one byte past the end of the file. */
	const struct module_image *use = image("ktmod_use");
	unsigned long use_len = use->end - use->start;
	auto *copy = (u8 *)vmalloc(use_len);
	KTEST_ASSERT(t, copy);
	memcpy(copy, use->start, use_len);
	auto *hdr = (struct Elf_Ehdr *)copy;
	auto *sh = (struct Elf_Shdr *)(copy + hdr->e_shoff);
	struct Elf_Shdr *last = nullptr;
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (sh[i].sh_type != SHT_NOBITS && (!last || sh[i].sh_offset > last->sh_offset))
			last = &sh[i];
	KTEST_ASSERT(t, last);
	last->sh_size = use_len - last->sh_offset + 1;
	{
		KernelDs ds;
		KTEST_EXPECT_EQ(t, sys_init_module(copy, use_len, ""), -ENOEXEC);
	}
	/* A no-bits section of any size is not read from the file. */
	memcpy(copy, use->start, use_len);
	for (unsigned int i = 1; i < hdr->e_shnum; i++)
		if (sh[i].sh_type == SHT_NOBITS)
			sh[i].sh_offset = use_len + 4096;
	{
		KernelDs ds;
		KTEST_EXPECT_EQ(t, sys_init_module(copy, use_len, ""), 0);
	}
	vfree(copy);
	KTEST_EXPECT_EQ(t, unload("ktmod_use"), 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);

	/* The exporter's own initialisation fails, or its parameter is bad. */
	KTEST_EXPECT_EQ(t, load("ktmod_export", ~0UL, "init_ret=-19"), -ENODEV);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
	KTEST_EXPECT(t, !exported("ktmod_export_add"));
	KTEST_EXPECT_EQ(t, load("ktmod_export", ~0UL, "init_ret=x"), -EINVAL);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
	/* Without its exporter the importer has an unknown symbol. */
	KTEST_EXPECT_EQ(t, load("ktmod_use"), -ENOENT);
	KTEST_EXPECT(t, !loaded("ktmod_use"));
	/* A truncated file through finit_module: the same refusal. */
	KTEST_ASSERT(t, write_file("/ktmod_short.ko", image("ktmod_export")->start,
				   export_len / 2) == 0);
	int fd = open_fd("/ktmod_short.ko");
	KTEST_ASSERT(t, fd >= 0);
	{
		KernelDs ds;
		KTEST_EXPECT_EQ(t, sys_finit_module(fd, "", 0), -ENOEXEC);
	}
	close_fd(fd);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
}

/* A private copy of a module image, with room to append to it. */
struct ImageCopy {
	u8 *buf = nullptr;
	unsigned long len = 0, cap = 0;

	ImageCopy() = default;
	ImageCopy(const ImageCopy &) = delete;
	ImageCopy &operator=(const ImageCopy &) = delete;
	~ImageCopy() { vfree(buf); }

	bool make(const char *name, unsigned long room)
	{
		const struct module_image *m = image(name);
		vfree(buf);
		buf = nullptr;
		if (!m)
			return false;
		len = m->end - m->start;
		cap = len + room;
		buf = (u8 *)vmalloc(cap);
		if (buf)
			memcpy(buf, m->start, len);
		return buf != nullptr;
	}
	struct Elf_Ehdr *hdr() { return (struct Elf_Ehdr *)buf; }
	struct Elf_Shdr *sh(unsigned int i) { return (struct Elf_Shdr *)(buf + hdr()->e_shoff) + i; }
	unsigned int index(const char *name)
	{
		const char *names = (const char *)buf + sh(hdr()->e_shstrndx)->sh_offset;
		for (unsigned int i = 1; i < hdr()->e_shnum; i++)
			if (!strcmp(names + sh(i)->sh_name, name))
				return i;
		return 0;
	}
	struct Elf_Shdr *section(const char *name) { return sh(index(name)); }
	/* Appends n bytes (zeroes when data is null) at align; their file offset, or 0. */
	unsigned long append(const void *data, unsigned long n, unsigned long align)
	{
		unsigned long off = ALIGN(len, align);
		if (off + n > cap)
			return 0;
		memset(buf + len, 0, off - len);
		if (data)
			memcpy(buf + off, data, n);
		else
			memset(buf + off, 0, n);
		len = off + n;
		return off;
	}
	/* Gives section i a new name (the name table is copied to the end). */
	bool rename(unsigned int i, const char *name)
	{
		struct Elf_Shdr *names = sh(hdr()->e_shstrndx);
		unsigned long old = names->sh_size, off = append(buf + names->sh_offset, old, 1);
		if (!off || !append(name, strlen(name) + 1, 1))
			return false;
		names->sh_offset = off;
		names->sh_size = old + strlen(name) + 1;
		sh(i)->sh_name = old;
		return true;
	}
	long load()
	{
		KernelDs ds;
		return sys_init_module(buf, len, "");
	}
};

/*
 * 65536 named symbols of the text sharing one name of 65535 characters: the
 * names the loader keeps add up to 4 GiB, more than a 32-bit count holds.
 */
bool many_symbols_of_one_name(ImageCopy &c)
{
	const unsigned long name_len = 65535, count = 65536;
	struct Elf_Shdr *symsec = c.section(".symtab");
	struct Elf_Shdr *strsec = c.sh(symsec->sh_link);
	unsigned long stroff = c.append(c.buf + strsec->sh_offset, strsec->sh_size, 1);
	unsigned long name = c.append(nullptr, name_len + 1, 1);
	if (!stroff || !name)
		return false;
	memset(c.buf + name, 'x', name_len);
	strsec->sh_offset = stroff;
	strsec->sh_size = name + name_len + 1 - stroff;
	unsigned long symoff = c.append(c.buf + symsec->sh_offset, symsec->sh_size, 8);
	if (!symoff || !c.append(nullptr, count * sizeof(struct Elf_Sym), 8))
		return false;
	auto *extra = (struct Elf_Sym *)(c.buf + symoff + symsec->sh_size);
	const unsigned int text = c.index(".text");
	for (unsigned long i = 0; i < count; i++) {
		extra[i].st_name = name - stroff;
		extra[i].st_info = (STB_GLOBAL << 4) | STT_FUNC;
		extra[i].st_shndx = text;
	}
	symsec->sh_offset = symoff;
	symsec->sh_size += count * sizeof(struct Elf_Sym);
	return true;
}

/*
 * Images whose section headers promise what the file cannot hold: sizes
 * and alignments that overflow the layout of module memory, tables read in
 * place that have no bytes in the file, symbol names or the module record
 * in a section that the layout would move or make read-only, a section 0
 * that is not the null section. Each is refused as malformed.
 */
void damaged_images_are_refused(struct ktest *t)
{
	unload_all();
	static const struct {
		const char *what;
		bool (*damage)(ImageCopy &c);
	} cases[] = {
		{ ".bss 4 GiB larger",
		  [](ImageCopy &c) { return (c.section(".bss")->sh_size += 1UL << 32), true; } },
		{ ".bss of 2^64-1 bytes",
		  [](ImageCopy &c) { return (c.section(".bss")->sh_size = ~0UL), true; } },
		{ ".bss aligned at 2^40",
		  [](ImageCopy &c) { return (c.section(".bss")->sh_addralign = 1UL << 40), true; } },
		{ ".rodata aligned at 48",
		  [](ImageCopy &c) { return (c.section(".rodata")->sh_addralign = 48), true; } },
		{ ".symtab aligned at 3",
		  [](ImageCopy &c) { return (c.section(".symtab")->sh_addralign = 3), true; } },
		{ "__versions without bytes",
		  [](ImageCopy &c) {
			  struct Elf_Shdr *s = c.section("__versions");
			  s->sh_type = SHT_NOBITS;
			  s->sh_size = 1UL << 20;
			  return true;
		  } },
		{ ".modinfo without bytes",
		  [](ImageCopy &c) {
			  struct Elf_Shdr *s = c.section(".modinfo");
			  s->sh_type = SHT_NOBITS;
			  s->sh_size = 1UL << 20;
			  return true;
		  } },
		{ "65536 symbols of one long name", many_symbols_of_one_name },
		/* The symbol names in the module record's section. */
		{ "symbol names in the record",
		  [](ImageCopy &c) {
			  return (c.section(".symtab")->sh_link = c.index(".gnu.linkonce.this_module")), true;
		  } },
		/* The module record in a part that becomes read-only. */
		{ "record read-only",
		  [](ImageCopy &c) {
			  return (c.section(".gnu.linkonce.this_module")->sh_flags = SHF_ALLOC), true;
		  } },
		{ "record executable",
		  [](ImageCopy &c) {
			  return (c.section(".gnu.linkonce.this_module")->sh_flags |= SHF_EXECINSTR), true;
		  } },
		{ "record read-only after init",
		  [](ImageCopy &c) {
			  return (c.section(".gnu.linkonce.this_module")->sh_flags |= SHF_RO_AFTER_INIT), true;
		  } },
		/* Section 0 stands for the absent tables (".data..percpu", "__ex_table"). */
		{ "section 0 of 4096 bytes", [](ImageCopy &c) { return (c.sh(0)->sh_size = 4096), true; } },
		{ "section 0 allocated",
		  [](ImageCopy &c) { return (c.sh(0)->sh_flags = SHF_ALLOC | SHF_WRITE), true; } },
	};
	ImageCopy c;
	for (const auto &k : cases) {
		if (!c.make("ktmod_export", 2UL << 20) || !k.damage(c)) {
			ktest_fail(t, __FILE__, __LINE__, "%s: image not made", k.what);
			continue;
		}
		long ret = c.load();
		if (ret != -ENOEXEC)
			ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %d", k.what, ret, -ENOEXEC);
		if (loaded("ktmod_export"))
			unload("ktmod_export");
	}
	/* The copy undamaged still loads. */
	KTEST_ASSERT(t, c.make("ktmod_export", 0));
	KTEST_EXPECT_EQ(t, c.load(), 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
}

/*
 * What the loader records in the module record starts clear whatever the
 * file holds there, a per-CPU template without bytes in the file gives a
 * zeroed area (not the bytes its offset names), no-bits patch tables patch
 * nothing, and a dynamic-debug table leaves with its module.
 */
void damaged_images_that_load(struct ktest *t)
{
	unload_all();
	ImageCopy c;
	KTEST_ASSERT(t, c.make("ktmod_export", 0));
	KTEST_ASSERT(t, c.load() == 0);
	struct module *mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod);
	const unsigned int clean_taints = mod->taints;
	KTEST_EXPECT(t, mod->klp_info == nullptr && !mod->klp);
	KTEST_ASSERT(t, unload("ktmod_export") == 0);

	auto *rec = (struct module *)(c.buf + c.section(".gnu.linkonce.this_module")->sh_offset);
	rec->taints = 0xfff0fff0;
	rec->klp_info = (struct klp_modinfo *)0xdead000000000000UL;
	KTEST_ASSERT(t, c.load() == 0);
	mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod);
	KTEST_EXPECT_EQ(t, mod->taints, clean_taints);
	KTEST_EXPECT(t, mod->klp_info == nullptr);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);

	/* The empty .data becomes a no-bits per-CPU section whose offset names the ELF header. */
	KTEST_ASSERT(t, c.make("ktmod_export", 4096));
	unsigned int data = c.index(".data");
	KTEST_ASSERT(t, data && c.sh(data)->sh_size == 0 && c.rename(data, ".data..percpu"));
	c.sh(data)->sh_type = SHT_NOBITS;
	c.sh(data)->sh_offset = 0;
	c.sh(data)->sh_size = 64;
	KTEST_ASSERT(t, c.load() == 0);
	mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod && mod->percpu && mod->percpu_size == 64);
	unsigned int cpu, nonzero = 0;
	for_each_possible_cpu(cpu) {
		const u8 *area = (const u8 *)per_cpu_ptr(mod->percpu, cpu);
		for (unsigned int i = 0; i < 64; i++)
			nonzero += area[i] != 0;
	}
	KTEST_EXPECT_EQ(t, nonzero, 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);

	/* No-bits patch tables, never loaded, with sizes far past the file: nothing to patch. */
	static const char *const patch_tables[] = { ".altinstructions", ".parainstructions",
						    ".smp_locks" };
	for (const char *table : patch_tables) {
		KTEST_ASSERT(t, c.make("ktmod_export", 4096));
		data = c.index(".data");
		KTEST_ASSERT(t, data && c.rename(data, table));
		c.sh(data)->sh_type = SHT_NOBITS;
		c.sh(data)->sh_flags = 0;
		c.sh(data)->sh_offset = c.len - 8;
		c.sh(data)->sh_size = 1UL << 20;
		KTEST_CASE_EQ(t, table, c.load(), 0);
		KTEST_CASE_EQ(t, table, unload("ktmod_export"), 0);
	}

	/*
	 * A dynamic-debug table (the empty .data made "__verbose") goes with its
	 * module; one whose first entry names another module is not registered,
	 * as nothing would remove it when the module's memory goes.
	 */
	static const char *const modnames[] = { "ktmod_export", "ktest_foreign_dyndbg" };
	for (const char *modname : modnames) {
		const struct _ddebug entry = { modname, "ktest_fn", "ktest.cpp", "ktest %d\n", 1, 0 };
		KTEST_ASSERT(t, c.make("ktmod_export", 4096));
		data = c.index(".data");
		unsigned long off = c.append(&entry, sizeof(entry), 8);
		KTEST_ASSERT(t, data && off && c.rename(data, "__verbose"));
		c.sh(data)->sh_offset = off;
		c.sh(data)->sh_size = sizeof(entry);
		c.sh(data)->sh_addralign = 8;
		KTEST_ASSERT(t, c.load() == 0);
		mod = loaded("ktmod_export");
		KTEST_ASSERT(t, mod);
		KTEST_CASE_EQ(t, modname, mod->num_debug, modname == modnames[0] ? 1U : 0U);
		KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
		/* Nothing is left to remove under either name. */
		KTEST_CASE_EQ(t, modname, ddebug_remove_module(modname), -ENOENT);
	}
}

bool page_writable_probe(void *addr)
{
	u8 b;
	if (probe_kernel_read(&b, addr, 1))
		return false;
	return probe_kernel_write(addr, &b, 1) == 0;
}

bool page_nx(const void *addr)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)addr, &level);
	return pte && (pte_val(*pte) & _PAGE_NX);
}

void module_memory_is_protected(struct ktest *t)
{
	unload_all();
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *exp = loaded("ktmod_export");
	KTEST_ASSERT(t, exp);
	auto *layout = (struct ktmod_export_layout *)exported("ktmod_export_layout");
	KTEST_ASSERT(t, layout);

	/* The init region is gone once initialisation ended. */
	KTEST_EXPECT(t, exp->init_layout.base == nullptr);
	KTEST_EXPECT_EQ(t, exp->init_layout.size, 0);
	KTEST_EXPECT(t, exp->kallsyms == &exp->core_kallsyms);
	KTEST_EXPECT(t, (unsigned long)exp->core_layout.base >= MODULES_VADDR &&
				(unsigned long)exp->core_layout.base < MODULES_END);

	static const struct {
		const char *part;
		int which;
		bool writable, nx;
	} parts[] = {
		{ "text", 0, false, false },
		{ "rodata", 1, false, true },
		{ "ro_after_init", 2, false, true },
		{ "data", 3, true, true },
	};
	for (const auto &p : parts) {
		void *addr = p.which == 0   ? layout->text
			     : p.which == 1 ? (void *)layout->rodata
			     : p.which == 2 ? (void *)layout->ro_after_init
					    : (void *)layout->data;
		if (page_writable_probe(addr) != p.writable)
			ktest_fail(t, __FILE__, __LINE__, "%s: writable %d, expected %d", p.part,
				   !p.writable, p.writable);
		if (page_nx(addr) != p.nx)
			ktest_fail(t, __FILE__, __LINE__, "%s: NX %d, expected %d", p.part, !p.nx,
				   p.nx);
	}
	/* The text of every module made writable and back (for call-site patching). */
	set_all_modules_text_rw();
	KTEST_EXPECT(t, page_writable_probe(layout->text));
	set_all_modules_text_ro();
	KTEST_EXPECT(t, !page_writable_probe(layout->text));

	/* Written by the initialisation before it became read-only. */
	KTEST_EXPECT_EQ(t, *layout->ro_after_init, 42);
	KTEST_EXPECT(t, __module_text_address((unsigned long)layout->text) == exp);
	KTEST_EXPECT(t, __module_text_address((unsigned long)layout->data) == nullptr);
	KTEST_EXPECT(t, __module_address((unsigned long)layout->data) == exp);
	KTEST_EXPECT(t, is_module_text_address((unsigned long)layout->text));

	unsigned long text = (unsigned long)layout->text;
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	KTEST_EXPECT(t, !is_module_address(text));
}

void load_unload_leaves_no_memory(struct ktest *t)
{
	unload_all();
	ktest_mm::without_leaks(t, [&] {
		KTEST_EXPECT_EQ(t, load("ktmod_export"), 0);
		KTEST_EXPECT_EQ(t, load("ktmod_use"), 0);
		KTEST_EXPECT_EQ(t, load("ktmod_bad_crc"), -EINVAL);
		KTEST_EXPECT_EQ(t, unload("ktmod_use"), 0);
		KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
		rcu_barrier_sched();
	});
}

/* A load in a thread of its own: its result, once done is complete. */
struct BackgroundLoad {
	const char *name;
	long result;
	struct completion done;

	static int run(void *arg)
	{
		auto *bl = static_cast<BackgroundLoad *>(arg);
		bl->result = load(bl->name);
		complete(&bl->done);
		return 0;
	}
	bool start(const char *n)
	{
		name = n;
		result = -12345;
		init_completion(&done);
		return !IS_ERR(kthread_run(run, this, "ktest_modload"));
	}
	bool finished() { return completion_done(&done); }
};

struct ktmod_slow_gate {
	struct completion entered;
	struct completion open;
};

/*
 * While a module runs its initialisation: it cannot be removed, a second
 * load of its name waits and then finds it loaded, and a module importing
 * its symbols waits for it and then links.
 */
void loads_wait_for_a_module_coming(struct ktest *t)
{
	unload_all();
	static BackgroundLoad slow, again, user;
	KTEST_ASSERT(t, slow.start("ktmod_slow"));

	struct ktmod_slow_gate *gate = nullptr;
	struct module *mod = nullptr;
	for (int i = 0; i < 500 && !gate; i++) {
		mod = loaded("ktmod_slow");
		if (mod && mod->state == MODULE_STATE_COMING)
			gate = (struct ktmod_slow_gate *)exported("ktmod_slow_gate");
		if (!gate)
			msleep(10);
	}
	KTEST_ASSERT(t, gate);
	wait_for_completion(&gate->entered);
	/* Still initialising: not removable, and its exports not usable at run time. */
	KTEST_EXPECT_EQ(t, unload("ktmod_slow"), -EBUSY);
	KTEST_EXPECT(t, __symbol_get("ktmod_slow_value") == nullptr);

	KTEST_ASSERT(t, again.start("ktmod_slow"));
	KTEST_ASSERT(t, user.start("ktmod_slow_user"));
	msleep(200);
	KTEST_EXPECT(t, !again.finished());
	KTEST_EXPECT(t, !user.finished());
	KTEST_EXPECT(t, !slow.finished());

	complete(&gate->open);
	wait_for_completion(&slow.done);
	wait_for_completion(&again.done);
	wait_for_completion(&user.done);
	KTEST_EXPECT_EQ(t, slow.result, 0);
	KTEST_EXPECT_EQ(t, again.result, -EEXIST);
	KTEST_EXPECT_EQ(t, user.result, 0);
	KTEST_EXPECT_EQ(t, mod->state, MODULE_STATE_LIVE);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 1);

	/* Now live: a run-time reference works and pins the module. */
	void *fn = __symbol_get("ktmod_slow_value");
	KTEST_EXPECT(t, fn != nullptr);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 2);
	if (fn)
		symbol_put_addr(fn);
	KTEST_EXPECT_EQ(t, module_refcount(mod), 1);

	KTEST_EXPECT_EQ(t, unload("ktmod_slow"), -EAGAIN);
	KTEST_EXPECT_EQ(t, unload("ktmod_slow_user"), 0);
	KTEST_EXPECT_EQ(t, unload("ktmod_slow"), 0);
}

/* An unload in a thread of its own. */
struct BackgroundUnload {
	const char *name;
	long result;
	struct completion done;

	static int run(void *arg)
	{
		auto *bu = static_cast<BackgroundUnload *>(arg);
		bu->result = unload(bu->name);
		complete(&bu->done);
		return 0;
	}
	bool start(const char *n)
	{
		name = n;
		result = -12345;
		init_completion(&done);
		return !IS_ERR(kthread_run(run, this, "ktest_modunload"));
	}
};

/*
 * A load of a name whose module is being freed waits for it to leave the
 * list, and goes on once it has: the unload wakes the waiters. The unload is
 * held in its teardown (unformed, still listed) by the function tracer's lock.
 */
void load_waits_for_an_unload_to_finish(struct ktest *t)
{
	unload_all();
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod);

	static BackgroundUnload gone;
	static BackgroundLoad again;
	mutex_lock(&ftrace_lock);
	if (!gone.start("ktmod_export")) {
		mutex_unlock(&ftrace_lock);
		ktest_fail(t, __FILE__, __LINE__, "no unload thread");
		return;
	}
	bool unformed = false;
	for (int i = 0; i < 200 && !unformed; i++) {
		unformed = __atomic_load_n(&mod->state, __ATOMIC_RELAXED) == MODULE_STATE_UNFORMED;
		if (!unformed)
			msleep(10);
	}
	bool started = unformed && again.start("ktmod_export");
	if (started)
		msleep(200);
	bool waited = started && !again.finished();
	mutex_unlock(&ftrace_lock);
	wait_for_completion(&gone.done);
	KTEST_EXPECT(t, unformed);
	KTEST_EXPECT(t, waited);
	KTEST_EXPECT_EQ(t, gone.result, 0);
	if (!started)
		return;
	bool woken = wait_for_completion_timeout(&again.done, 5 * HZ) != 0;
	KTEST_EXPECT(t, woken);
	if (!woken) {
		/* Let the waiting load go on, so that the suite can. */
		wake_up_all(&module_wq);
		wait_for_completion(&again.done);
	}
	KTEST_EXPECT_EQ(t, again.result, 0);
	KTEST_EXPECT(t, loaded("ktmod_export"));
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
}

/* The module notifier chain sees each state change of a load and an unload. */
struct EventLog {
	struct notifier_block nb;
	char events[16];
	int n;
	const char *name;

	static int call(struct notifier_block *nb, unsigned long state, void *data)
	{
		auto *log = container_of(nb, EventLog, nb);
		auto *mod = static_cast<struct module *>(data);
		if (!strcmp(mod->name, log->name) && log->n < 15)
			log->events[log->n++] = "LCGU"[state & 3];
		return 0;
	}
};

void notifier_sees_state_changes(struct ktest *t)
{
	unload_all();
	static EventLog log;
	log.nb.notifier_call = EventLog::call;
	log.name = "ktmod_export";
	KTEST_ASSERT(t, register_module_notifier(&log.nb) == 0);

	static const struct {
		const char *args;
		long expected;
		const char *events; /* C coming, L live, G going */
	} cases[] = {
		{ "", 0, "CLG" },
		{ "init_ret=-19", -ENODEV, "CG" },
		{ "init_ret=x", -EINVAL, "CG" },
	};
	for (const auto &c : cases) {
		memset(log.events, 0, sizeof(log.events));
		log.n = 0;
		KTEST_EXPECT_EQ(t, load("ktmod_export", ~0UL, c.args), c.expected);
		if (loaded("ktmod_export"))
			KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
		if (strcmp(log.events, c.events))
			ktest_fail(t, __FILE__, __LINE__, "args '%s': events '%s', expected '%s'",
				   c.args, log.events, c.events);
	}
	KTEST_EXPECT_EQ(t, unregister_module_notifier(&log.nb), 0);
}

/* The system calls as a user program makes them. */
void user_program_calls(struct ktest *t)
{
	unload_all();
	const struct module_image *m = image("ktmod_export");
	KTEST_ASSERT(t, m);
	KTEST_ASSERT(t, write_file("/ktmod_export.ko", m->start, m->end - m->start) == 0);
	static const char *const args[] = { "/ktmod_export.ko", nullptr };
	static const char *const lines[] = {
		"module_calls: init_module and delete_module",
		"module_calls: finit_module",
		"module_calls: capability",
		"module_calls: passed",
		nullptr,
	};
	ktest_uprog::check_run(t, { "module_calls", args, lines });
	KTEST_EXPECT(t, !loaded("ktmod_export"));
}

/*
 * Loads that ignore the version magic or the symbol versions are forced:
 * they taint the kernel and the module; removal by force with users left.
 */
void forced_load_and_removal(struct ktest *t)
{
	unload_all();
	const struct module_image *m = image("ktmod_export");
	KTEST_ASSERT(t, m);
	KTEST_ASSERT(t, write_file("/ktmod_export.ko", m->start, m->end - m->start) == 0);

	static const int flag_cases[] = { MODULE_INIT_IGNORE_VERMAGIC, MODULE_INIT_IGNORE_MODVERSIONS,
					  MODULE_INIT_IGNORE_VERMAGIC | MODULE_INIT_IGNORE_MODVERSIONS };
	for (int flags : flag_cases) {
		int fd = open_fd("/ktmod_export.ko");
		KTEST_ASSERT(t, fd >= 0);
		long ret;
		{
			KernelDs ds;
			ret = sys_finit_module(fd, "", flags);
		}
		close_fd(fd);
		KTEST_EXPECT_EQ(t, ret, 0);
		struct module *mod = loaded("ktmod_export");
		KTEST_ASSERT(t, mod);
		KTEST_EXPECT(t, mod->taints & (1U << TAINT_FORCED_MODULE));
		KTEST_EXPECT(t, test_taint(TAINT_FORCED_MODULE));
		KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
	}

	/* A reference held elsewhere: refused, then removed by force. */
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod && try_module_get(mod));
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), -EAGAIN);
	KTEST_EXPECT_EQ(t, unload("ktmod_export", MODULE_FORCE_REMOVE), 0);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
	KTEST_EXPECT(t, test_taint(TAINT_FORCED_RMMOD));
}

/* ---- relocations, on a hand-made section table ---- */

void relocations_x86_64(struct ktest *t)
{
	static const struct {
		unsigned int type;
		u64 value;
		int expected;
		u64 stored; /* the little-endian bytes at the location afterwards */
		unsigned int width;
	} cases[] = {
		{ R_X86_64_NONE, 0x1234, 0, 0, 8 },
		{ R_X86_64_64, 0xffffffffc0001234, 0, 0xffffffffc0001234, 8 },
		{ R_X86_64_32, 0xffffffff, 0, 0xffffffff, 4 },
		{ R_X86_64_32, 0x100000000, -ENOEXEC, 0, 4 },
		{ R_X86_64_32S, 0xffffffff80000000, 0, 0x80000000, 4 },
		{ R_X86_64_32S, 0x80000000, -ENOEXEC, 0, 4 },
		{ 4, 0x1000, -ENOEXEC, 0, 4 }, /* PLT-relative: unknown here */
		{ 3, 0x1000, -ENOEXEC, 0, 4 },
	};
	static struct module fake;
	strscpy(fake.name, "ktest_reloc", sizeof(fake.name));

	for (const auto &c : cases) {
		u64 target = 0;
		struct Elf_Sym syms[2] = {};
		syms[1].st_value = c.value - 8; /* the addend brings it back */
		struct Elf_Rela rela = { 0, ((u64)1 << 32) | c.type, 8 };
		struct Elf_Shdr sechdrs[4] = {};
		sechdrs[1].sh_addr = (unsigned long)&target;
		sechdrs[1].sh_size = sizeof(target);
		sechdrs[2].sh_addr = (unsigned long)syms;
		sechdrs[2].sh_size = sizeof(syms);
		sechdrs[3].sh_addr = (unsigned long)&rela;
		sechdrs[3].sh_size = sizeof(rela);
		sechdrs[3].sh_info = 1;

		int ret = apply_relocate_add(sechdrs, "", 2, 3, &fake);
		if (ret != c.expected || (ret == 0 && target != c.stored))
			ktest_fail(t, __FILE__, __LINE__, "type %u value %llx: %d, stored %llx",
				   c.type, (unsigned long long)c.value, ret,
				   (unsigned long long)target);
	}

	/* PC-relative: the distance from the location, no overflow check. */
	u8 place[8] = {};
	struct Elf_Sym syms[2] = {};
	syms[1].st_value = (unsigned long)place + 0x100;
	struct Elf_Rela rela = { 2, ((u64)1 << 32) | R_X86_64_PC32, -4 };
	struct Elf_Shdr sechdrs[4] = {};
	sechdrs[1].sh_addr = (unsigned long)place;
	sechdrs[1].sh_size = sizeof(place);
	sechdrs[2].sh_addr = (unsigned long)syms;
	sechdrs[2].sh_size = sizeof(syms);
	sechdrs[3].sh_addr = (unsigned long)&rela;
	sechdrs[3].sh_size = sizeof(rela);
	sechdrs[3].sh_info = 1;
	KTEST_EXPECT_EQ(t, apply_relocate_add(sechdrs, "", 2, 3, &fake), 0);
	u32 v;
	memcpy(&v, place + 2, 4);
	KTEST_EXPECT_EQ(t, v, 0x100 - 4 - 2);

	/*
	 * The location must lie inside the 8-byte target section, which sits in
	 * the middle of a larger buffer: an offset near 2^64 that wraps round to
	 * a small sum is refused, and no byte around the section changes.
	 */
	static const struct {
		unsigned int type;
		u64 offset;
		int expected;
	} offsets[] = {
		{ R_X86_64_32, (u64)-4, -ENOEXEC },
		{ R_X86_64_32, (u64)-1, -ENOEXEC },
		{ R_X86_64_64, (u64)-8, -ENOEXEC },
		{ R_X86_64_64, 1, -ENOEXEC }, /* one byte past the end */
		{ R_X86_64_32, 5, -ENOEXEC },
		{ R_X86_64_32, 4, 0 },        /* the last four bytes */
		{ R_X86_64_64, 0, 0 },
	};
	for (const auto &c : offsets) {
		u8 buf[24];
		memset(buf, 0xaa, sizeof(buf));
		struct Elf_Sym osyms[2] = {};
		osyms[1].st_value = 0x11223344;
		struct Elf_Rela orela = { c.offset, ((u64)1 << 32) | c.type, 0 };
		struct Elf_Shdr osh[4] = {};
		osh[1].sh_addr = (unsigned long)(buf + 8);
		osh[1].sh_size = 8;
		osh[2].sh_addr = (unsigned long)osyms;
		osh[2].sh_size = sizeof(osyms);
		osh[3].sh_addr = (unsigned long)&orela;
		osh[3].sh_size = sizeof(orela);
		osh[3].sh_info = 1;
		int ret = apply_relocate_add(osh, "", 2, 3, &fake);
		unsigned int outside = 0;
		for (unsigned int i = 0; i < sizeof(buf); i++)
			if ((i < 8 || i >= 16) && buf[i] != 0xaa)
				outside++;
		if (ret != c.expected || outside)
			ktest_fail(t, __FILE__, __LINE__, "type %u offset %llx: %d, %u bytes outside changed",
				   c.type, (unsigned long long)c.offset, ret, outside);
	}
}

void module_alloc_limits(struct ktest *t)
{
	KTEST_EXPECT(t, module_alloc(MODULES_LEN + 1) == nullptr);
	void *p = module_alloc(3 * PAGE_SIZE);
	KTEST_ASSERT(t, p);
	KTEST_EXPECT(t, (unsigned long)p >= MODULES_VADDR + module_load_offset);
	KTEST_EXPECT(t, (unsigned long)p + 3 * PAGE_SIZE <= MODULES_END);
	KTEST_EXPECT_EQ(t, (unsigned long)p & (PAGE_SIZE - 1), 0);
	module_memfree(p);
	module_memfree(nullptr);
}

/* ---- whole-file reads ---- */

void read_file_cases(struct ktest *t)
{
	static const char data[] = "0123456789abcdef";
	const loff_t len = sizeof(data) - 1;
	KTEST_ASSERT(t, write_file("/krf_file", data, len) == 0);
	KTEST_ASSERT(t, write_file("/krf_empty", data, 0) == 0);

	static const struct {
		const char *path;
		loff_t max;
		int expected;
	} cases[] = {
		{ "/krf_file", 0, 0 },
		{ "/krf_file", 16, 0 },         /* the maximum equal to the size */
		{ "/krf_file", 15, -EFBIG },    /* one byte less */
		{ "/krf_file", -1, -EINVAL },   /* a negative maximum */
		{ "/krf_empty", 0, -EINVAL },
		{ "/", 0, -EINVAL },            /* not a regular file */
		{ "", 0, -EINVAL },
		{ "/krf_missing", 0, -ENOENT },
	};
	for (const auto &c : cases) {
		void *buf = nullptr;
		loff_t size = -1;
		int ret = kernel_read_file_from_path(c.path, &buf, &size, c.max, READING_POLICY);
		if (ret != c.expected) {
			ktest_fail(t, __FILE__, __LINE__, "%s max %lld: %d, expected %d", c.path,
				   (long long)c.max, ret, c.expected);
		} else if (ret == 0) {
			KTEST_EXPECT_EQ(t, size, len);
			KTEST_EXPECT(t, buf && !memcmp(buf, data, len));
		} else {
			KTEST_EXPECT(t, buf == nullptr);
		}
		vfree(buf);
	}

	/* Through a descriptor; a file open for writing is refused. */
	int fd = open_fd("/krf_file");
	KTEST_ASSERT(t, fd >= 0);
	void *buf = nullptr;
	loff_t size = 0;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(fd, &buf, &size, 0, READING_MODULE), 0);
	KTEST_EXPECT_EQ(t, size, len);
	vfree(buf);
	buf = nullptr;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(1000, &buf, &size, 0, READING_MODULE), -EBADF);

	struct file *w = filp_open("/krf_file", O_WRONLY, 0);
	KTEST_ASSERT(t, !IS_ERR(w));
	KTEST_EXPECT_EQ(t, kernel_read_file_from_fd(fd, &buf, &size, 0, READING_MODULE), -ETXTBSY);
	KTEST_EXPECT(t, buf == nullptr);
	fput(w);
	ktest_vfs::settle();
	close_fd(fd);

	/* A caller's buffer is filled in place and kept on failure. */
	char pre[16];
	buf = pre;
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("/krf_file", &buf, &size, 16,
						      READING_FIRMWARE_PREALLOC_BUFFER), 0);
	KTEST_EXPECT(t, buf == pre && !memcmp(pre, data, len));
	KTEST_EXPECT_EQ(t, kernel_read_file_from_path("/krf_file", &buf, &size, 8,
						      READING_FIRMWARE_PREALLOC_BUFFER), -EFBIG);
	KTEST_EXPECT(t, buf == pre);
	ktest_vfs::settle();
}

} // namespace

/* ---- a binary format's module and the memory of its programs ---- */

namespace {

struct varno_binfmt module_fmt;
int fmt_refs[4];

int forked_copy(void *)
{
	/* This task runs on a copy of the parent's memory, which holds the format too. */
	fmt_refs[1] = module_refcount(module_fmt.module);
	do_exit(0);
}

/*
 * A memory map running a format's program pins the format's module: a
 * forked copy takes its own reference, and each map gives its reference
 * back when it goes, so the module can be unloaded afterwards.
 */
void program_memory_pins_the_format_module(struct ktest *t)
{
	unload_all();
	KTEST_ASSERT(t, image("ktmod_export"));
	KTEST_ASSERT(t, load("ktmod_export") == 0);
	struct module *mod = loaded("ktmod_export");
	KTEST_ASSERT(t, mod);
	memset(&module_fmt, 0, sizeof(module_fmt));
	module_fmt.module = mod;
	memset(fmt_refs, 0xff, sizeof(fmt_refs));

	int code = ktest_child::run_in_child([]() {
		struct mm_struct *mm = mm_alloc();
		if (!mm)
			return 1;
		use_mm(mm);
		set_binfmt(&module_fmt);
		fmt_refs[0] = module_refcount(module_fmt.module);
		long pid = _do_fork(SIGCHLD, (unsigned long)forked_copy, 0, nullptr, nullptr, 0);
		int status = 0;
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		long got = pid > 0 ? kernel_wait4((pid_t)pid, &status, 0, nullptr) : -1;
		set_fs(old);
		fmt_refs[2] = module_refcount(module_fmt.module);
		unuse_mm(mm);
		mmput(mm);
		fmt_refs[3] = module_refcount(module_fmt.module);
		return got == pid ? 0 : 2;
	});
	KTEST_EXPECT_EQ(t, code, 0);
	static const int want[] = { 1, 2, 1, 0 };
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
		KTEST_CASE_EQ(t, "references", fmt_refs[i], want[i]);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
}

/*
 * A module compiled without the indirect-branch thunks (no "retpoline" key)
 * still loads; once a mitigation is in force the spectre_v2 file says the
 * system was weakened. The mark never clears, so this case runs last.
 */
void module_without_retpolines_is_reported(struct ktest *t)
{
	char buf[128] = {};

	unload_all();
	/* Every other test module carries the key: none of them counted. */
	KTEST_EXPECT(t, !spectre_v2_bad_module);
	KTEST_EXPECT_EQ(t, load("ktmod_noretpoline"), 0);
	KTEST_EXPECT(t, loaded("ktmod_noretpoline"));
	KTEST_EXPECT_EQ(t, spectre_v2_bad_module, spectre_v2_enabled != SPECTRE_V2_NONE);

	cpu_show_spectre_v2(nullptr, nullptr, buf);
	static const char tail[] = " - vulnerable module loaded\n";
	size_t n = strlen(buf), m = sizeof(tail) - 1;
	bool reported = n >= m && !strcmp(buf + n - m, tail);
	KTEST_EXPECT_EQ(t, reported, boot_cpu_has_bug(X86_BUG_SPECTRE_V2) &&
					     spectre_v2_enabled != SPECTRE_V2_NONE);
	KTEST_EXPECT_EQ(t, unload("ktmod_noretpoline"), 0);
}

} // namespace

KTEST_SUITE(module_load, KTEST_CASE(load_link_and_unload),
	    KTEST_CASE(finit_module_loads_from_a_descriptor), KTEST_CASE(program_memory_pins_the_format_module),
	    KTEST_CASE(refusals_leave_nothing_behind), KTEST_CASE(damaged_images_are_refused),
	    KTEST_CASE(damaged_images_that_load), KTEST_CASE(module_memory_is_protected),
	    KTEST_CASE(load_unload_leaves_no_memory), KTEST_CASE(user_program_calls),
	    KTEST_CASE(loads_wait_for_a_module_coming), KTEST_CASE(load_waits_for_an_unload_to_finish),
	    KTEST_CASE(notifier_sees_state_changes),
	    KTEST_CASE(forced_load_and_removal), KTEST_CASE(module_without_retpolines_is_reported));

namespace {

/* Booted with "module_blacklist=ktmod_expor,ktmod_use,x": whole names only. */
void blacklist_refuses_named_modules(struct ktest *t)
{
	if (!ktest_named("module_blacklist"))
		KTEST_SKIP(t, "needs its own boot with module_blacklist=");
	unload_all();
	KTEST_EXPECT_EQ(t, load("ktmod_export"), 0);
	KTEST_EXPECT_EQ(t, load("ktmod_use"), -EPERM);
	KTEST_EXPECT(t, !loaded("ktmod_use"));
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), 0);
}

/* Booted with "nomodule": no load and no unload. */
void nomodule_refuses_loading(struct ktest *t)
{
	if (!ktest_named("module_disabled"))
		KTEST_SKIP(t, "needs its own boot with nomodule");
	KTEST_EXPECT_EQ(t, modules_disabled, 1);
	KTEST_EXPECT_EQ(t, load("ktmod_export"), -EPERM);
	KTEST_EXPECT_EQ(t, unload("ktmod_export"), -EPERM);
	KTEST_EXPECT(t, !loaded("ktmod_export"));
}

} // namespace

KTEST_SUITE(module_blacklist, KTEST_CASE(blacklist_refuses_named_modules));
KTEST_SUITE(module_disabled, KTEST_CASE(nomodule_refuses_loading));
KTEST_SUITE(module_arch, KTEST_CASE(relocations_x86_64), KTEST_CASE(module_alloc_limits));
KTEST_SUITE(kernel_read_file, KTEST_CASE(read_file_cases));

/* Loading and unloading a small module (ktmod_export) from memory. */
static void bench_module_load_unload(const struct kbench *b)
{
	unload_all();
	const int rounds = 20;
	u64 start = kbench_clock_ns();
	for (int i = 0; i < rounds; i++) {
		long err = load("ktmod_export");
		const char *what = "load";
		if (!err) {
			err = unload("ktmod_export");
			what = "unload";
		}
		if (err) {
			pr_err("kbench: %s: %s of round %d failed: %ld\n", b->name, what, i, err);
			return;
		}
	}
	kbench_report(b, "ns", (kbench_clock_ns() - start) / rounds);
}
KBENCH(module_load_unload, bench_module_load_unload);
