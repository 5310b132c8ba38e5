/*
 * Same-page merging, the control side: the /sys/kernel/mm/ksm files, the
 * madvise requests, registration of address spaces at madvise, fork and
 * exit, unmerging, and keeping merged pages out of memory going offline.
 */
#include <varno/bug.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/kthread.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mm_calls.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/page_ext.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/rmap.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/sysfs.h>
#include <varno/wait_bit.h>
#include "ksm_internal.h"

namespace {

struct task_struct *ksm_thread;

/* The merged page may still be mapped: then the node cannot go. */
int remove_stable_node(struct stable_node *node)
{
	struct page *page = ksm::get_ksm_page(node, true);
	if (!page)
		return 0; /* stale: removed already */
	int err = -EBUSY;
	if (!WARN_ON_ONCE(page_mapped(page))) {
		/* Still merged as far as its users know, but no node points at it any more. */
		set_page_stable_node(page, nullptr);
		ksm::remove_node_from_stable_tree(node);
		err = 0;
	}
	unlock_page(page);
	put_page(page);
	return err;
}

int remove_all_stable_nodes(void)
{
	int err = 0;
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		while (root_stable_tree[nid].rb_node) {
			struct stable_node *node = rb_entry(root_stable_tree[nid].rb_node, struct stable_node, node);
			if (remove_stable_node(node)) {
				err = -EBUSY;
				break; /* on to the next tree */
			}
		}
	}
	struct stable_node *node, *next;
	list_for_each_entry_safe(node, next, &migrate_nodes, list) {
		if (remove_stable_node(node))
			err = -EBUSY;
	}
	return err;
}

int unmerge_and_remove_all_rmap_items(void)
{
	int err = 0;

	spin_lock(&ksm_mmlist_lock);
	ksm_scan.mm_slot = list_entry(ksm_mm_head.mm_list.next, struct mm_slot, mm_list);
	spin_unlock(&ksm_mmlist_lock);

	for (struct mm_slot *slot = ksm_scan.mm_slot; slot != &ksm_mm_head; slot = ksm_scan.mm_slot) {
		struct mm_struct *mm = slot->mm;
		down_read(&mm->mmap_sem);
		for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
			if (ksm::test_exit(mm))
				break;
			if (!(vma->vm_flags & VM_MERGEABLE) || !vma->anon_vma)
				continue;
			err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
			if (err) {
				up_read(&mm->mmap_sem);
				/*
				 * The scan in progress goes on from the start of this
				 * space. Its candidates here and in the spaces after it
				 * are still in the unstable tree: a new scan would empty
				 * the tree while they still count as in it.
				 */
				SpinLock guard(ksm_mmlist_lock);
				ksm_scan.mm_slot = slot;
				ksm_scan.address = 0;
				ksm_scan.rmap_list = &slot->rmap_list;
				return err;
			}
		}
		ksm::remove_trailing_rmap_items(slot, &slot->rmap_list);
		up_read(&mm->mmap_sem);

		spin_lock(&ksm_mmlist_lock);
		ksm_scan.mm_slot = list_entry(slot->mm_list.next, struct mm_slot, mm_list);
		if (ksm::test_exit(mm)) {
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			spin_unlock(&ksm_mmlist_lock);
			ksm::free_mm_slot(slot);
			clear_bit(MMF_VM_MERGEABLE, &mm->flags);
			mmdrop(mm);
		} else {
			spin_unlock(&ksm_mmlist_lock);
		}
	}

	/* Every item is gone, so no node can still be in use: failures here are not expected. */
	remove_all_stable_nodes();
	ksm_scan.seqnr = 0;
	return 0;
}

/* Removes the nodes whose pages lie in [start_pfn, end_pfn). */
void ksm_check_stable_tree(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int nid = 0; nid < ksm_nr_node_ids; nid++) {
		struct rb_node *n = rb_first(root_stable_tree + nid);
		while (n) {
			struct stable_node *node = rb_entry(n, struct stable_node, node);
			if (node->kpfn >= start_pfn && node->kpfn < end_pfn) {
				/* The tree changed under the walk: start over. */
				ksm::remove_node_from_stable_tree(node);
				n = rb_first(root_stable_tree + nid);
			} else {
				n = rb_next(n);
			}
		}
	}
	struct stable_node *node, *next;
	list_for_each_entry_safe(node, next, &migrate_nodes, list) {
		if (node->kpfn >= start_pfn && node->kpfn < end_pfn)
			ksm::remove_node_from_stable_tree(node);
	}
}

struct notifier_block ksm_memory_nb = {
	.notifier_call = ksm::ksm_memory_callback,
	.next = nullptr,
	.priority = 100,
};

/* Unsigned decimal with an optional plus and newline; anything else or out of range is -22. */
int parse_uint(const char *buf, unsigned int *v) { return kstrtouint(buf, 10, v) ? -EINVAL : 0; }

ssize_t sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_sleep_millisecs);
}

ssize_t sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int msecs;
	if (parse_uint(buf, &msecs))
		return -EINVAL;
	ksm_thread_sleep_millisecs = msecs;
	return (ssize_t)count;
}

ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_thread_pages_to_scan);
}

ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned int n;
	if (parse_uint(buf, &n))
		return -EINVAL;
	ksm_thread_pages_to_scan = n;
	return (ssize_t)count;
}

ssize_t run_show(struct kobject *, struct kobj_attribute *, char *buf) { return sprintf(buf, "%lu\n", ksm_run); }

ssize_t run_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long flags;
	if (kstrtoul(buf, 10, &flags) || flags > KSM_RUN_UNMERGE)
		return -EINVAL;

	ssize_t ret = (ssize_t)count;
	mutex_lock(&ksm_thread_mutex);
	ksm::wait_while_offlining();
	if (ksm_run != flags) {
		ksm_run = flags;
		if (flags & KSM_RUN_UNMERGE) {
			/* Unmerging may need much memory: if it runs short, this task is the one to go. */
			bool was_origin = current->signal->oom_flag_origin;
			current->signal->oom_flag_origin = true;
			int err = unmerge_and_remove_all_rmap_items();
			current->signal->oom_flag_origin = was_origin;
			if (err) {
				ksm_run = KSM_RUN_STOP;
				ret = err;
			}
		}
	}
	mutex_unlock(&ksm_thread_mutex);

	if (flags & KSM_RUN_MERGE)
		wake_up_interruptible(&ksm_thread_wait);
	return ret;
}

ssize_t merge_across_nodes_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%u\n", ksm_merge_across_nodes);
}

ssize_t merge_across_nodes_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long knob;
	int err = kstrtoul(buf, 10, &knob);
	if (err)
		return err;
	if (knob > 1)
		return -EINVAL;

	mutex_lock(&ksm_thread_mutex);
	ksm::wait_while_offlining();
	if (ksm_merge_across_nodes != knob) {
		if (ksm_pages_shared || remove_all_stable_nodes()) {
			err = -EBUSY;
		} else if (root_stable_tree == one_stable_tree) {
			/* Split once; the per-node roots stay from then on, also when switching back. */
			auto *buf2 = (struct rb_root *)kcalloc((size_t)nr_node_ids * 2, sizeof(struct rb_root),
							       GFP_KERNEL);
			if (!buf2) {
				err = -ENOMEM;
			} else {
				root_stable_tree = buf2;
				root_unstable_tree = buf2 + nr_node_ids;
				root_unstable_tree[0] = one_unstable_tree[0];
			}
		}
		if (!err) {
			ksm_merge_across_nodes = (unsigned int)knob;
			ksm_nr_node_ids = knob ? 1 : nr_node_ids;
		}
	}
	mutex_unlock(&ksm_thread_mutex);
	return err ? err : (ssize_t)count;
}

ssize_t pages_shared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_shared);
}

ssize_t pages_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_sharing);
}

ssize_t pages_unshared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_pages_unshared);
}

ssize_t pages_volatile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	/* The counters are read without a lock: a moment's mix may come out negative. */
	long ksm_pages_volatile =
		(long)ksm_rmap_items - (long)ksm_pages_shared - (long)ksm_pages_sharing - (long)ksm_pages_unshared;
	if (ksm_pages_volatile < 0)
		ksm_pages_volatile = 0;
	return sprintf(buf, "%ld\n", ksm_pages_volatile);
}

ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lu\n", ksm_scan.seqnr);
}

struct kobj_attribute sleep_millisecs_attr = __ATTR(sleep_millisecs, 0644, sleep_millisecs_show, sleep_millisecs_store);
struct kobj_attribute pages_to_scan_attr = __ATTR(pages_to_scan, 0644, pages_to_scan_show, pages_to_scan_store);
struct kobj_attribute run_attr = __ATTR(run, 0644, run_show, run_store);
struct kobj_attribute pages_shared_attr = __ATTR(pages_shared, 0444, pages_shared_show, nullptr);
struct kobj_attribute pages_sharing_attr = __ATTR(pages_sharing, 0444, pages_sharing_show, nullptr);
struct kobj_attribute pages_unshared_attr = __ATTR(pages_unshared, 0444, pages_unshared_show, nullptr);
struct kobj_attribute pages_volatile_attr = __ATTR(pages_volatile, 0444, pages_volatile_show, nullptr);
struct kobj_attribute full_scans_attr = __ATTR(full_scans, 0444, full_scans_show, nullptr);
struct kobj_attribute merge_across_nodes_attr =
	__ATTR(merge_across_nodes, 0644, merge_across_nodes_show, merge_across_nodes_store);

struct attribute *ksm_attrs[] = {
	&sleep_millisecs_attr.attr, &pages_to_scan_attr.attr,  &run_attr.attr,
	&pages_shared_attr.attr,    &pages_sharing_attr.attr,  &pages_unshared_attr.attr,
	&pages_volatile_attr.attr,  &full_scans_attr.attr,     &merge_across_nodes_attr.attr,
	nullptr,
};

struct attribute_group ksm_attr_group = {
	.name = "ksm",
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = ksm_attrs,
	.bin_attrs = nullptr,
};

void destroy_caches(void)
{
	kmem_cache_destroy(mm_slot_cache);
	kmem_cache_destroy(stable_node_cache);
	kmem_cache_destroy(rmap_item_cache);
	mm_slot_cache = stable_node_cache = rmap_item_cache = nullptr;
}

int __init ksm_init(void)
{
	rmap_item_cache = kmem_cache_create("ksm_rmap_item", sizeof(struct rmap_item), 8, 0, nullptr);
	stable_node_cache = kmem_cache_create("ksm_stable_node", sizeof(struct stable_node), 8, 0, nullptr);
	mm_slot_cache = kmem_cache_create("ksm_mm_slot", sizeof(struct mm_slot), 8, 0, nullptr);
	if (!rmap_item_cache || !stable_node_cache || !mm_slot_cache) {
		destroy_caches();
		return -ENOMEM;
	}

	ksm_thread = kthread_run(ksm_scan_thread, nullptr, "ksmd");
	if (IS_ERR(ksm_thread)) {
		pr_err("ksm: creating kthread failed\n");
		int err = (int)PTR_ERR(ksm_thread);
		ksm_thread = nullptr;
		destroy_caches();
		return err;
	}

	int err = mm_kobj ? sysfs_create_group(mm_kobj, &ksm_attr_group) : -ENOENT;
	if (err) {
		pr_err("ksm: register sysfs failed\n");
		kthread_stop(ksm_thread);
		ksm_thread = nullptr;
		destroy_caches();
		return err;
	}

	register_memory_notifier(&ksm_memory_nb);
	return 0;
}
subsys_initcall(ksm_init);

} // namespace

namespace ksm {

int ksm_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	(void)self;
	auto *mn = (struct memory_notify *)arg;

	switch (action) {
	case MEM_GOING_OFFLINE:
		/* Keeps ksmd and the knobs out of the trees until the pages are gone or stay. */
		mutex_lock(&ksm_thread_mutex);
		ksm_run |= KSM_RUN_OFFLINE;
		mutex_unlock(&ksm_thread_mutex);
		break;
	case MEM_OFFLINE:
		/* The pages are isolated and freed: their nodes would point into memory no longer there. */
		ksm_check_stable_tree(mn->start_pfn, mn->start_pfn + mn->nr_pages);
		[[fallthrough]];
	case MEM_CANCEL_OFFLINE:
		mutex_lock(&ksm_thread_mutex);
		ksm_run &= ~KSM_RUN_OFFLINE;
		mutex_unlock(&ksm_thread_mutex);
		smp_mb();
		wake_up_bit(&ksm_run, KSM_RUN_OFFLINE_BIT);
		break;
	default:
		break;
	}
	return NOTIFIER_RESULT_OK;
}

void wait_while_offlining(void)
{
	while (ksm_run & KSM_RUN_OFFLINE) {
		mutex_unlock(&ksm_thread_mutex);
		wait_on_bit(&ksm_run, KSM_RUN_OFFLINE_BIT, TASK_UNINTERRUPTIBLE);
		mutex_lock(&ksm_thread_mutex);
	}
}

} // namespace ksm

extern "C" {

int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	int err = 0;
	for (unsigned long addr = start; addr < end && !err; addr += PAGE_SIZE) {
		if (ksm::test_exit(vma->vm_mm))
			break;
		if (signal_pending(current))
			err = -ERESTARTSYS;
		else
			err = ksm::break_ksm(vma, addr);
	}
	return err;
}

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags)
{
	struct mm_struct *mm = vma->vm_mm;
	int err;

	switch (advice) {
	case MADV_MERGEABLE:
		/* Shared, special or huge areas have no private anonymous pages to merge: left alone. */
		if (*vm_flags & (VM_MERGEABLE | VM_SHARED | VM_MAYSHARE | VM_PFNMAP | VM_IO | VM_DONTEXPAND |
				 VM_HUGETLB | VM_MIXEDMAP))
			return 0;
		if (!test_bit(MMF_VM_MERGEABLE, &mm->flags)) {
			err = __ksm_enter(mm);
			if (err)
				return err;
		}
		*vm_flags |= VM_MERGEABLE;
		break;
	case MADV_UNMERGEABLE:
		if (!(*vm_flags & VM_MERGEABLE))
			return 0;
		if (vma->anon_vma) {
			err = unmerge_ksm_pages(vma, start, end);
			if (err)
				return err;
		}
		*vm_flags &= ~VM_MERGEABLE;
		break;
	}
	return 0;
}

int __ksm_enter(struct mm_struct *mm)
{
	if (!mm_slot_cache)
		return -ENOMEM;
	auto *slot = (struct mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL);
	if (!slot)
		return -ENOMEM;

	bool needs_wakeup = list_empty(&ksm_mm_head.mm_list);
	spin_lock(&ksm_mmlist_lock);
	ksm::insert_mm_slot(mm, slot);
	/*
	 * Just behind the cursor, so that a space forked again and again is
	 * not scanned before the rest; while unmerging, at the very end, so
	 * that the unmerge pass reaches it too.
	 */
	if (ksm_run & KSM_RUN_UNMERGE)
		list_add_tail(&slot->mm_list, &ksm_mm_head.mm_list);
	else
		list_add_tail(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
	spin_unlock(&ksm_mmlist_lock);

	set_bit(MMF_VM_MERGEABLE, &mm->flags);
	mmgrab(mm);
	if (needs_wakeup)
		wake_up_interruptible(&ksm_thread_wait);
	return 0;
}

void __ksm_exit(struct mm_struct *mm)
{
	bool easy_to_free = false;

	spin_lock(&ksm_mmlist_lock);
	struct mm_slot *slot = ksm::get_mm_slot(mm);
	if (slot && ksm_scan.mm_slot != slot) {
		if (!slot->rmap_list) {
			hlist_del(&slot->link);
			list_del(&slot->mm_list);
			easy_to_free = true;
		} else {
			/* The scanner frees its items next, and the slot with them. */
			list_move(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
		}
	}
	spin_unlock(&ksm_mmlist_lock);

	if (easy_to_free) {
		ksm::free_mm_slot(slot);
		clear_bit(MMF_VM_MERGEABLE, &mm->flags);
		mmdrop(mm);
	} else if (slot) {
		/* Waits out a scanner or unmerge pass inside this space before its tables go. */
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
}

} // extern "C"
