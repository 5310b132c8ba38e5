/*
 * Randomisation of the bases of the direct map, the vmalloc area and the
 * virtual memory map inside the kernel half, and the trampoline's view of
 * low memory that goes with a moved direct map.
 */
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/bug.h>
#include <varno/prandom.h>
#include <asm/bootparam.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include "mm_internal.h"
#include "kaslr_internal.h"

#define TB_SHIFT 40
/* Room left in the direct map for memory added later. */
#define RANDOMIZE_MEMORY_PHYSICAL_PADDING 10

static constexpr unsigned long vaddr_start = __PAGE_OFFSET_BASE;
static constexpr unsigned long vaddr_end = 0xffffff0000000000UL;

extern "C" {
unsigned long vmalloc_base = VMALLOC_BASE_DEFAULT;
unsigned long vmemmap_base = VMEMMAP_BASE_DEFAULT;
unsigned long kaslr_get_random_long(const char *purpose);
}

/* In this order: each region starts after the previous one. */
struct kaslr_memory_region kaslr_regions[3] = {
	{ &page_offset_base, 64 },
	{ &vmalloc_base, VMALLOC_SIZE_TB },
	{ &vmemmap_base, 1 },
};

static unsigned long get_padding(const struct kaslr_memory_region *region)
{
	return region->size_tb << TB_SHIFT;
}

static bool kaslr_memory_enabled(void)
{
	return boot_params.hdr.loadflags & KASLR_FLAG;
}

/* The four Tausworthe words from one 64-bit seed; each must exceed its minimum. */
static void seed_rnd_state(struct rnd_state *state, u64 seed)
{
	u32 i = (u32)seed ^ (u32)(seed >> 32) ^ ((u32)seed << 10);
	state->s1 = i < 2 ? i + 2 : i;
	state->s2 = i < 8 ? i + 8 : i;
	state->s3 = i < 16 ? i + 16 : i;
	state->s4 = i < 128 ? i + 128 : i;
}

void kaslr_place_regions(u64 seed, unsigned long max_pfn_now)
{
	/* The direct map must come first: the trampoline relies on it. */
	BUG_ON(kaslr_regions[0].base != &page_offset_base);

	unsigned long memory_tb = DIV_ROUND_UP(max_pfn_now << PAGE_SHIFT, 1UL << TB_SHIFT) +
				  RANDOMIZE_MEMORY_PHYSICAL_PADDING;
	if (memory_tb < kaslr_regions[0].size_tb)
		kaslr_regions[0].size_tb = memory_tb;

	unsigned long remain_entropy = vaddr_end - vaddr_start;
	for (const auto &r : kaslr_regions)
		remain_entropy -= get_padding(&r);

	struct rnd_state rand_state;
	seed_rnd_state(&rand_state, seed);

	unsigned long vaddr = vaddr_start;
	for (size_t i = 0; i < ARRAY_SIZE(kaslr_regions); i++) {
		unsigned long entropy = remain_entropy / (ARRAY_SIZE(kaslr_regions) - i);
		unsigned long rand;
		prandom_bytes_state(&rand_state, &rand, sizeof(rand));
		entropy = (rand % (entropy + 1)) & PUD_MASK;
		/*
		 * The 1 GiB gap after each region is not taken from the
		 * entropy's share, so the last region could reach past the
		 * end: it moves no further than leaves room for it and its
		 * successors.
		 */
		unsigned long room = vaddr_end - vaddr;
		for (size_t j = i; j < ARRAY_SIZE(kaslr_regions); j++)
			room -= get_padding(&kaslr_regions[j]);
		entropy = min(entropy, room & PUD_MASK);
		vaddr += entropy;
		*kaslr_regions[i].base = vaddr;

		vaddr += get_padding(&kaslr_regions[i]);
		vaddr = ALIGN(vaddr + 1, PUD_SIZE);
		remain_entropy -= entropy;
	}
}

extern "C" void __init kernel_randomize_memory(void)
{
	/* The boot stage decides; without its flag the bases keep their defaults. */
	if (!kaslr_memory_enabled())
		return;
	kaslr_place_regions(kaslr_get_random_long("Memory"), max_pfn);
}

/*
 * The real-mode trampoline needs physical memory at virtual = physical.
 * Unrandomised, the direct map's own top-level entry gives that; moved, a
 * PUD page is rebuilt so that index i maps physical i GiB.
 */
extern "C" void __init init_trampoline(void)
{
	pgd_t *pgd = pgd_offset_k(page_offset_base);

	if (!kaslr_memory_enabled()) {
		trampoline_pgd_entry = *pgd;
		return;
	}

	pud_t *pud_page_tramp = (pud_t *)alloc_low_page();
	pud_t *pud_page = (pud_t *)pgd_page_vaddr(*pgd);
	for (unsigned long i = 0; i < PTRS_PER_PUD; i++) {
		unsigned long vaddr = page_offset_base + (i << PUD_SHIFT);
		pud_page_tramp[i] = pud_page[pud_index(vaddr)];
	}
	trampoline_pgd_entry = __pgd(_KERNPG_TABLE | __pa(pud_page_tramp));
}
