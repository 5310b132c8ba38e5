/*
 * Teardown batching. Pages and page tables removed from an address space
 * are held in the gather until the TLB range that covered them has been
 * flushed on every CPU of the space; only then are they freed.
 */
#include <varno/kernel.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mm_space.h>
#include <varno/mmu_notifier.h>
#include <varno/personality.h>
#include <varno/sched.h>
#include <varno/swap.h>
#include <varno/thread_info.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include "memory_tables_internal.h"

static_assert(MAX_GATHER_BATCH == 510, "an extra batch is one page");
static_assert(MAX_GATHER_BATCH_COUNT == 19, "a flush is forced after 8 + 19 x 510 pages");

/* The highest user address the task can have mapped: nothing to flush above it. */
static unsigned long gather_user_limit(void)
{
	if (test_thread_flag(TIF_ADDR32))
		return (current->personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
	return 0x7ffffffff000UL;
}

static void __tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = tlb->end = ~0UL;
	} else {
		tlb->start = gather_user_limit();
		tlb->end = 0;
	}
}

extern "C" void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
			       unsigned long end)
{
	tlb->mm = mm;
	/* Start 0 and end all ones: the whole address space goes. */
	tlb->fullmm = !(start | (end + 1));
	tlb->need_flush_all = 0;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = ARRAY_SIZE(tlb->__pages);
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->addr = 0;
	tlb->page_size = 0;
	__tlb_reset_range(tlb);
}

extern "C" void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	if (!tlb->end)
		return;
	if (tlb->fullmm || tlb->need_flush_all)
		flush_tlb_mm_range(tlb->mm, 0UL, TLB_FLUSH_ALL, 0UL);
	else
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, 0UL);
	/* Secondary translations drop the range only after the CPUs' TLBs did. */
	mmu_notifier_invalidate_range(tlb->mm, tlb->start, tlb->end);
	__tlb_reset_range(tlb);
}

extern "C" void tlb_flush_mmu_free(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		free_pages_and_swap_cache(mmu_gather_pages(tlb, batch), (int)batch->nr);
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
}

extern "C" void tlb_flush_mmu(struct mmu_gather *tlb)
{
	tlb_flush_mmu_tlbonly(tlb);
	tlb_flush_mmu_free(tlb);
}

extern "C" void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	tlb_flush_mmu(tlb);
	struct mmu_gather_batch *next;
	for (struct mmu_gather_batch *batch = tlb->local.next; batch; batch = next) {
		next = batch->next;
		free_pages((unsigned long)batch, 0);
	}
	tlb->local.next = nullptr;
}

/* Moves to the next batch, allocating one without sleeping; false when none can be had. */
static bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;

	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
		return false;
	batch = (struct mmu_gather_batch *)__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = nullptr;
	batch->nr = 0;
	batch->max = MAX_GATHER_BATCH;
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

extern "C" bool __tlb_remove_page_size(struct mmu_gather *tlb, struct page *page, int page_size)
{
	if (!tlb->page_size)
		tlb->page_size = page_size;
	else if (page_size != tlb->page_size)
		return true;

	struct mmu_gather_batch *batch = tlb->active;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return true;
		batch = tlb->active;
	}
	mmu_gather_pages(tlb, batch)[batch->nr++] = page;
	return false;
}
