/*
 * The x86-64 side of kexec: the identity-mapped page table and control
 * pages prepared while the system runs, the jump through the relocation
 * routine, the file loader's hooks and the purgatory's relocations, the
 * write protection of the crash reservation, and this architecture's
 * vmcoreinfo lines.
 */
#include <varno/kexec.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/desc.h>
#include <asm/init.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/segment.h>
#include <asm/set_memory.h>
#include <asm/io_apic.h>

#undef pr_fmt
// Defined after the headers so that the pr_err and pr_debug calls below put this prefix on their
// messages.
#define pr_fmt(fmt) "kexec: " fmt

/* The routine and its saved state share the second control page. */
#define KEXEC_CONTROL_CODE_MAX_SIZE 2048

/* Large identity entries: present, writable, accessed, dirty, large, global. */
#define KEXEC_LARGE_EXEC 0x1e3UL
/* Executable kernel page: present, writable, accessed, dirty, global. */
#define KEXEC_PAGE_EXEC  0x163UL
// Entry linking to a lower-level table: 0x63 sets present, writable, accessed and dirty, with
// neither the large-page bit nor the global one.
#define KEXEC_TABLE      0x63UL

extern "C" unsigned long phys_base;
extern const struct kexec_file_ops kexec_bzImage64_ops;

extern "C" {
// Probed in this order by arch_kexec_kernel_image_probe; the null entry ends the walk, so new
// loaders go before it.
const struct kexec_file_ops *kexec_file_loaders[] = {
	&kexec_bzImage64_ops,
	nullptr,
};
}

namespace {

// Runs from init_transition_pgtable's error path and again from machine_kexec_cleanup. Resetting
// each pointer keeps the second run from freeing a page twice; levels that were never allocated
// rely on free_page ignoring address 0.
void free_transition_pgtable(struct kimage *image)
{
	free_page((unsigned long)image->arch.pud);
	image->arch.pud = nullptr;
	free_page((unsigned long)image->arch.pmd);
	image->arch.pmd = nullptr;
	free_page((unsigned long)image->arch.pte);
	image->arch.pte = nullptr;
}

// Maps the kernel virtual address of relocate_kernel to the copy of the routine in the image's
// second control page. Code running at that address thus still has a mapping once this table is
// loaded. A level is allocated only where the walk finds none present, so tables already built by
// the identity mapping are reused.
int init_transition_pgtable(struct kimage *image, pgd_t *pgd)
{
	unsigned long vaddr = (unsigned long)relocate_kernel;
	// The same page machine_kexec copies the routine into; the two offsets must agree.
	unsigned long paddr = page_to_phys(image->control_code_page) + PAGE_SIZE;

	pgd += pgd_index(vaddr);
	if (!(pgd_val(*pgd) & _PAGE_PRESENT)) {
		pud_t *pud = (pud_t *)get_zeroed_page(GFP_KERNEL);
		if (!pud)
			goto err;
		// Recorded before the next allocation can fail, so that the error path finds and frees it.
		image->arch.pud = pud;
		*pgd = __pgd(__pa(pud) | KEXEC_TABLE);
	}
	{
		pud_t *pud = pud_offset(pgd, vaddr);
		if (!(pud_val(*pud) & _PAGE_PRESENT)) {
			pmd_t *pmd = (pmd_t *)get_zeroed_page(GFP_KERNEL);
			if (!pmd)
				goto err;
			image->arch.pmd = pmd;
			*pud = __pud(__pa(pmd) | KEXEC_TABLE);
		}
		pmd_t *pmd = pmd_offset(pud, vaddr);
		if (!(pmd_val(*pmd) & _PAGE_PRESENT)) {
			pte_t *pte = (pte_t *)get_zeroed_page(GFP_KERNEL);
			if (!pte)
				goto err;
			image->arch.pte = pte;
			*pmd = __pmd(__pa(pte) | KEXEC_TABLE);
		}
		// Written whether or not the table is new. The mask drops attribute bits this system does
		// not support, which would otherwise make the entry invalid or misread.
		pte_t *pte = pte_offset_kernel(pmd, vaddr);
		*pte = __pte(paddr | (KEXEC_PAGE_EXEC & __supported_pte_mask));
	}
	return 0;
err:
	free_transition_pgtable(image);
	return -ENOMEM;
}

// Callback for kernel_ident_mapping_init. The page is one of the image's own control pages, so
// nothing here frees it, and it is zeroed because leftover bytes could read as present entries.
void *alloc_pgt_page(void *data)
{
	struct kimage *image = (struct kimage *)data;
	struct page *page = kimage_alloc_control_pages(image, 0);
	if (!page)
		return nullptr;
	void *p = page_address(page);
	memset(p, 0, PAGE_SIZE);
	return p;
}

// Fills the top-level table at physical address start_pgtable: first the identity mapping of
// memory and segments, then the transition mapping of the routine. An error returns at once and
// leaves the partial tables to the image's cleanup.
int init_pgtable(struct kimage *image, unsigned long start_pgtable)
{
	struct x86_mapping_info info = {
		.alloc_pgt_page = alloc_pgt_page,
		.context = image,
		.pmd_flag = KEXEC_LARGE_EXEC,
		.offset = 0,
	};
	pgd_t *level4p = (pgd_t *)__va(start_pgtable);
	memset(level4p, 0, PAGE_SIZE);

	unsigned long mstart, mend;
	// The ranges come as page frame numbers, so they are shifted into bytes: frame 0x100 becomes
	// address 0x100000.
	for (int i = 0; pfn_mapped_range(i, &mstart, &mend); i++) {
		int result = kernel_ident_mapping_init(&info, level4p, mstart << PAGE_SHIFT, mend << PAGE_SHIFT);
		if (result)
			return result;
	}
	/* Segments may lie outside the direct map: map them too. */
	for (unsigned long i = 0; i < image->nr_segments; i++) {
		mstart = image->segment[i].mem;
		mend = mstart + image->segment[i].memsz;
		int result = kernel_ident_mapping_init(&info, level4p, mstart, mend);
		if (result)
			return result;
	}
	return init_transition_pgtable(image, level4p);
}

// Must run while the descriptor table is still loaded, because loading a non-null selector reads
// its descriptor from there.
inline void load_segments(void)
{
	asm volatile("movl %0, %%ds\n\t"
		     "movl %0, %%es\n\t"
		     "movl %0, %%ss\n\t"
		     "movl %0, %%fs\n\t"
		     "movl %0, %%gs\n\t"
		     :
		     : "r"((unsigned int)__KERNEL_DS)
		     : "memory");
}

void kexec_mark_range(unsigned long start, unsigned long end, bool protect)
{
	/* Skipped when empty or unset. */
	if (!end || start > end)
		return;
	struct page *page = pfn_to_page(start >> PAGE_SHIFT);
	// The end is the last byte, not one past it: 0x1000 to 0x2fff gives 2 - 1 + 1 = 2 pages.
	int nr_pages = (int)((end >> PAGE_SHIFT) - (start >> PAGE_SHIFT) + 1);
	if (protect)
		set_pages_ro(page, nr_pages);
	else
		set_pages_rw(page, nr_pages);
}

// Needs a loaded crash image, since the control pages' position is taken from kexec_crash_image.
void kexec_mark_crashkres(bool protect)
{
	kexec_mark_range(crashk_low_res.start, crashk_low_res.end, protect);

	/* Control page 1 stays writable: machine_kexec writes the routine there. */
	unsigned long control = page_to_phys(kexec_crash_image->control_code_page);
	// With the control pages at 0x30000000 this range ends at 0x30000fff, so the page holding the
	// top-level table is covered too.
	kexec_mark_range(crashk_res.start, control + PAGE_SIZE - 1, protect);
	control += KEXEC_CONTROL_PAGE_SIZE;
	kexec_mark_range(control + PAGE_SIZE, crashk_res.end, protect);
}

} // namespace

extern "C" {

int machine_kexec_prepare(struct kimage *image)
{
	// The first control page is the top-level page table; machine_kexec hands the same address to
	// the routine.
	unsigned long start_pgtable = page_to_phys(image->control_code_page);
	int result = init_pgtable(image, start_pgtable);
	if (result)
		return result;

	/* A file-loaded crash image: the purgatory copies the backup region. */
	if (image->type == KEXEC_TYPE_CRASH && image->file_mode) {
		// The final false means store, not fetch: the values go from image->arch into the
		// purgatory's variables, so the loader must have set them before this point.
		result = kexec_purgatory_get_set_symbol(image, "backup_dest", &image->arch.backup_load_addr,
							sizeof(image->arch.backup_load_addr), false);
		if (result)
			return result;
		result = kexec_purgatory_get_set_symbol(image, "backup_src", &image->arch.backup_src_start,
							sizeof(image->arch.backup_src_start), false);
		if (result)
			return result;
		result = kexec_purgatory_get_set_symbol(image, "backup_sz", &image->arch.backup_src_sz,
							sizeof(image->arch.backup_src_sz), false);
		if (result)
			return result;
	}
	return 0;
}

void machine_kexec_cleanup(struct kimage *image)
{
	free_transition_pgtable(image);
	/* The crash ELF headers were copied into the image; the buffer goes with it. */
	vfree(image->arch.elf_headers);
	image->arch.elf_headers = nullptr;
}

void machine_kexec(struct kimage *image)
{
	// The indexes are a contract with relocate_kernel: physical and virtual address of the
	// routine's copy, physical address of the page table, then the swap page.
	unsigned long page_list[4];

	local_irq_disable();
	/* No hardware breakpoint may fire in the routine or the new kernel. */
	asm volatile("mov %0, %%db7" : : "r"(0UL));
	// DB7 is cleared first, or a still enabled breakpoint would for a moment watch address 0.
	asm volatile("mov %0, %%db0" : : "r"(0UL));
	asm volatile("mov %0, %%db1" : : "r"(0UL));
	asm volatile("mov %0, %%db2" : : "r"(0UL));
	asm volatile("mov %0, %%db3" : : "r"(0UL));

	void *control_page = (char *)page_address(image->control_code_page) + PAGE_SIZE;
	// Copies a fixed 2048 bytes, whatever the routine's real length, so a longer routine would be
	// cut off. The rest of the page is left for its saved state.
	memcpy(control_page, (const void *)relocate_kernel, KEXEC_CONTROL_CODE_MAX_SIZE);

	page_list[0] = __pa(control_page);
	page_list[1] = (unsigned long)control_page;
	page_list[2] = page_to_phys(image->control_code_page);
	// Only a default image passes a swap page; a crash image passes 0.
	page_list[3] = image->type == KEXEC_TYPE_DEFAULT ? page_to_phys(image->swap_page) : 0;

	/*
	 * From here on no per-CPU data and no interrupt: the data segments
	 * get the kernel's selector (clearing the FS and GS bases), and the
	 * descriptor tables are emptied so a stray fault stops the machine.
	 */
	load_segments();
	// The segment registers keep working from their cached descriptors after this, but no selector
	// can be reloaded from an empty table.
	struct desc_ptr empty = { .size = 0, .address = PAGE_OFFSET };
	asm volatile("lgdt %0" : : "m"(empty));
	asm volatile("lidt %0" : : "m"(empty));

	// If the routine returns, its result replaces the entry point, so the next jump into this
	// image starts there.
	image->start = relocate_kernel(image->head, (unsigned long)page_list, image->start,
				       image->preserve_context);
}

// The first loader whose probe returns 0 wins and is kept in image->fops for the load, cleanup and
// signature hooks. When all refuse, the last probe's error is returned, and -ENOEXEC if none has a
// probe.
int arch_kexec_kernel_image_probe(struct kimage *image, void *buf, unsigned long buf_len)
{
	int ret = -ENOEXEC;
	for (int i = 0; kexec_file_loaders[i]; i++) {
		const struct kexec_file_ops *fops = kexec_file_loaders[i];
		if (!fops->probe)
			continue;
		ret = fops->probe((const char *)buf, buf_len);
		if (!ret) {
			image->fops = fops;
			return 0;
		}
	}
	return ret;
}

// Failure comes back as an ERR_PTR, not null. Headers from an earlier load are dropped first, so
// the loader starts with none.
void *arch_kexec_kernel_image_load(struct kimage *image)
{
	vfree(image->arch.elf_headers);
	image->arch.elf_headers = nullptr;

	if (!image->fops || !image->fops->load)
		return ERR_PTR(-ENOEXEC);
	return image->fops->load(image, (char *)image->kernel_buf, image->kernel_buf_len,
				 (char *)image->initrd_buf, image->initrd_buf_len, image->cmdline_buf,
				 image->cmdline_buf_len);
}

int arch_kimage_file_post_load_cleanup(struct kimage *image)
{
	if (!image->fops || !image->fops->cleanup)
		return 0;
	return image->fops->cleanup(image->image_loader_data);
}

// A loader without a verifier counts as a rejected signature, not as success.
int arch_kexec_kernel_verify_sig(struct kimage *image, void *kernel, unsigned long kernel_len)
{
	if (!image->fops || !image->fops->verify_sig) {
		pr_debug("kernel loader does not support signature verification.");
		return -EKEYREJECTED;
	}
	return image->fops->verify_sig((const char *)kernel, kernel_len);
}

// Patches the object in its buffer for the address it will later run at. By now sh_offset holds a
// memory address, while sh_addr holds the run-time address. Entries before a failing one stay
// patched, so an error leaves the object unusable.
int arch_kexec_apply_relocations_add(const Elf64_Ehdr *ehdr, Elf64_Shdr *sechdrs,
				     unsigned int relsec)
{
	Elf64_Shdr *rel_sh = &sechdrs[relsec];
	Elf64_Shdr *target_sh = &sechdrs[rel_sh->sh_info];
	Elf64_Shdr *sym_sh = &sechdrs[rel_sh->sh_link];

	const Elf64_Rela *rel = (const Elf64_Rela *)rel_sh->sh_offset;
	const Elf64_Sym *symtab = (const Elf64_Sym *)sym_sh->sh_offset;

	if (sym_sh->sh_link >= ehdr->e_shnum) {
		pr_err("Invalid string table section index %d\n", sym_sh->sh_link);
		return -ENOEXEC;
	}
	const Elf64_Shdr *strtab = &sechdrs[sym_sh->sh_link];
	/*
	 * A symbol table without contents: its offset was never turned into an
	 * address inside the object, and its size was never checked against it.
	 */
	if (sym_sh->sh_type == SHT_NOBITS) {
		pr_err("Symbol table section %u of relocation section %u has no contents\n", rel_sh->sh_link, relsec);
		return -ENOEXEC;
	}
	/* A section without contents (bss) has no place to patch. */
	if (target_sh->sh_type == SHT_NOBITS) {
		pr_err("Relocation section %u applies to section %u without contents\n", relsec, rel_sh->sh_info);
		return -ENOEXEC;
	}
	// Whole entries only: at 24 bytes each, a size of 100 gives 4.
	const unsigned long nr_syms = sym_sh->sh_size / sizeof(*symtab);

	pr_debug("Applying relocate section %u to %u\n", relsec, rel_sh->sh_info);

	for (unsigned long i = 0; i < rel_sh->sh_size / sizeof(*rel); i++) {
		void *location = (void *)(target_sh->sh_offset + rel[i].r_offset);
		// Where the patched bytes will be at run time, as opposed to location, where they are
		// written now. Only the PC-relative case needs it.
		unsigned long address = target_sh->sh_addr + rel[i].r_offset;
		unsigned int type = (unsigned int)ELF64_R_TYPE(rel[i].r_info);
		unsigned long sym_index = ELF64_R_SYM(rel[i].r_info);
		if (sym_index >= nr_syms) {
			pr_err("Invalid symbol index %lu in relocation section %u\n", sym_index, relsec);
			return -ENOEXEC;
		}
		const Elf64_Sym *sym = &symtab[sym_index];
		/* Unnamed symbols go by their section's name; either may be missing. */
		const char *name = nullptr;
		if (sym->st_name)
			name = kexec_purgatory_string(strtab, sym->st_name);
		else if (sym->st_shndx < ehdr->e_shnum && ehdr->e_shstrndx < ehdr->e_shnum)
			name = kexec_purgatory_string(&sechdrs[ehdr->e_shstrndx], sechdrs[sym->st_shndx].sh_name);
		if (!name)
			name = "";

		pr_debug("Symbol: %s info: %02x shndx: %02x value=%llx size: %llx\n", name, sym->st_info,
			 sym->st_shndx, (unsigned long long)sym->st_value, (unsigned long long)sym->st_size);

		if (sym->st_shndx == SHN_UNDEF) {
			pr_err("Undefined symbol: %s\n", name);
			return -ENOEXEC;
		}
		if (sym->st_shndx == SHN_COMMON) {
			pr_err("symbol '%s' in common section\n", name);
			return -ENOEXEC;
		}
		unsigned long sec_base;
		// Tested before the range check, because the reserved index SHN_ABS (0xfff1) would
		// normally fail it.
		if (sym->st_shndx == SHN_ABS) {
			sec_base = 0;
		} else if (sym->st_shndx >= ehdr->e_shnum) {
			pr_err("Invalid section %d for symbol %s\n", sym->st_shndx, name);
			return -ENOEXEC;
		} else {
			sec_base = sechdrs[sym->st_shndx].sh_addr;
		}
		// For example, symbol value 0x20 in a section at 0x101000 with addend -4 gives 0x10101c.
		unsigned long value = sym->st_value + sec_base + rel[i].r_addend;

		/* The patched bytes must lie inside the target section. */
		unsigned long width = type == R_X86_64_64 ? 8 : 4;
		// Subtracting only after the offset is known to be within the size avoids wraparound. In a
		// section of 0x10 bytes a 4-byte patch fits at 0xc, but at 0xe only 2 bytes remain and it
		// is refused.
		if (type != R_X86_64_NONE &&
		    (rel[i].r_offset > target_sh->sh_size || width > target_sh->sh_size - rel[i].r_offset)) {
			pr_err("Invalid relocation offset 0x%lx in section %u\n", (unsigned long)rel[i].r_offset,
			       rel_sh->sh_info);
			return -ENOEXEC;
		}

		switch (type) {
		case R_X86_64_NONE:
			break;
		case R_X86_64_64:
			// Copied bytewise, as the offset need not be aligned.
			memcpy(location, &value, 8);
			break;
		case R_X86_64_32: { /* zero-extended */
			// 0x100000000 truncates to 0, differs from the full value and is refused.
			u32 v = (u32)value;
			if (value != v)
				goto overflow;
			memcpy(location, &v, 4);
			break;
		}
		case R_X86_64_32S: { /* sign-extended */
			// 0xffffffff80000000 survives the round trip; 0x80000000 turns negative when widened
			// again and is refused.
			s32 v = (s32)value;
			if ((long)value != v)
				goto overflow;
			memcpy(location, &v, 4);
			break;
		}
		case R_X86_64_PC32: {
			// Distance modulo 2^32: target 0x100000 from place 0x100010 stores 0xfffffff0, which
			// is -16.
			u32 v = (u32)(value - address);
			memcpy(location, &v, 4);
			break;
		}
		default:
			pr_err("Unknown rela relocation: %llu\n", (unsigned long long)type);
			return -ENOEXEC;
		}
		// Steps over the overflow label, which is reached only by goto.
		continue;
overflow:
		pr_err("Overflow in relocation type %d value 0x%lx\n", (int)type, value);
		return -ENOEXEC;
	}
	return 0;
}

void arch_kexec_protect_crashkres(void)
{
	kexec_mark_crashkres(true);
}

void arch_kexec_unprotect_crashkres(void)
{
	kexec_mark_crashkres(false);
}

// The SYMBOL lines give addresses of variables, while the PAGE_OFFSET, VMALLOC_START and
// VMEMMAP_START lines give the values held at the time of the call, so those bases must be final
// by then.
void arch_crash_save_vmcoreinfo(void)
{
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "phys_base", (unsigned long)&phys_base);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "init_level4_pgt", (unsigned long)init_level4_pgt);
	vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", "node_data", (unsigned long)node_data);
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", "node_data", (unsigned long)MAX_NUMNODES);
	vmcoreinfo_append_str("KERNELOFFSET=%lx\n", 0UL);
	vmcoreinfo_append_str("PAGE_OFFSET=%lx\n", page_offset_base);
	vmcoreinfo_append_str("VMALLOC_START=%lx\n", vmalloc_base);
	vmcoreinfo_append_str("VMEMMAP_START=%lx\n", vmemmap_base);
}

} // extern "C"
