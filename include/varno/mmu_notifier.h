/*
 * MMU notifiers: a component that mirrors a process's page tables in another
 * translation unit (an IOMMU context, a device's page tables) registers one
 * on the address space and is told about every invalidation, protection
 * change, ageing test and the final teardown.
 *
 * The hooks run under one system-wide sleepable RCU domain, so they may
 * sleep, and unregistration waits for the hooks in progress. An address
 * space that never had a notifier costs its callers one pointer test.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mm_space.h>

struct mmu_notifier;
struct mmu_notifier_ops;

/* One per address space that ever had a notifier (mm_struct::mmu_notifier_mm). */
struct mmu_notifier_mm {
	struct hlist_head list; /* read under the notifier SRCU, changed under lock */
	spinlock_t lock;
};

struct mmu_notifier_ops {
	/* The address space goes away (or the notifier is unregistered): drop every translation. */
	void (*release)(struct mmu_notifier *mn, struct mm_struct *mm);
	/* Clear and flush the accessed state of [start, end); non-zero if any was young. */
	int (*clear_flush_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
	/* The same without the flush. */
	int (*clear_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start, unsigned long end);
	/* Non-zero if the page at address is young in the secondary translation. */
	int (*test_young)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	/* A primary entry now maps another page (same-page merging, copy-on-write). */
	void (*change_pte)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address, pte_t pte);
	/* One page was unmapped or write-protected. */
	void (*invalidate_page)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long address);
	/* [start, end) is about to change: create no translation there until the matching end. */
	void (*invalidate_range_start)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				       unsigned long end);
	void (*invalidate_range_end)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				     unsigned long end);
	/* [start, end) changed and the CPU TLB is flushed: flush the secondary one now. */
	void (*invalidate_range)(struct mmu_notifier *mn, struct mm_struct *mm, unsigned long start,
				 unsigned long end);
};

struct mmu_notifier {
	struct hlist_node hlist; /* unhashed while not registered */
	const struct mmu_notifier_ops *ops;
};

#ifdef __cplusplus
extern "C" {
#endif
int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_unregister_no_release(struct mmu_notifier *mn, struct mm_struct *mm);
void mmu_notifier_call_srcu(struct callback_head *rcu, void (*func)(struct callback_head *rcu));
void mmu_notifier_synchronize(void);

void __mmu_notifier_mm_destroy(struct mm_struct *mm);
void __mmu_notifier_release(struct mm_struct *mm);
int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end);
int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte);
void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address);
void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end);
void __mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start, unsigned long end);
#ifdef __cplusplus
}
#endif

static inline int mm_has_notifiers(struct mm_struct *mm)
{
	return unlikely(mm->mmu_notifier_mm != nullptr);
}

static inline void mmu_notifier_release(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_release(mm);
}

static inline int mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		return __mmu_notifier_clear_flush_young(mm, start, end);
	return 0;
}

static inline int mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		return __mmu_notifier_clear_young(mm, start, end);
	return 0;
}

static inline int mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	if (mm_has_notifiers(mm))
		return __mmu_notifier_test_young(mm, address);
	return 0;
}

static inline void mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_change_pte(mm, address, pte);
}

static inline void mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_page(mm, address);
}

static inline void mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start,
						       unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_start(mm, start, end);
}

static inline void mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range_end(mm, start, end);
}

static inline void mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_invalidate_range(mm, start, end);
}

static inline void mmu_notifier_mm_init(struct mm_struct *mm)
{
	mm->mmu_notifier_mm = nullptr;
}

static inline void mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	if (mm_has_notifiers(mm))
		__mmu_notifier_mm_destroy(mm);
}
