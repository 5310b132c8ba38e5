/*
 * Espfix stacks. IRET to a 16-bit stack segment restores only the low 16
 * bits of the stack pointer; bits 16-31 stay what they were in the kernel.
 * The return path therefore moves the IRET frame to a tiny per-CPU stack
 * whose address it can give the user's own bits 16-31: the page holding
 * the stacks of 64 CPUs is mapped, read-only, at every address of the
 * espfix region that differs from a stack's only in those bits.
 *
 * Region layout: top-level slot 510; 4 upper-level entries (bits 30-31) share
 * one middle table, whose 512 entries (bits 21-29) share one page table,
 * whose every 16th entry (bits 16-20) maps the stack page.
 */
#include <varno/lockdep.h>
#include <varno/bug.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/topology.h>
#include <asm/cpufeature.h>
#include <asm/espfix.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>
#include <asm/kaiser.h>

DEFINE_PER_CPU_USER_MAPPED(unsigned long, espfix_stack);
DEFINE_PER_CPU_USER_MAPPED(unsigned long, espfix_waddr);

namespace {

constexpr unsigned long STACKS_PER_PAGE = PAGE_SIZE / ESPFIX_STACK_SIZE;
constexpr unsigned int MAX_CPUS = 512;
constexpr unsigned int NR_PAGES = MAX_CPUS / STACKS_PER_PAGE;
constexpr unsigned long PUD_CLONES = 1UL << (32 - PUD_SHIFT);
constexpr unsigned long PTE_STRIDE = 1UL << (16 - PAGE_SHIFT);
constexpr unsigned long PTE_CLONES = PTRS_PER_PTE / PTE_STRIDE;
/* Table entries of the region: present, accessed and dirty, read-only, no execution. */
constexpr unsigned long TABLE_PROT = (_KERNPG_TABLE & ~_PAGE_RW) | _PAGE_NX;

DEFINE_MUTEX(espfix_init_mutex);
void *espfix_pages[NR_PAGES];
pud_t *espfix_pud_page;
unsigned int slot_random, page_random;

unsigned long espfix_random(void)
{
	unsigned long v;

	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		for (int i = 0; i < 10; i++) {
			bool ok;
			asm volatile("rdrand %0" : "=r"(v), "=@ccc"(ok));
			if (ok)
				return v;
		}
	}
	return rdtsc() * 0xc345c6b72fd16123UL;
}

void *alloc_zeroed(int node)
{
	struct page *page = alloc_pages_node(node, GFP_KERNEL | __GFP_ZERO, 0);

	BUG_ON(!page);
	return page_address(page);
}

} // namespace

extern "C" unsigned long espfix_base_addr(unsigned int cpu)
{
	unsigned long page = (cpu / STACKS_PER_PAGE) ^ page_random;
	unsigned long slot = (cpu + slot_random) % STACKS_PER_PAGE;
	unsigned long addr = (page << PAGE_SHIFT) + slot * ESPFIX_STACK_SIZE;

	addr = (addr & 0xffffUL) | ((addr & ~0xffffUL) << 16);
	return ESPFIX_BASE_ADDR + addr;
}

extern "C" void __init init_espfix_bsp(void)
{
	espfix_pud_page = (pud_t *)alloc_zeroed(cpu_to_node(0));
	/* The region's entry is user-accessible at the top: the lower levels decide. */
	set_pgd(&init_level4_pgt[ESPFIX_PGD_ENTRY], __pgd(__pa(espfix_pud_page) | _PAGE_TABLE));
	/* The IRET through an espfix stack runs on the shadow tables: they get the region too. */
	if (kaiser_enabled)
		WRITE_ONCE(kaiser_shadow_pgd(&init_level4_pgt[ESPFIX_PGD_ENTRY])->pgd,
			   __pa(espfix_pud_page) | _KERNPG_TABLE);

	unsigned long r = espfix_random();
	slot_random = (unsigned int)(r % STACKS_PER_PAGE);
	page_random = (unsigned int)(r >> 6) & 0x7ff;

	init_espfix_ap(0);
}

/*
 * espfix_init_mutex held: builds the page-table path to the stack page of
 * addr (shared by STACKS_PER_PAGE processors) and returns the new page.
 */
static void *espfix_map_stack_page_locked(int cpu, unsigned long addr)
{
	int node = cpu_to_node(cpu);
	pud_t *pud_p = &espfix_pud_page[pud_index(addr)];
	pud_t pud = *pud_p;

	lockdep_assert_held(&espfix_init_mutex);
	if (!pud_present(pud)) {
		pmd_t *pmd_p = (pmd_t *)alloc_zeroed(node);
		pud = __pud(__pa(pmd_p) | (TABLE_PROT & __supported_pte_mask));
		for (unsigned long n = 0; n < PUD_CLONES; n++)
			set_pud(&pud_p[n], pud);
	}

	pmd_t *pmd_p = pmd_offset(&pud, addr);
	pmd_t pmd = *pmd_p;
	if (!pmd_present(pmd)) {
		pte_t *pte_p = (pte_t *)alloc_zeroed(node);
		pmd = __pmd(__pa(pte_p) | (TABLE_PROT & __supported_pte_mask));
		for (unsigned long n = 0; n < PTRS_PER_PMD; n++)
			set_pmd(&((pmd_t *)pud_page_vaddr(pud))[n], pmd);
	}

	pte_t *pte_p = (pte_t *)pmd_page_vaddr(pmd) + pte_index(addr);
	void *stack_page = alloc_zeroed(node);
	pte_t pte = __pte(__pa(stack_page) | ((__PAGE_KERNEL_RO | _PAGE_NX) & __supported_pte_mask));
	for (unsigned long n = 0; n < PTE_CLONES; n++)
		set_pte(&pte_p[n * PTE_STRIDE], pte);
	return stack_page;
}

extern "C" void init_espfix_ap(int cpu)
{
	if (per_cpu(espfix_stack, cpu))
		return;

	unsigned long addr = espfix_base_addr((unsigned int)cpu);
	unsigned int page = (unsigned int)cpu / STACKS_PER_PAGE;
	void *stack_page = READ_ONCE(espfix_pages[page]);

	if (!stack_page) {
		MutexGuard guard(espfix_init_mutex);
		stack_page = espfix_pages[page];
		if (!stack_page) {
			stack_page = espfix_map_stack_page_locked(cpu, addr);
			WRITE_ONCE(espfix_pages[page], stack_page);
		}
	}

	per_cpu(espfix_stack, cpu) = addr;
	per_cpu(espfix_waddr, cpu) = (unsigned long)stack_page + (addr & ~PAGE_MASK);
	/* Its writable alias is written on the shadow tables. */
	WARN_ON(kaiser_add_mapping((unsigned long)stack_page, PAGE_SIZE, KAISER_KERNEL_DATA));
}
