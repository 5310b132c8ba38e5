/*
 * x86-64 services of the module loader: module memory, relocations with
 * addends, processor patching of module text, and the page protections of
 * the four parts of each module region.
 */
#include <varno/module.h>
#include <varno/moduleloader.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/alternative.h>
#include <asm/bootparam.h>
#include <asm/paravirt_types.h>
#include <asm/pgtable_64.h>
#include <asm/set_memory.h>

// Serves a module from allocation to release. module_alloc provides writable, executable memory in
// the module area, apply_relocate_add resolves addresses inside it, and module_finalize hands its
// patch tables to the patching code. The protection functions then work on page ranges cut from
// each layout's cumulative sizes, and they need the text writable while it is being patched. The
// random load offset is shared by all modules.
extern struct boot_params boot_params;

// Zero means not chosen yet, and stays the value when KASLR is off.
unsigned long module_load_offset;

namespace {

DEFINE_SPINLOCK(module_load_offset_lock);

// Picks the offset once, under the lock, so that concurrent first loads agree on it. The + 1 keeps
// the result from being zero, which would look unset: the range is 1 to 1024 pages, up to 4 MiB
// with 4 KiB pages.
unsigned long get_module_load_offset()
{
	if (boot_params.hdr.loadflags & KASLR_FLAG) {
		spin_lock(&module_load_offset_lock);
		if (module_load_offset == 0)
			module_load_offset = ((get_random_int() % 1024) + 1) * PAGE_SIZE;
		spin_unlock(&module_load_offset_lock);
	}
	return module_load_offset;
}

} // namespace

// Returns null when the size exceeds the module area or the allocation fails. The mapping starts
// out executable; module_enable_nx and module_enable_ro narrow it later.
void *module_alloc(unsigned long size)
{
	if (PAGE_ALIGN(size) > MODULES_LEN)
		return nullptr;
	return __vmalloc_node_range(size, PAGE_SIZE, MODULES_VADDR + get_module_load_offset(),
				    MODULES_END, GFP_KERNEL, PAGE_KERNEL_EXEC, 0, NUMA_NO_NODE,
				    __builtin_return_address(0));
}

void module_memfree(void *base)
{
	vfree(base);
}

int module_frob_arch_sections(struct Elf_Ehdr *hdr, struct Elf_Shdr *sechdrs, char *secstrings,
			      struct module *mod)
{
	return 0;
}

unsigned int arch_mod_section_prepend(struct module *mod, unsigned int section)
{
	return 0;
}

// Each entry stores symbol value plus addend at an offset in the section named by sh_info. Section
// addresses and symbol values must already be final. The first bad entry ends the run with
// -ENOEXEC, leaving earlier ones applied.
int apply_relocate_add(struct Elf_Shdr *sechdrs, const char *strtab, unsigned int symindex,
		       unsigned int relsec, struct module *me)
{
	auto *rel = (struct Elf_Rela *)sechdrs[relsec].sh_addr;
	unsigned long n = sechdrs[relsec].sh_size / sizeof(*rel);
	unsigned long target = sechdrs[sechdrs[relsec].sh_info].sh_addr;
	const auto *syms = (const struct Elf_Sym *)sechdrs[symindex].sh_addr;
	unsigned long nsyms = sechdrs[symindex].sh_size / sizeof(struct Elf_Sym);

	for (unsigned long i = 0; i < n; i++) {
		unsigned long type = ELF64_R_TYPE(rel[i].r_info);
		unsigned long symi = ELF64_R_SYM(rel[i].r_info);
		void *loc = (void *)(target + rel[i].r_offset);

		// R_X86_64_NONE also counts as 4 bytes wide, so even an entry that writes nothing must lie
		// in range.
		unsigned long width = type == R_X86_64_64 ? 8 : 4;
		unsigned long tsize = sechdrs[sechdrs[relsec].sh_info].sh_size;
		/* Compared without a sum: an offset near 2^64 must not wrap into range. */
		if (symi >= nsyms || rel[i].r_offset > tsize || width > tsize - rel[i].r_offset) {
			pr_err("module %s: relocation %lu out of range\n", me->name, i);
			return -ENOEXEC;
		}
		u64 val = syms[symi].st_value + rel[i].r_addend;

		switch (type) {
		case R_X86_64_NONE:
			break;
		case R_X86_64_64:
			// The field may be unaligned, so it is written with memcpy rather than through a typed
			// pointer.
			memcpy(loc, &val, 8);
			break;
		case R_X86_64_32: {
			u32 v = (u32)val;
			// The processor zero-extends this field, so the upper half must be zero:
			// 0xffffffffa0000000 overflows here but fits R_X86_64_32S.
			if ((u64)v != val)
				goto overflow;
			memcpy(loc, &v, 4);
			break;
		}
		case R_X86_64_32S: {
			s32 v = (s32)val;
			// Sign extension must give the value back: 0xffffffffa0000000 passes, while 0x80000000
			// would turn negative and is refused.
			if ((s64)v != (s64)val)
				goto overflow;
			memcpy(loc, &v, 4);
			break;
		}
		case R_X86_64_PC32: {
			// The distance is taken from the field itself: value 0xffffffffa0001000 at
			// 0xffffffffa0000100 stores 0xf00.
			u32 v = (u32)(val - (u64)loc);
			memcpy(loc, &v, 4);
			break;
		}
		default:
			pr_err("module: %s: Unknown rela relocation: %llu\n", me->name,
			       (unsigned long long)type);
			return -ENOEXEC;
		}
		// Skips the overflow report below, which only the gotos reach.
		continue;
overflow:
		pr_err("module: overflow in relocation type %d val %Lx\n", (int)type,
		       (unsigned long long)val);
		pr_err("module: `%s' likely not compiled with -mcmodel=kernel\n", me->name);
		return -ENOEXEC;
	}
	return 0;
}

int module_finalize(const struct Elf_Ehdr *hdr, const struct Elf_Shdr *sechdrs, struct module *me)
{
	const struct Elf_Shdr *text = nullptr, *alt = nullptr, *locks = nullptr, *para = nullptr;
	// Names are read from the file image through sh_offset, whereas the tables below are used at
	// their loaded sh_addr.
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	for (const struct Elf_Shdr *s = sechdrs; s < sechdrs + hdr->e_shnum; s++) {
		const char *name = secstrings + s->sh_name;
		/* A no-bits table lists nothing; unloaded, its address is past the file. */
		if (s->sh_type == SHT_NOBITS)
			continue;
		if (!strcmp(".text", name))
			text = s;
		if (!strcmp(".altinstructions", name))
			alt = s;
		if (!strcmp(".smp_locks", name))
			locks = s;
		if (!strcmp(".parainstructions", name))
			para = s;
	}
	if (alt) {
		auto *a = (struct alt_instr *)alt->sh_addr;
		apply_alternatives(a, (struct alt_instr *)((char *)a + alt->sh_size));
	}
	// The lock table is useless without the text range its entries point into, so both sections
	// must be present.
	if (locks && text) {
		void *lseg = (void *)locks->sh_addr, *tseg = (void *)text->sh_addr;
		alternatives_smp_module_add(me, me->name, lseg, (char *)lseg + locks->sh_size, tseg,
					    (char *)tseg + text->sh_size);
	}
	if (para) {
		auto *p = (struct paravirt_patch_site *)para->sh_addr;
		apply_paravirt(p, (struct paravirt_patch_site *)((char *)p + para->sh_size));
	}
	return 0;
}

// Undoes the registration module_finalize made under the same module pointer.
void module_arch_cleanup(struct module *mod)
{
	alternatives_smp_module_del(mod);
}

/* ---- page protections ---- */

namespace {

using set_fn = int (*)(unsigned long, int);

/* Applies fn to the pages [base + start, base + end) of a region. */
void frob(const struct module_layout *l, unsigned long start, unsigned long end, set_fn fn)
{
	// Protection works on whole pages, so an unaligned boundary would change part of the
	// neighbouring range as well.
	BUG_ON((unsigned long)l->base & (PAGE_SIZE - 1));
	BUG_ON(start & (PAGE_SIZE - 1));
	BUG_ON(end & (PAGE_SIZE - 1));
	// An empty part is skipped. Offsets 0x3000 to 0x5000 give two pages.
	if (end > start)
		fn((unsigned long)l->base + start, (end - start) >> PAGE_SHIFT);
}

// The layout's size fields are cumulative end offsets, so each of these four helpers starts where
// the previous part ends. With text_size 0x3000 and ro_size 0x5000, read-only data takes the two
// pages from 0x3000.
void frob_text(const struct module_layout *l, set_fn fn)
{
	frob(l, 0, l->text_size, fn);
}
void frob_rodata(const struct module_layout *l, set_fn fn)
{
	frob(l, l->text_size, l->ro_size, fn);
}
void frob_ro_after_init(const struct module_layout *l, set_fn fn)
{
	frob(l, l->ro_size, l->ro_after_init_size, fn);
}
void frob_writable_data(const struct module_layout *l, set_fn fn)
{
	frob(l, l->ro_after_init_size, l->size, fn);
}

} // namespace

// Pass after_init as false while init code may still write its ro_after_init data, and true once
// it has finished.
void module_enable_ro(const struct module *mod, bool after_init)
{
	frob_text(&mod->core_layout, set_memory_ro);
	frob_rodata(&mod->core_layout, set_memory_ro);
	if (mod->init_layout.base) {
		frob_text(&mod->init_layout, set_memory_ro);
		frob_rodata(&mod->init_layout, set_memory_ro);
	}
	if (after_init)
		frob_ro_after_init(&mod->core_layout, set_memory_ro);
}

// Takes no after_init argument: ro_after_init pages become writable whichever stage was reached.
void module_disable_ro(const struct module *mod)
{
	frob_text(&mod->core_layout, set_memory_rw);
	frob_rodata(&mod->core_layout, set_memory_rw);
	frob_ro_after_init(&mod->core_layout, set_memory_rw);
	if (mod->init_layout.base) {
		frob_text(&mod->init_layout, set_memory_rw);
		frob_rodata(&mod->init_layout, set_memory_rw);
	}
}

// Text is left out because it must stay executable.
void module_enable_nx(const struct module *mod)
{
	frob_rodata(&mod->core_layout, set_memory_nx);
	frob_ro_after_init(&mod->core_layout, set_memory_nx);
	frob_writable_data(&mod->core_layout, set_memory_nx);
	if (mod->init_layout.base) {
		frob_rodata(&mod->init_layout, set_memory_nx);
		frob_writable_data(&mod->init_layout, set_memory_nx);
	}
}

void module_disable_nx(const struct module *mod)
{
	frob_rodata(&mod->core_layout, set_memory_x);
	frob_ro_after_init(&mod->core_layout, set_memory_x);
	frob_writable_data(&mod->core_layout, set_memory_x);
	if (mod->init_layout.base) {
		frob_rodata(&mod->init_layout, set_memory_x);
		frob_writable_data(&mod->init_layout, set_memory_x);
	}
}

// Brings a region back to writable and executable, as module_alloc mapped it. Text never lost
// execution and writable data never lost writing, so each needs just one call.
void module_lift_protection(const struct module_layout *l)
{
	if (!l->base)
		return;
	frob_text(l, set_memory_rw);
	frob_rodata(l, set_memory_rw);
	frob_rodata(l, set_memory_x);
	frob_ro_after_init(l, set_memory_rw);
	frob_ro_after_init(l, set_memory_x);
	frob_writable_data(l, set_memory_x);
}

/* Applies fn to the text of every formed module, core and init. */
static void frob_all_modules_text(set_fn fn)
{
	struct module *mod;

	// Holding the mutex keeps the list from changing during the walk.
	MutexGuard guard(module_mutex);
	list_for_each_entry(mod, &modules, list) {
		// An unformed module's layout may not be filled in yet, so its sizes cannot be used.
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		frob_text(&mod->core_layout, fn);
		if (mod->init_layout.base)
			frob_text(&mod->init_layout, fn);
	}
}

// Opens module text for patching; set_all_modules_text_ro closes it again.
void set_all_modules_text_rw(void)
{
	frob_all_modules_text(set_memory_rw);
}

void set_all_modules_text_ro(void)
{
	frob_all_modules_text(set_memory_ro);
}
