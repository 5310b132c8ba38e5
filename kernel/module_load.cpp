/*
 * Module loading: init_module and finit_module, and the pipeline that checks
 * an ELF relocatable object, lays it out in a core and an init region, links
 * it against the exported symbols, relocates it and runs its initialisation.
 * Each stage undoes the earlier ones when it fails, so a refused module
 * leaves nothing behind but its messages and taint bits.
 */
#include <varno/kallsyms.h>
#include <varno/module.h>
#include <varno/module_attrs.h>
#include <varno/async.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/dynamic_debug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/extable.h>
#include <varno/ftrace.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kernel_read_file.h>
#include <varno/list.h>
#include <varno/livepatch.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/percpu_alloc.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/vermagic.h>
#include <varno/vmalloc.h>
#include <asm/pgtable_64.h>
#include <asm/speculation.h>
#include "module_internal.h"
#include <varno/trace_events_module.h>

/* Marks an init-region offset in a section's entry-size field during layout. */
#define INIT_OFFSET_MASK (1UL << (sizeof(unsigned long) * 8 - 1))

/* Chunk size of the copy from user memory. */
#define COPY_CHUNK_SIZE 65536

// A comma-separated list of module names, null when the option is not given; blacklisted does the
// matching.
static char *module_blacklist;
core_param(module_blacklist, module_blacklist, charp, 0400);

static bool sig_enforce;
#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "module."
module_param(sig_enforce, bool_enable_only, 0644);

static int __init disable_modules(char *str)
{
	// may_load_modules tests this flag, so both system calls then answer -EPERM. The return value
	// 1 tells the boot option parser that the option was handled.
	modules_disabled = 1;
	return 1;
}
__setup("nomodule", disable_modules);

namespace {

const char vermagic[] = VERMAGIC_STRING;

/* ---- reading the image ---- */

/* The first allocated section of that name, or 0. */
unsigned int find_sec(const struct load_info *info, const char *name)
{
	// Starts at 1 because index 0 doubles as the "absent" answer. A section whose SHF_ALLOC has
	// been cleared is no longer found by name, which is why the version, information and per-CPU
	// indexes are kept in info->index.
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const struct Elf_Shdr *s = &info->sechdrs[i];
		if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name))
			return i;
	}
	return 0;
}

void *section_addr(const struct load_info *info, const char *name)
{
	// An absent section yields null, through the zero address that rewrite_section_headers gives
	// section 0.
	return (void *)info->sechdrs[find_sec(info, name)].sh_addr;
}

void *section_objs(const struct load_info *info, const char *name, size_t object_size,
		   unsigned int *num)
{
	// An absent section yields null and a count of 0. The division rounds down: 50 bytes of
	// 16-byte objects count as 3, and the last 2 bytes are ignored.
	unsigned int sec = find_sec(info, name);
	*num = info->sechdrs[sec].sh_size / object_size;
	return (void *)info->sechdrs[sec].sh_addr;
}

/* The value of "tag=value" in ".modinfo", or null. */
char *get_modinfo(const struct load_info *info, const char *tag)
{
	// The result points into the file copy, which load_module frees before initialisation runs; a
	// value needed longer must be duplicated, as setup_modinfo does.
	const struct Elf_Shdr *s = &info->sechdrs[info->index.info];
	char *p = (char *)s->sh_addr, *end = p + s->sh_size;
	size_t taglen = strlen(tag);

	if (!info->index.info)
		return nullptr;
	while (p < end) {
		// The search is bounded by the section's end, so a last string without a NUL ends the walk
		// instead of running past it.
		char *e = (char *)memchr(p, '\0', end - p);
		if (!e)
			break;
		// The length test keeps p[taglen] inside the string. Tag "version" on "version=1.2" passes
		// with 11 > 7 and returns "1.2"; "srcversion=1.2" already differs in its first letter.
		if ((size_t)(e - p) > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
		p = e + 1;
	}
	return nullptr;
}

int elf_header_check(struct load_info *info)
{
	const struct Elf_Ehdr *hdr = info->hdr;
	u32 type_machine;

	// No header field may be read before this test has passed.
	if (info->len < sizeof(*hdr))
		return -ENOEXEC;
	// Reads the two adjacent 16-bit fields e_type and e_machine as one little-endian word: type 1
	// and machine 62 make 0x3e0001.
	memcpy(&type_machine, &hdr->e_type, 4);
	// The order of the tests matters: e_shoff is known to be below len before it is subtracted
	// from it, so the room left for the section headers can't wrap.
	if (memcmp(hdr->e_ident, "\177ELF", 4) != 0 ||
	    type_machine != (ET_REL | (EM_X86_64 << 16)) ||
	    hdr->e_shentsize != sizeof(struct Elf_Shdr) || hdr->e_shoff >= info->len ||
	    hdr->e_shnum * sizeof(struct Elf_Shdr) > info->len - hdr->e_shoff)
		return -ENOEXEC;
	return 0;
}

/* Section headers point into the copy; the names and links must stay inside it. */
int rewrite_section_headers(struct load_info *info, int flags)
{
	struct Elf_Ehdr *hdr = info->hdr;

	info->sechdrs = (struct Elf_Shdr *)((char *)hdr + hdr->e_shoff);
	if (hdr->e_shnum == 0 || hdr->e_shstrndx >= hdr->e_shnum)
		return -ENOEXEC;
	/*
	 * Section 0 stands for every absent section, read as an empty table
	 * at address 0: it must be the null section, empty and never loaded.
	 */
	if (info->sechdrs[0].sh_type != SHT_NULL || info->sechdrs[0].sh_size ||
	    info->sechdrs[0].sh_flags)
		return -ENOEXEC;
	info->sechdrs[0].sh_addr = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		struct Elf_Shdr *s = &info->sechdrs[i];
		// A no-bits section occupies no bytes of the file, so its size may exceed it. The size is
		// compared with what remains after the offset because the sum of the two could overflow.
		if (s->sh_type != SHT_NOBITS &&
		    (s->sh_offset > info->len || s->sh_size > info->len - s->sh_offset)) {
			pr_err("Module len %lu truncated\n", info->len);
			return -ENOEXEC;
		}
		// For now the address lies in the file copy. move_module later replaces it with the final
		// one, so code that reads sh_addr follows the section without knowing which stage it runs
		// in.
		s->sh_addr = (unsigned long)hdr + s->sh_offset;
	}

	/* The section names: a NUL-terminated table inside the copy. */
	const struct Elf_Shdr *strsec = &info->sechdrs[hdr->e_shstrndx];
	// The closing NUL makes a string that starts anywhere in the table end inside it, which the
	// strcmp in find_sec relies on.
	if (strsec->sh_type == SHT_NOBITS || strsec->sh_size == 0 ||
	    ((char *)strsec->sh_addr)[strsec->sh_size - 1] != '\0')
		return -ENOEXEC;
	info->secstrings = (char *)strsec->sh_addr;
	// Must come before the first find_sec, which follows sh_name unchecked. The sh_link test lets
	// setup_load_info use a link as an index directly.
	for (unsigned int i = 0; i < hdr->e_shnum; i++) {
		if (info->sechdrs[i].sh_name >= strsec->sh_size ||
		    info->sechdrs[i].sh_link >= hdr->e_shnum)
			return -ENOEXEC;
	}

	// With the flag the module looks as if it had no version table, so same_magic compares the
	// whole version magic, first word included.
	info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec(info, "__versions");
	info->index.info = find_sec(info, ".modinfo");
	/* Both are read in place from the copy: a no-bits one has no bytes there. */
	if (info->sechdrs[info->index.vers].sh_type == SHT_NOBITS ||
	    info->sechdrs[info->index.info].sh_type == SHT_NOBITS)
		return -ENOEXEC;
	// Without SHF_ALLOC the two sections are not laid out and disappear with the file copy. For an
	// absent one this touches section 0, whose flags are already zero.
	info->sechdrs[info->index.vers].sh_flags &= ~(u64)SHF_ALLOC;
	info->sechdrs[info->index.info].sh_flags &= ~(u64)SHF_ALLOC;
	return 0;
}

// Finds the module record and the symbol tables. The record returned still lies in the file copy;
// a failure comes back as an error pointer, never as null.
struct module *setup_load_info(struct load_info *info, int flags)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
			// The first symbol table wins, and its sh_link names the string table that belongs to
			// it.
			info->index.sym = i;
			info->index.str = info->sechdrs[i].sh_link;
			break;
		}
	}

	info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
	if (!info->index.mod) {
		pr_warn("No module found in object\n");
		return (struct module *)ERR_PTR(-ENOEXEC);
	}
	const struct Elf_Shdr *modsec = &info->sechdrs[info->index.mod];
	/*
	 * The record is written for as long as the module lives (its count,
	 * its state): it must be laid out among the writable data, not in a
	 * part that formation or the end of initialisation makes read-only.
	 */
	if (modsec->sh_type == SHT_NOBITS || modsec->sh_size != sizeof(struct module) ||
	    (modsec->sh_flags & (SHF_WRITE | SHF_EXECINSTR | SHF_RO_AFTER_INIT)) != SHF_WRITE)
		return (struct module *)ERR_PTR(-ENOEXEC);
	auto *mod = (struct module *)modsec->sh_addr;
	// Messages, the blacklist and the name lookup treat the name as a string from here on, so it
	// must end inside its array.
	mod->name[MODULE_NAME_LEN - 1] = '\0';
	/*
	 * The build fills in the name, init and exit; what the loader records
	 * on the way (taints, live-patch state) starts clear whatever the file
	 * holds, so a damaged record never reaches the frees of an unload.
	 */
	mod->taints = 0;
	mod->klp = false;
	mod->klp_info = nullptr;
	mod->async_probe_requested = false;

	if (info->index.sym == 0) {
		pr_warn("%s: module has no symbols (stripped?)\n", mod->name);
		return (struct module *)ERR_PTR(-ENOEXEC);
	}
	/*
	 * Symbol names must stay inside a NUL-terminated string table, one of
	 * its own: the layout moves it to the init region, which would take
	 * a loaded section (the record itself) with it.
	 */
	const struct Elf_Shdr *strsec = &info->sechdrs[info->index.str];
	const struct Elf_Shdr *symsec = &info->sechdrs[info->index.sym];
	if (strsec->sh_type != SHT_STRTAB || strsec->sh_size == 0 ||
	    ((char *)strsec->sh_addr)[strsec->sh_size - 1] != '\0' ||
	    symsec->sh_size % sizeof(struct Elf_Sym))
		return (struct module *)ERR_PTR(-ENOEXEC);
	info->strtab = (char *)strsec->sh_addr;
	const auto *syms = (const struct Elf_Sym *)symsec->sh_addr;
	// With each name's offset inside the table and a NUL at the table's end, later strlen and
	// strcmp calls need no bounds of their own.
	for (unsigned long i = 0; i < symsec->sh_size / sizeof(struct Elf_Sym); i++) {
		if (syms[i].st_name >= strsec->sh_size)
			return (struct module *)ERR_PTR(-ENOEXEC);
	}

	info->index.pcpu = find_sec(info, ".data..percpu");
	return mod;
}

/* ---- module information ---- */

bool blacklisted(const char *name)
{
	const char *p = module_blacklist;
	size_t len = strlen(name);

	if (!p)
		return false;
	while (*p) {
		// Whole entries are compared. For the list "foo,foobar" and the name "foobar", the first
		// entry has length 3, not 6, and is passed over; the second matches.
		const char *comma = strchr(p, ',');
		size_t n = comma ? (size_t)(comma - p) : strlen(p);
		if (n == len && !strncmp(p, name, len))
			return true;
		if (!comma)
			break;
		p = comma + 1;
	}
	return false;
}

/* Equal from the first blank on (or whole, when without versions). */
bool same_magic(const char *amagic, const char *bmagic, bool has_crcs)
{
	// With a version table the symbol checksums vouch for compatibility, so the first word is
	// skipped: "4.8 SMP" and "4.9 SMP" are equal with checksums and different without. A string
	// without a blank is then refused.
	if (has_crcs) {
		const char *a = strchr(amagic, ' '), *b = strchr(bmagic, ' ');
		if (!a || !b)
			return false;
		amagic = a;
		bmagic = b;
	}
	return strcmp(amagic, bmagic) == 0;
}

void add_module_taint(struct module *mod, unsigned int flag)
{
	// Marks both the kernel and the module. The module's own bits are what module_flags_taint
	// prints.
	add_taint(flag, LOCKDEP_STILL_OK);
	mod->taints |= 1U << flag;
}

int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
	const char *modmagic = get_modinfo(info, "vermagic");

	// Ignoring the magic takes the same road as having none: try_to_force_load decides whether the
	// load may go on.
	if (flags & MODULE_INIT_IGNORE_VERMAGIC)
		modmagic = nullptr;
	if (!modmagic) {
		int err = try_to_force_load(mod, "bad vermagic");
		if (err)
			return err;
	} else if (!same_magic(modmagic, vermagic, info->index.vers != 0)) {
		pr_err("%s: version magic '%s' should be '%s'\n", mod->name, modmagic, vermagic);
		return -ENOEXEC;
	}

	if (!get_modinfo(info, "intree")) {
		// The kernel's taint outlasts the module, so only the first out-of-tree load prints the
		// warning.
		if (!test_taint(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		add_module_taint(mod, TAINT_OOT_MODULE);
	}
	/*
	 * The image is compiled with the indirect-branch thunks; a module
	 * without the "retpoline" key may have plain indirect branches that
	 * undo the mitigation. It still loads, with a warning.
	 */
	if (!retpoline_module_ok(get_modinfo(info, "retpoline") != nullptr))
		pr_warn("%s: loading module not compiled with retpoline compiler.\n", mod->name);
	if (get_modinfo(info, "staging")) {
		add_module_taint(mod, TAINT_CRAP);
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	if (get_modinfo(info, "livepatch")) {
		// From here the flag makes layout_symtab and add_kallsyms keep every symbol, and
		// load_module keep the ELF tables through copy_module_elf.
		mod->klp = true;
		add_module_taint(mod, TAINT_LIVEPATCH);
	}
	return 0;
}

/* ---- layout ---- */

/*
 * Grows a region by len bytes at the given alignment; its offset, or -1.
 * The sizes and alignments come from the image's section headers: a region
 * larger than the module area could never be allocated, and refusing it
 * here keeps every offset within the 32-bit sizes of a layout. An alignment
 * must be a power of two, as rounding assumes.
 */
long grow_region(unsigned int *size, unsigned long len, unsigned long align)
{
	if (!align)
		align = 1;
	if ((align & (align - 1)) || align > MODULES_LEN)
		return -1;
	// With *size 100, align 64 and len 40 the offset is 128 and the region grows to 168.
	// Subtracting ret from the limit, once ret is known to be within it, avoids an overflowing
	// sum.
	unsigned long ret = ALIGN((unsigned long)*size, align);
	if (ret > MODULES_LEN || len > MODULES_LEN - ret)
		return -1;
	*size = ret + len;
	return ret;
}

long get_offset(unsigned int *size, struct Elf_Shdr *sechdr)
{
	return grow_region(size, sechdr->sh_size, sechdr->sh_addralign);
}

bool is_init_section(const char *name)
{
	return strncmp(name, ".init", 5) == 0;
}

int layout_sections(struct module *mod, struct load_info *info)
{
	// Each row holds the flags a section must have and those it must not. The order gives text,
	// read-only data, data read-only after initialisation, writable data and the rest, so that
	// each protection covers one run of pages. A section goes to the first row it fits.
	static const unsigned long masks[][2] = {
		{ SHF_EXECINSTR | SHF_ALLOC, 0 },
		{ SHF_ALLOC, SHF_WRITE },
		{ SHF_RO_AFTER_INIT | SHF_ALLOC, 0 },
		{ SHF_WRITE | SHF_ALLOC, 0 },
		{ SHF_ALLOC, 0 },
	};
	unsigned int shnum = info->hdr->e_shnum;

	// The per-CPU section is a template, not memory to run from: it stays in the file copy until
	// post_relocation copies it to each CPU's area. Clearing the flag keeps it out of both passes.
	info->sechdrs[info->index.pcpu].sh_flags &= ~(u64)SHF_ALLOC;
	unsigned int ro_after = find_sec(info, ".data..ro_after_init");
	if (ro_after)
		info->sechdrs[ro_after].sh_flags |= SHF_RO_AFTER_INIT;
	// The all-ones value means "not placed yet". It stops a section that fits several rows from
	// being laid out twice, and move_module skips sections that still carry it.
	for (unsigned int i = 0; i < shnum; i++)
		info->sechdrs[i].sh_entsize = ~0UL;

	pr_debug("Core section allocation order:\n");
	for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
		for (unsigned int i = 0; i < shnum; i++) {
			struct Elf_Shdr *s = &info->sechdrs[i];
			const char *sname = info->secstrings + s->sh_name;
			if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
			    s->sh_entsize != ~0UL || is_init_section(sname))
				continue;
			long off = get_offset(&mod->core_layout.size, s);
			if (off < 0)
				return -ENOEXEC;
			s->sh_entsize = off;
			pr_debug("\t%s\n", sname);
		}
		// Protection works on whole pages, so a group ends on a page boundary before the next
		// begins. The recorded sizes are cumulative: 5000 bytes of text round to 8192, and 100
		// bytes of read-only data then give a ro_size of 12288, text included.
		switch (m) {
		case 0:
			mod->core_layout.size = PAGE_ALIGN(mod->core_layout.size);
			mod->core_layout.text_size = mod->core_layout.size;
			break;
		case 1:
			mod->core_layout.size = PAGE_ALIGN(mod->core_layout.size);
			mod->core_layout.ro_size = mod->core_layout.size;
			break;
		case 2:
			mod->core_layout.size = PAGE_ALIGN(mod->core_layout.size);
			mod->core_layout.ro_after_init_size = mod->core_layout.size;
			break;
		// Row 3 has no case: writable data and the rest share one protection, so only the end of
		// the last group is rounded.
		case 4:
			mod->core_layout.size = PAGE_ALIGN(mod->core_layout.size);
			break;
		}
	}

	pr_debug("Init section allocation order:\n");
	for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
		for (unsigned int i = 0; i < shnum; i++) {
			struct Elf_Shdr *s = &info->sechdrs[i];
			const char *sname = info->secstrings + s->sh_name;
			if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
			    s->sh_entsize != ~0UL || !is_init_section(sname))
				continue;
			long off = get_offset(&mod->init_layout.size, s);
			if (off < 0)
				return -ENOEXEC;
			// The top bit tells move_module and is_core_symbol which region the offset belongs to.
			// grow_region keeps offsets far below it, so the two can't collide.
			s->sh_entsize = off | INIT_OFFSET_MASK;
			pr_debug("\t%s\n", sname);
		}
		switch (m) {
		case 0:
			mod->init_layout.size = PAGE_ALIGN(mod->init_layout.size);
			mod->init_layout.text_size = mod->init_layout.size;
			break;
		case 1:
			mod->init_layout.size = PAGE_ALIGN(mod->init_layout.size);
			mod->init_layout.ro_size = mod->init_layout.size;
			break;
		case 2:
			// Equal to ro_size, so the init region has no separate part that turns read-only
			// later; sections of this row stay in its writable part.
			mod->init_layout.ro_after_init_size = mod->init_layout.ro_size;
			break;
		case 4:
			mod->init_layout.size = PAGE_ALIGN(mod->init_layout.size);
			break;
		}
	}
	return 0;
}

/* Symbols kept for good: named, defined in a core section or per-CPU. */
bool is_core_symbol(const struct Elf_Sym *src, const struct Elf_Shdr *sechdrs, unsigned int shnum,
		    unsigned int pcpundx)
{
	// The range test also protects the table access below from an index the file made up.
	if (src->st_shndx == SHN_UNDEF || src->st_shndx >= shnum || !src->st_name)
		return false;
	// Must precede the flag test: layout_sections took SHF_ALLOC from the per-CPU section, and its
	// symbols would be dropped there.
	if (src->st_shndx == pcpundx)
		return true;
	const struct Elf_Shdr *sec = sechdrs + src->st_shndx;
	if (!(sec->sh_flags & SHF_ALLOC) || (sec->sh_entsize & INIT_OFFSET_MASK))
		return false;
	return true;
}

int layout_symtab(struct module *mod, struct load_info *info)
{
	struct Elf_Shdr *symsect = info->sechdrs + info->index.sym;
	struct Elf_Shdr *strsect = info->sechdrs + info->index.str;
	const auto *src = (const struct Elf_Sym *)symsect->sh_addr;
	unsigned long nsrc = symsect->sh_size / sizeof(*src);
	/* Many symbols may share one long name: the sum is counted in 64 bits. */
	unsigned long ndst = 0, strtab_size = 0;

	// The file doesn't normally load these tables. The flag makes move_module copy them, and the
	// init offset lets them go with the init region, once only the reduced core copy is needed.
	symsect->sh_flags |= SHF_ALLOC;
	long off = get_offset(&mod->init_layout.size, symsect);
	if (off < 0)
		return -ENOEXEC;
	symsect->sh_entsize = off | INIT_OFFSET_MASK;
	strsect->sh_flags |= SHF_ALLOC;
	off = get_offset(&mod->init_layout.size, strsect);
	if (off < 0)
		return -ENOEXEC;
	strsect->sh_entsize = off | INIT_OFFSET_MASK;

	for (unsigned long i = 0; i < nsrc; i++) {
		// add_kallsyms must choose the same symbols by the same test, since it fills exactly the
		// room counted here. Entry 0 is the null symbol every ELF table starts with. Kept names
		// "", "foo" and "bar" need 1 + 4 + 4 = 9 bytes.
		if (i == 0 || mod->klp ||
		    is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum, info->index.pcpu)) {
			strtab_size += strlen(info->strtab + src[i].st_name) + 1;
			ndst++;
			if (strtab_size > MODULES_LEN)
				return -ENOEXEC;
		}
	}

	// The kept symbols and then their names follow the section data, past the read-only sizes
	// already recorded, so they lie in the writable end of the core region.
	off = grow_region(&mod->core_layout.size, ndst * sizeof(struct Elf_Sym), symsect->sh_addralign);
	if (off < 0)
		return -ENOEXEC;
	info->symoffs = off;
	off = grow_region(&mod->core_layout.size, strtab_size, 1);
	if (off < 0)
		return -ENOEXEC;
	info->stroffs = off;
	mod->core_layout.size = PAGE_ALIGN(mod->core_layout.size);

	// Room for the descriptor of the full table, used only as long as the init region exists.
	off = grow_region(&mod->init_layout.size, sizeof(struct mod_kallsyms), 8);
	if (off < 0)
		return -ENOEXEC;
	info->mod_kallsyms_init_off = off;
	mod->init_layout.size = PAGE_ALIGN(mod->init_layout.size);
	return 0;
}

/* A symbol's type letter; an index past the section table (a damaged file) gives '?'. */
char symbol_letter(const struct Elf_Sym *sym, const struct load_info *info)
{
	if (sym->st_shndx < SHN_LORESERVE && sym->st_shndx >= info->hdr->e_shnum)
		return '?';
	return module_symbol_type(sym, info->sechdrs, info->secstrings, info->index.pcpu);
}

void add_kallsyms(struct module *mod, const struct load_info *info)
{
	const struct Elf_Shdr *symsec = &info->sechdrs[info->index.sym];

	// While the module loads, lookups use the full table in the init region; do_init_module
	// switches them to core_kallsyms before that memory goes.
	mod->kallsyms = (struct mod_kallsyms *)((char *)mod->init_layout.base +
						info->mod_kallsyms_init_off);
	mod->kallsyms->symtab = (Elf_Sym *)symsec->sh_addr;
	mod->kallsyms->num_symtab = symsec->sh_size / sizeof(struct Elf_Sym);
	mod->kallsyms->strtab = (char *)info->sechdrs[info->index.str].sh_addr;

	struct Elf_Sym *src = mod->kallsyms->symtab;
	auto *dst = (struct Elf_Sym *)((char *)mod->core_layout.base + info->symoffs);
	char *strtab = (char *)mod->core_layout.base + info->stroffs, *s = strtab;
	unsigned int ndst = 0;

	for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++) {
		bool keep = i == 0 || mod->klp ||
			    is_core_symbol(src + i, info->sechdrs, info->hdr->e_shnum,
					   info->index.pcpu);
		// The letter overwrites the ELF binding and type, so this must run after simplify_symbols,
		// which reads the binding to recognise weak symbols. It comes before the copy below so
		// that the kept entry carries the letter too.
		src[i].st_info = symbol_letter(&src[i], info);
		if (!keep)
			continue;
		const char *name = mod->kallsyms->strtab + src[i].st_name;
		size_t n = strlen(name);
		dst[ndst] = src[i];
		// Names are packed anew, so offsets change: after "" and "foo" the third name starts at 1
		// + 4 = 5.
		dst[ndst].st_name = s - strtab;
		memcpy(s, name, n + 1);
		s += n + 1;
		ndst++;
	}
	mod->core_kallsyms.symtab = dst;
	mod->core_kallsyms.strtab = strtab;
	mod->core_kallsyms.num_symtab = ndst;
}

/* ---- memory ---- */

int move_module(struct module *mod, struct load_info *info)
{
	void *ptr = module_alloc(mod->core_layout.size);
	if (!ptr)
		return -ENOMEM;
	// No-bits sections are not copied below, so this is what gives them their zeros. It also
	// clears the gaps left by alignment.
	memset(ptr, 0, mod->core_layout.size);
	// The base goes into the record while it is still in the file copy; the loop below moves the
	// record with the rest. Set in the old record after the loop, it would be missing from the new
	// one.
	mod->core_layout.base = ptr;

	if (mod->init_layout.size) {
		ptr = module_alloc(mod->init_layout.size);
		if (!ptr) {
			// The caller's error path frees only the file copy at this stage, so the core region
			// must be released here.
			module_memfree(mod->core_layout.base);
			return -ENOMEM;
		}
		memset(ptr, 0, mod->init_layout.size);
		mod->init_layout.base = ptr;
	} else {
		mod->init_layout.base = nullptr;
	}

	pr_debug("final section addresses:\n");
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		struct Elf_Shdr *s = &info->sechdrs[i];
		// The all-ones mark has the init bit set as well and would otherwise be taken for an init
		// offset.
		if (!(s->sh_flags & SHF_ALLOC) || s->sh_entsize == ~0UL)
			continue;
		void *dest = (s->sh_entsize & INIT_OFFSET_MASK)
				     ? (char *)mod->init_layout.base + (s->sh_entsize & ~INIT_OFFSET_MASK)
				     : (char *)mod->core_layout.base + s->sh_entsize;
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)s->sh_addr, s->sh_size);
		// From here on, symbol values, relocations and table lookups work with the section's final
		// place.
		s->sh_addr = (unsigned long)dest;
		pr_debug("\t0x%lx %s\n", (unsigned long)s->sh_addr, info->secstrings + s->sh_name);
	}
	return 0;
}

void free_module_memory(struct module *mod)
{
	if (mod->percpu)
		free_percpu(mod->percpu);
	mod->percpu = nullptr;
	module_memfree(mod->init_layout.base);
	// The record itself lies in the core region, so this comes last and mod is dangling
	// afterwards.
	module_memfree(mod->core_layout.base);
}

/* ---- registration ---- */

bool finished_loading(const char *name)
{
	// Takes the mutex itself, so a caller must wait on it with the mutex released. A name that is
	// gone counts as finished: the other load failed and the name is free again.
	mutex_lock(&module_mutex);
	struct module *mod = find_module_all(name, strlen(name), true);
	bool ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	return ret;
}

// Claims the name. A second load of the same name sleeps while the first is unformed or coming,
// then gets -EEXIST if that one went live, or takes the name if it failed. A module on its way out
// also gives -EEXIST.
int add_unformed_module(struct module *mod)
{
	mod->state = MODULE_STATE_UNFORMED;
again:
	mutex_lock(&module_mutex);
	struct module *old = find_module_all(mod->name, strlen(mod->name), true);
	if (old) {
		if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
			mutex_unlock(&module_mutex);
			int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
			if (err)
				return err;
			// The wait ended without the mutex held, so another load may have taken the name
			// since; the lookup has to be repeated.
			goto again;
		}
		mutex_unlock(&module_mutex);
		return -EEXIST;
	}
	mod_update_bounds(mod);
	list_add_rcu(&mod->list, &modules);
	mod_tree_insert(mod);
	mutex_unlock(&module_mutex);
	return 0;
}

void unlink_module(struct module *mod)
{
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	wake_up_all(&module_wq);
	// Readers such as print_modules walk the list with preemption disabled and no lock. Waiting
	// for them here lets the caller free the record afterwards.
	synchronize_sched();
	mutex_unlock(&module_mutex);
}

int percpu_modalloc(struct module *mod, struct load_info *info)
{
	const struct Elf_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
	unsigned long align = pcpusec->sh_addralign;

	// Covers a module without per-CPU data as well, because index 0 leads to the empty section.
	if (!pcpusec->sh_size)
		return 0;
	// The request is lowered and the load goes on: with 4096-byte pages, an alignment of 8192
	// becomes 4096.
	if (align > PAGE_SIZE) {
		pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
		align = PAGE_SIZE;
	}
	mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align);
	if (!mod->percpu) {
		pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name,
			(unsigned long)pcpusec->sh_size);
		return -ENOMEM;
	}
	mod->percpu_size = pcpusec->sh_size;
	return 0;
}

// Records where the module's tables are. It must follow move_module, so that the pointers lead to
// the final regions and not to the file copy, and precede the steps that use the tables, such as
// sorting the exception table and parsing parameters.
int find_module_sections(struct module *mod, struct load_info *info)
{
	mod->kp = (struct kernel_param *)section_objs(info, "__param", sizeof(*mod->kp), &mod->num_kp);
	mod->syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab",
								sizeof(*mod->syms), &mod->num_syms);
	mod->crcs = (const unsigned long *)section_addr(info, "__kcrctab");
	mod->gpl_syms = (const struct kernel_symbol *)section_objs(info, "__ksymtab_gpl",
								    sizeof(*mod->gpl_syms), &mod->num_gpl_syms);
	mod->gpl_crcs = (const unsigned long *)section_addr(info, "__kcrctab_gpl");
	mod->extable = (struct exception_table_entry *)section_objs(
		info, "__ex_table", sizeof(*mod->extable), &mod->num_exentries);
	info->debug = section_objs(info, "__verbose", sizeof(struct _ddebug), &info->num_debug);
	mod->tracepoints_ptrs = (void *const *)section_objs(info, "__tracepoints_ptrs",
							    sizeof(void *), &mod->num_tracepoints);
	mod->trace_events = (void **)section_objs(info, "_ftrace_events", sizeof(void *),
						  &mod->num_trace_events);
	mod->trace_enums = (void **)section_objs(info, "_ftrace_enum_map", sizeof(void *),
						 &mod->num_trace_enums);
	mod->trace_bprintk_fmt_start = (const char **)section_objs(
		info, "__trace_printk_fmt", sizeof(void *), &mod->num_trace_bprintk_fmt);
	mod->ftrace_callsites = (unsigned long *)section_objs(info, "__mcount_loc", sizeof(long),
							       &mod->num_ftrace_callsites);

	if (find_sec(info, "__obsparm"))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
	// Exports without checksums can't be checked against their users, so such a module needs the
	// same permission as one without version magic.
	if ((mod->num_syms && !mod->crcs) || (mod->num_gpl_syms && !mod->gpl_crcs))
		return try_to_force_load(mod, "no versions for exported symbols");
	return 0;
}

/* The standard attributes that keep a ".modinfo" value: version, srcversion. */
void setup_modinfo(struct module *mod, struct load_info *info)
{
	// The values are duplicated because the file copy they lie in is freed before the module
	// starts. If the copy fails the field stays null and the attribute's test reports it as
	// absent.
	const char *v = get_modinfo(info, "version");
	if (v)
		mod->version = kstrdup(v, GFP_KERNEL);
	v = get_modinfo(info, "srcversion");
	if (v)
		mod->srcversion = kstrdup(v, GFP_KERNEL);
}

void free_modinfo(struct module *mod)
{
	kfree(mod->version);
	mod->version = nullptr;
	kfree(mod->srcversion);
	mod->srcversion = nullptr;
}

/* ---- linking ---- */

int simplify_symbols(struct module *mod, const struct load_info *info)
{
	struct Elf_Shdr *symsec = &info->sechdrs[info->index.sym];
	auto *sym = (struct Elf_Sym *)symsec->sh_addr;
	unsigned int n = symsec->sh_size / sizeof(*sym);
	int ret = 0;

	// Turns each symbol's value into an address, which apply_relocations then uses. Entry 0 is the
	// null symbol. An unknown symbol doesn't end the loop, so one attempt logs all that are
	// missing, and the last error is returned.
	for (unsigned int i = 1; i < n; i++) {
		const char *name = info->strtab + sym[i].st_name;

		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_debug("Common symbol: %s\n", name);
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			pr_debug("Absolute symbol: 0x%08lx\n", (unsigned long)sym[i].st_value);
			break;
		// Left alone here: a live patch resolves these symbols itself when it applies its own
		// relocations.
		case SHN_LIVEPATCH:
			break;
		case SHN_UNDEF: {
			long err;
			const struct kernel_symbol *ksym = resolve_symbol_wait(mod, info, name, &err);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = ksym->value;
				break;
			}
			// A weak symbol may stay undefined; its value is left as the file has it.
			if (!ksym && ELF_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			ret = ksym ? err : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %li)\n", mod->name, name, (long)ret);
			break;
		}
		default: {
			unsigned long secbase;
			if (sym[i].st_shndx >= info->hdr->e_shnum)
				return -ENOEXEC;
			// The per-CPU section was not moved, so its symbols are based on the allocated per-CPU
			// area instead of the section's address.
			if (sym[i].st_shndx == info->index.pcpu)
				secbase = (unsigned long)mod->percpu;
			else
				secbase = info->sechdrs[sym[i].st_shndx].sh_addr;
			// In a relocatable object the value is an offset into the section: 0x40 in a section
			// at 0x5000 becomes 0x5040.
			sym[i].st_value += secbase;
			break;
		}
		}
	}
	return ret;
}

int apply_relocations(struct module *mod, const struct load_info *info)
{
	unsigned int shnum = info->hdr->e_shnum;

	for (unsigned int i = 1; i < shnum; i++) {
		unsigned int infosec = info->sechdrs[i].sh_info;
		// sh_info names the section to patch only in relocation sections. Elsewhere it can hold
		// anything, so a value out of range is skipped and not treated as an error.
		if (infosec >= shnum)
			continue;
		// Sections that were not loaded, such as debug information, need no relocation.
		if (!(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
			continue;
		if (info->sechdrs[i].sh_flags & SHF_RELA_LIVEPATCH)
			continue;
		int err = 0;
		if (info->sechdrs[i].sh_type == SHT_REL) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			err = -ENOEXEC;
		} else if (info->sechdrs[i].sh_type == SHT_RELA) {
			err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod);
		}
		if (err < 0)
			return err;
	}
	return 0;
}

int post_relocation(struct module *mod, const struct load_info *info)
{
	// The table is sorted by instruction address, which is final only after relocation.
	// trim_init_extable later relies on this order.
	sort_extable(mod->extable, mod->extable + mod->num_exentries);
	/* A no-bits template has no bytes in the copy; the new area is zero already. */
	if (mod->percpu && info->sechdrs[info->index.pcpu].sh_type != SHT_NOBITS) {
		unsigned int cpu;
		// Each possible CPU gets its copy of the initial values, not just those online now, as
		// others may come up later.
		for_each_possible_cpu(cpu)
			memcpy(per_cpu_ptr(mod->percpu, cpu),
			       (void *)info->sechdrs[info->index.pcpu].sh_addr,
			       info->sechdrs[info->index.pcpu].sh_size);
	}
	add_kallsyms(mod, info);
	return module_finalize(info->hdr, info->sechdrs, mod);
}

/* ---- formation and initialisation ---- */

int complete_formation(struct module *mod, struct load_info *info)
{
	// The export check and the move to COMING happen under one hold of the mutex, so two modules
	// that export the same name can't both pass.
	mutex_lock(&module_mutex);
	int err = verify_exported_symbols(mod);
	if (err < 0) {
		mutex_unlock(&module_mutex);
		return err;
	}
	module_bug_finalize(info->hdr, info->sechdrs, mod);
	// With false, data that is read-only after initialisation stays writable for the init
	// function; do_init_module calls again with true.
	module_enable_ro(mod, false);
	module_enable_nx(mod);
	mod->state = MODULE_STATE_COMING;
	mutex_unlock(&module_mutex);
	return 0;
}

int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
	auto *mod = static_cast<struct module *>(arg);

	if (!strcmp(param, "async_probe")) {
		// do_init_module reads this to decide whether to wait for asynchronous work.
		mod->async_probe_requested = true;
		return 0;
	}
	if (ddebug_dyndbg_module_param_cb(param, val, modname) != 0)
		pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	// An unknown parameter costs a warning, not the load.
	return 0;
}

// Carries the init region to its delayed release. It is separate from the module because the
// module's own pointer is cleared at once, and the module may be gone by the time the callback
// runs.
struct mod_initfree {
	struct callback_head rcu;
	void *module_init;
};

void do_free_init(struct callback_head *head)
{
	auto *initfree = container_of(head, struct mod_initfree, rcu);
	module_memfree(initfree->module_init);
	kfree(initfree);
}

/* Drops exception-table entries for the init region from both ends. */
void trim_init_extable(struct module *m)
{
	// The table is sorted and the init region is one contiguous block apart from the core region,
	// so its entries form a run at the start or at the end. Trimming both ends is enough.
	while (m->num_exentries && within_module_init(ex_to_insn(&m->extable[0]), m)) {
		m->extable++;
		m->num_exentries--;
	}
	while (m->num_exentries &&
	       within_module_init(ex_to_insn(&m->extable[m->num_exentries - 1]), m))
		m->num_exentries--;
}

int do_init_module(struct module *mod)
{
	int ret = 0;
	// Allocated before the init function runs: once that has succeeded, there is no way back from
	// a lack of memory.
	auto *freeinit = (struct mod_initfree *)kmalloc(sizeof(struct mod_initfree), GFP_KERNEL);

	if (!freeinit) {
		ret = -ENOMEM;
		goto fail;
	}
	freeinit->module_init = mod->init_layout.base;

	if (mod->init)
		ret = do_one_initcall(mod->init);
	if (ret < 0) {
		kfree(freeinit);
		goto fail;
	}
	// A positive result is reported but counts as success, and the function returns 0.
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
			"%s: loading module anyway...\n",
			__func__, mod->name, ret, __func__);
		dump_stack();
	}

	mod->state = MODULE_STATE_LIVE;
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);

	// Waits for asynchronous work the init function may have started, so that it is complete when
	// the system call returns. A module that asked for asynchronous probing gives this up.
	if (!mod->async_probe_requested)
		async_synchronize_full();

	mutex_lock(&module_mutex);
	module_put(mod);
	trim_init_extable(mod);
	// The release store makes the filled core table visible before the pointer to it. It must come
	// before the init region, which holds the old table, is given up.
	__atomic_store_n(&mod->kallsyms, &mod->core_kallsyms, __ATOMIC_RELEASE);
	module_enable_ro(mod, true);
	// Address lookups must stop finding the init region before its base and sizes are cleared
	// below.
	mod_tree_remove_init(mod);
	module_lift_protection(&mod->init_layout);
	mod->init_layout.base = nullptr;
	mod->init_layout.size = 0;
	mod->init_layout.ro_size = 0;
	mod->init_layout.ro_after_init_size = 0;
	mod->init_layout.text_size = 0;
	// Readers that run with preemption off may still be using the old symbol table in the init
	// region, so the memory is released only after a grace period.
	if (freeinit->module_init)
		call_rcu_sched(&freeinit->rcu, do_free_init);
	else
		kfree(freeinit);
	mutex_unlock(&module_mutex);
	wake_up_all(&module_wq);
	return 0;

// Tears the whole module down by itself. load_module returns this function's result directly and
// none of its own labels run, so nothing is released twice.
fail:
	mod->state = MODULE_STATE_GOING;
	synchronize_sched();
	module_put(mod);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
	free_module(mod);
	wake_up_all(&module_wq);
	return ret;
}

} // namespace

/*
 * A live patch applies its own relocations whenever an object it patches
 * arrives, long after the file is gone: it keeps the ELF header, the
 * section headers and names, with the symbol table pointing at the
 * permanent copy (which keeps every symbol of a patch module).
 */
int copy_module_elf(struct module *mod, const struct load_info *info)
{
	auto *k = static_cast<struct klp_modinfo *>(kzalloc(sizeof(struct klp_modinfo), GFP_KERNEL));
	if (!k)
		return -ENOMEM;
	k->hdr = *info->hdr;
	k->sechdrs = static_cast<Elf_Shdr *>(kmemdup(info->sechdrs, sizeof(Elf_Shdr) * info->hdr->e_shnum, GFP_KERNEL));
	k->secstrings = static_cast<char *>(
		kmemdup(info->secstrings, info->sechdrs[info->hdr->e_shstrndx].sh_size, GFP_KERNEL));
	if (!k->sechdrs || !k->secstrings) {
		// Either copy may be the one that failed; kfree accepts the null one.
		kfree(k->sechdrs);
		kfree(k->secstrings);
		kfree(k);
		return -ENOMEM;
	}
	k->symndx = info->index.sym;
	// The section header still names the table in the init region, which is soon gone. The core
	// copy has the same indexes because no symbol of a patch module was dropped, so the symbol
	// numbers in its relocations stay valid.
	k->sechdrs[k->symndx].sh_addr = (unsigned long)mod->core_kallsyms.symtab;
	mod->klp_info = k;
	return 0;
}

void free_module_elf(struct module *mod)
{
	struct klp_modinfo *k = mod->klp_info;
	// Null for an ordinary module, which makes the call harmless for it.
	if (!k)
		return;
	kfree(k->sechdrs);
	kfree(k->secstrings);
	kfree(k);
	mod->klp_info = nullptr;
}

namespace {

// Owns info->hdr: it is freed on each way out, either just before initialisation or at free_copy.
// Up to move_module the stages touch only that copy, so their failures have nothing else to undo.
int load_module(struct load_info *info, const char __user *uargs, int flags)
{
	struct module *mod;
	long err;
	char *after_dashes;

	err = elf_header_check(info);
	if (err)
		goto free_copy;
	err = rewrite_section_headers(info, flags);
	if (err)
		goto free_copy;
	mod = setup_load_info(info, flags);
	if (IS_ERR(mod)) {
		err = PTR_ERR(mod);
		goto free_copy;
	}
	if (!check_modstruct_version(info, mod)) {
		err = -ENOEXEC;
		goto free_copy;
	}
	if (blacklisted(mod->name)) {
		err = -EPERM;
		goto free_copy;
	}
	err = check_modinfo(mod, info, flags);
	if (err)
		goto free_copy;
	/* The record's regions are the loader's to fill in. */
	memset(&mod->core_layout, 0, sizeof(mod->core_layout));
	memset(&mod->init_layout, 0, sizeof(mod->init_layout));
	// The cleanup tests or frees these fields, so values from the file must not survive in them.
	// The taints set by check_modinfo are kept.
	mod->percpu = nullptr;
	mod->percpu_size = 0;
	mod->version = mod->srcversion = nullptr;
	mod->args = nullptr;
	mod->kp = nullptr;
	mod->num_kp = 0;
	mod->num_debug = 0;
	err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
	if (err)
		goto free_copy;
	err = layout_sections(mod, info);
	if (err)
		goto free_copy;
	err = layout_symtab(mod, info);
	if (err)
		goto free_copy;

	err = move_module(mod, info);
	if (err)
		goto free_copy;
	// Switches to the moved record. The one in the file copy is stale from here on, and writes to
	// it would be lost.
	mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;

	err = add_unformed_module(mod);
	if (err)
		goto free_module_mem;

	// A failure in this step or the next needs no label for the per-CPU area, since
	// free_module_memory releases it if it is there.
	err = percpu_modalloc(mod, info);
	if (err)
		goto unlink_mod;
	err = module_unload_init(mod);
	if (err)
		goto unlink_mod;
	mutex_init(&mod->param_lock);
	INIT_LIST_HEAD(&mod->bug_list);

	err = find_module_sections(mod, info);
	if (err)
		goto free_unload;
	setup_modinfo(mod, info);

	// The order is fixed: relocations need final symbol values, and post_relocation needs
	// relocated tables.
	err = simplify_symbols(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = apply_relocations(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = post_relocation(mod, info);
	if (err < 0)
		goto free_modinfo;
	ftrace_module_init(mod);

	mod->args = strndup_user(uargs, ~0UL >> 1);
	if (IS_ERR(mod->args)) {
		err = PTR_ERR(mod->args);
		// Keeps an error pointer out of the record; the jump also passes over the kfree of args.
		mod->args = nullptr;
		goto free_arch_cleanup;
	}

	if (info->num_debug) {
		auto *dbg = (struct _ddebug *)info->debug;
		/*
		 * The table goes with the module, removed by the module's name:
		 * one registered under another name would outlive the memory
		 * its descriptors are in.
		 */
		if (strcmp(dbg[0].modname, mod->name) ||
		    ddebug_add_module(dbg, info->num_debug, dbg[0].modname))
			pr_err("dynamic debug error adding module: %s\n", dbg[0].modname);
		else
			mod->num_debug = info->num_debug;
	}

	// On success the module's text and read-only data are protected, so failures after this point
	// go through bug_cleanup or a label above it, which lifts the protection first.
	err = complete_formation(mod, info);
	if (err)
		goto ddebug_cleanup;
	ftrace_module_enable(mod);
	err = klp_module_coming(mod);
	if (err)
		goto bug_cleanup;

	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod);

	// Runs before the init function, which therefore finds its parameters set. Whatever follows
	// "--" comes back as a string and is only reported.
	after_dashes = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767, mod,
				  unknown_module_param_cb);
	if (IS_ERR(after_dashes)) {
		err = PTR_ERR(after_dashes);
		goto coming_cleanup;
	} else if (after_dashes) {
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after_dashes);
	}

	err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
	if (err < 0)
		goto coming_cleanup;
	if (mod->klp) {
		err = copy_module_elf(mod, info);
		if (err < 0)
			goto sysfs_cleanup;
	}

	// What is still needed has been moved into the module's regions or duplicated, so the file's
	// memory need not be held while the init function runs.
	vfree(info->hdr);
	info->hdr = nullptr;
	trace_module_load(mod);
	return do_init_module(mod);

// The labels undo the stages in reverse order and fall through: a failing stage jumps to the one
// that undoes the stage before it.
sysfs_cleanup:
	mod_sysfs_teardown(mod);
coming_cleanup:
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	klp_module_going(mod);
bug_cleanup:
	mutex_lock(&module_mutex);
	module_bug_cleanup(mod);
	mutex_unlock(&module_mutex);
	module_disable_ro(mod);
	module_disable_nx(mod);
ddebug_cleanup:
	if (mod->num_debug)
		ddebug_remove_module(mod->name);
	synchronize_sched();
	kfree(mod->args);
	mod->args = nullptr;
free_arch_cleanup:
	ftrace_release_mod(mod);
	module_arch_cleanup(mod);
free_modinfo:
	free_modinfo(mod);
free_unload:
	module_unload_free(mod);
unlink_mod:
	// The entry leaves the list, and readers are waited for, before the memory it lies in is freed
	// below.
	unlink_module(mod);
free_module_mem:
	free_module_memory(mod);
free_copy:
	vfree(info->hdr);
	info->hdr = nullptr;
	return err;
}

bool may_load_modules()
{
	return capable(CAP_SYS_MODULE) && !modules_disabled;
}

int copy_module_from_user(const void __user *umod, unsigned long len, struct load_info *info)
{
	info->len = len;
	// Refuses a hopeless length before anything is allocated or the security hook is asked.
	if (info->len < sizeof(*info->hdr))
		return -ENOEXEC;
	int err = security_kernel_read_file(nullptr, READING_MODULE);
	if (err)
		return err;
	info->hdr = (struct Elf_Ehdr *)vmalloc(info->len);
	if (!info->hdr)
		return -ENOMEM;
	// A length of 150000 is copied as 65536, 65536 and 18928 bytes. A fault part-way frees the
	// buffer here, because load_module, which would otherwise free it, is not reached.
	for (unsigned long off = 0; off < len; off += COPY_CHUNK_SIZE) {
		unsigned long n = len - off < COPY_CHUNK_SIZE ? len - off : COPY_CHUNK_SIZE;
		if (copy_from_user((char *)info->hdr + off, (const char __user *)umod + off, n)) {
			vfree(info->hdr);
			info->hdr = nullptr;
			return -EFAULT;
		}
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE3(init_module, void __user *, umod, unsigned long, len, const char __user *, uargs)
{
	// Zeroed, so that every section index starts as 0, meaning absent.
	struct load_info info = {};

	if (!may_load_modules())
		return -EPERM;
	int err = copy_module_from_user(umod, len, &info);
	if (err)
		return err;
	return load_module(&info, uargs, 0);
}

SYSCALL_DEFINE3(finit_module, int, fd, const char __user *, uargs, int, flags)
{
	struct load_info info = {};
	void *hdr = nullptr;
	loff_t size;

	if (!may_load_modules())
		return -EPERM;
	// Unknown flag bits are refused, not ignored, so a caller learns that a request has no effect.
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
		return -EINVAL;
	int err = kernel_read_file_from_fd(fd, &hdr, &size, INT_MAX, READING_MODULE);
	if (err)
		return err;
	// The buffer from the file read passes to load_module, which frees it whether or not the load
	// succeeds.
	info.hdr = (struct Elf_Ehdr *)hdr;
	info.len = size;
	return load_module(&info, uargs, flags);
}
