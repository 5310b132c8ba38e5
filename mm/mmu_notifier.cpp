/*
 * MMU notifiers. Readers (every notification) walk an address space's list
 * under the one SRCU domain below; the list changes under its spinlock with
 * RCU list operations. Registration holds every lock of the address space
 * (mm_take_all_locks), so a new notifier never sees the end of an
 * invalidation whose start it missed.
 */
#include <varno/mmu_notifier.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mman.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/srcu.h>

/* Every notifier reader of every address space. */
static struct srcu_struct srcu;
static bool srcu_ready;

/* Walks the notifiers of mm under the SRCU read lock, calling fn on each. */
template <typename Fn>
static void for_each_notifier(struct mm_struct *mm, Fn fn)
{
	const int id = srcu_read_lock(&srcu);
	struct mmu_notifier *mn;

	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		fn(mn);
	srcu_read_unlock(&srcu, id);
}

extern "C" void mmu_notifier_call_srcu(struct callback_head *rcu, void (*func)(struct callback_head *rcu))
{
	call_srcu(&srcu, rcu, func);
}
EXPORT_SYMBOL_GPL(mmu_notifier_call_srcu);

extern "C" void mmu_notifier_synchronize(void)
{
	/* Every callback queued with mmu_notifier_call_srcu has run. */
	srcu_barrier(&srcu);
}
EXPORT_SYMBOL_GPL(mmu_notifier_synchronize);

/*
 * At the exit of the address space, before its pages go: every notifier is
 * told and unlinked; a racing unregister only waits.
 */
extern "C" void __mmu_notifier_release(struct mm_struct *mm)
{
	const int id = srcu_read_lock(&srcu);
	struct mmu_notifier *mn;

	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist)
		if (mn->ops->release)
			mn->ops->release(mn, mm);

	spin_lock(&mm->mmu_notifier_mm->lock);
	while (!hlist_empty(&mm->mmu_notifier_mm->list)) {
		mn = hlist_entry(mm->mmu_notifier_mm->list.first, struct mmu_notifier, hlist);
		/* Left unhashed: unregister sees it gone and does not call release again. */
		hlist_del_init_rcu(&mn->hlist);
	}
	spin_unlock(&mm->mmu_notifier_mm->lock);
	srcu_read_unlock(&srcu, id);

	/* A release running in a concurrent unregister has returned before the pages are freed. */
	synchronize_srcu(&srcu);
}

extern "C" int __mmu_notifier_clear_flush_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;

	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->clear_flush_young)
			young |= mn->ops->clear_flush_young(mn, mm, start, end);
	});
	return young;
}

extern "C" int __mmu_notifier_clear_young(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	int young = 0;

	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->clear_young)
			young |= mn->ops->clear_young(mn, mm, start, end);
	});
	return young;
}

extern "C" int __mmu_notifier_test_young(struct mm_struct *mm, unsigned long address)
{
	int young = 0;
	const int id = srcu_read_lock(&srcu);
	struct mmu_notifier *mn;

	/* The first young answer is the answer: later notifiers are not asked. */
	hlist_for_each_entry_rcu(mn, &mm->mmu_notifier_mm->list, hlist) {
		if (mn->ops->test_young) {
			young = mn->ops->test_young(mn, mm, address);
			if (young)
				break;
		}
	}
	srcu_read_unlock(&srcu, id);
	return young;
}

extern "C" void __mmu_notifier_change_pte(struct mm_struct *mm, unsigned long address, pte_t pte)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->change_pte)
			mn->ops->change_pte(mn, mm, address, pte);
	});
}

extern "C" void __mmu_notifier_invalidate_page(struct mm_struct *mm, unsigned long address)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_page)
			mn->ops->invalidate_page(mn, mm, address);
	});
}

extern "C" void __mmu_notifier_invalidate_range_start(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_range_start)
			mn->ops->invalidate_range_start(mn, mm, start, end);
	});
}
EXPORT_SYMBOL_GPL(__mmu_notifier_invalidate_range_start);

extern "C" void __mmu_notifier_invalidate_range_end(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		/* The secondary TLB is flushed before the range is open again. */
		if (mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, mm, start, end);
		if (mn->ops->invalidate_range_end)
			mn->ops->invalidate_range_end(mn, mm, start, end);
	});
}
EXPORT_SYMBOL_GPL(__mmu_notifier_invalidate_range_end);

extern "C" void __mmu_notifier_invalidate_range(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	for_each_notifier(mm, [&](struct mmu_notifier *mn) {
		if (mn->ops->invalidate_range)
			mn->ops->invalidate_range(mn, mm, start, end);
	});
}
EXPORT_SYMBOL_GPL(__mmu_notifier_invalidate_range);

static int do_mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm, bool take_mmap_sem)
{
	BUG_ON(atomic_read(&mm->mm_users) <= 0);
	BUG_ON(!srcu_ready);

	auto *mmu_notifier_mm =
		static_cast<struct mmu_notifier_mm *>(kmalloc(sizeof(struct mmu_notifier_mm), GFP_KERNEL));
	if (unlikely(!mmu_notifier_mm))
		return -ENOMEM;

	if (take_mmap_sem)
		down_write(&mm->mmap_sem);
	const int ret = mm_take_all_locks(mm);
	if (unlikely(ret)) {
		if (take_mmap_sem)
			up_write(&mm->mmap_sem);
		kfree(mmu_notifier_mm);
		return ret;
	}

	if (!mm_has_notifiers(mm)) {
		INIT_HLIST_HEAD(&mmu_notifier_mm->list);
		spin_lock_init(&mmu_notifier_mm->lock);
		mm->mmu_notifier_mm = mmu_notifier_mm;
		mmu_notifier_mm = nullptr;
	}
	/* The registration keeps the structure (not the mappings) alive. */
	mmgrab(mm);

	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_add_head_rcu(&mn->hlist, &mm->mmu_notifier_mm->list);
	spin_unlock(&mm->mmu_notifier_mm->lock);

	mm_drop_all_locks(mm);
	if (take_mmap_sem)
		up_write(&mm->mmap_sem);
	kfree(mmu_notifier_mm);
	return 0;
}

extern "C" int mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, true);
}
EXPORT_SYMBOL_GPL(mmu_notifier_register);

extern "C" int __mmu_notifier_register(struct mmu_notifier *mn, struct mm_struct *mm)
{
	return do_mmu_notifier_register(mn, mm, false);
}
EXPORT_SYMBOL_GPL(__mmu_notifier_register);

/* From the final drop of the mm_struct: no notifier may still be listed. */
extern "C" void __mmu_notifier_mm_destroy(struct mm_struct *mm)
{
	BUG_ON(!hlist_empty(&mm->mmu_notifier_mm->list));
	kfree(mm->mmu_notifier_mm);
	mm->mmu_notifier_mm = reinterpret_cast<struct mmu_notifier_mm *>(LIST_POISON1);
}

/*
 * Calls release unless the exit path already unlinked the notifier, and
 * returns only when no hook of it runs anywhere.
 */
extern "C" void mmu_notifier_unregister(struct mmu_notifier *mn, struct mm_struct *mm)
{
	BUG_ON(atomic_read(&mm->mm_count) <= 0);

	if (!hlist_unhashed(&mn->hlist)) {
		const int id = srcu_read_lock(&srcu);
		if (mn->ops->release)
			mn->ops->release(mn, mm);
		srcu_read_unlock(&srcu, id);

		SpinLock guard(mm->mmu_notifier_mm->lock);
		hlist_del_init_rcu(&mn->hlist);
	}

	synchronize_srcu(&srcu);
	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL_GPL(mmu_notifier_unregister);

/* The caller frees mn only after mmu_notifier_call_srcu or mmu_notifier_synchronize. */
extern "C" void mmu_notifier_unregister_no_release(struct mmu_notifier *mn, struct mm_struct *mm)
{
	spin_lock(&mm->mmu_notifier_mm->lock);
	hlist_del_init_rcu(&mn->hlist);
	spin_unlock(&mm->mmu_notifier_mm->lock);

	BUG_ON(atomic_read(&mm->mm_count) <= 0);
	mmdrop(mm);
}
EXPORT_SYMBOL_GPL(mmu_notifier_unregister_no_release);

static int __init mmu_notifier_init(void)
{
	const int ret = init_srcu_struct(&srcu);
	srcu_ready = ret == 0;
	return ret;
}
subsys_initcall(mmu_notifier_init);
