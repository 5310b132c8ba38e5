/*
 * Set-up of the real-mode trampoline: low memory is reserved for it while
 * only the boot-time allocator exists, and the blob is copied there,
 * relocated and given the kernel's long-mode settings before any other
 * processor is started.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/memblock.h>
#include <varno/slab.h>
#include <varno/bug.h>
#include <asm/realmode.h>
#include <asm/msr.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/msr-index.h>

#define EFER_LMA_BIT   10

extern "C" {
struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;
void secondary_startup_64(void);
}

extern "C" void __init reserve_real_mode(void)
{
	size_t size = real_mode_size_needed();

	if (!size)
		return;
	WARN_ON(slab_is_available());

	phys_addr_t mem = memblock_find_in_range(0, 1 << 20, size, PAGE_SIZE);
	if (!mem) {
		pr_info("No sub-1M memory is available for the trampoline\n");
		return;
	}
	memblock_reserve(mem, size);
	real_mode_header = (struct real_mode_header *)__va(mem);
	pr_debug("Base memory trampoline at [%p] %llx size %zu\n", (void *)real_mode_header,
		 (unsigned long long)mem, size);
}

static void __init setup_real_mode(void)
{
	size_t size = ((size_t)(real_mode_blob_end - real_mode_blob) + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
	unsigned char *base = (unsigned char *)real_mode_header;
	u32 phys_base = (u32)__pa(base);

	memset(base, 0, size);
	memcpy(base, real_mode_blob, (size_t)(real_mode_blob_end - real_mode_blob));

	/* Segment fields take the copy's paragraph, linear fields its address. */
	const u32 *rel = (const u32 *)real_mode_relocs;
	u32 count = *rel++;
	while (count--) {
		u16 *seg = (u16 *)(base + *rel++);
		*seg = (u16)(phys_base >> 4);
	}
	count = *rel++;
	while (count--) {
		u32 *ptr = (u32 *)(base + *rel++);
		*ptr += phys_base;
	}

	struct trampoline_header *th =
		(struct trampoline_header *)__va((unsigned long)real_mode_header->trampoline_header);
	th->start = (u64)(unsigned long)secondary_startup_64;
	u64 efer;
	rdmsrl(MSR_EFER, efer);
	th->efer = efer & ~(1ULL << EFER_LMA_BIT);
	th->cr4 = (u32)mmu_cr4_features;
	trampoline_cr4_features = &th->cr4;

	u64 *pgd = (u64 *)__va((unsigned long)real_mode_header->trampoline_pgd);
	pgd[0] = pgd_val(trampoline_pgd_entry);
	pgd[511] = pgd_val(init_level4_pgt[511]);
}

/*
 * Only the code page may run, and nothing below the writable part may be
 * changed through the kernel's mapping of it.
 */
static void __init set_real_mode_permissions(void)
{
	unsigned char *base = (unsigned char *)real_mode_header;
	size_t size = ((size_t)(real_mode_blob_end - real_mode_blob) + PAGE_SIZE - 1) & ~(size_t)(PAGE_SIZE - 1);
	unsigned long ro_end = (unsigned long)__va((unsigned long)real_mode_header->ro_end);
	unsigned long text_start = (unsigned long)__va((unsigned long)real_mode_header->text_start);
	unsigned long ro_size = ((ro_end - (unsigned long)base) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
	unsigned long text_size = ((ro_end - text_start) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);

	set_memory_nx((unsigned long)base, (int)(size >> PAGE_SHIFT));
	set_memory_ro((unsigned long)base, (int)(ro_size >> PAGE_SHIFT));
	set_memory_x(text_start, (int)(text_size >> PAGE_SHIFT));
}

extern "C" int __init init_real_mode(void)
{
	if (!real_mode_header)
		panic("Real mode trampoline was not allocated");
	setup_real_mode();
	set_real_mode_permissions();
	return 0;
}
early_initcall(init_real_mode);
