/*
 * The memory balloon: pages given back to Xen (inflating) or asked of it
 * again (deflating) until the domain has the size the toolstack wants,
 * with an exponential back-off while Xen or the allocator cannot oblige.
 */
#include <varno/xen/balloon.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/page.h>
#include <varno/xen/xenbus.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/wait.h>
#include <varno/workqueue.h>
#include <asm/pgtable_types.h>

#undef pr_fmt
#define pr_fmt(fmt) "xen:balloon: " fmt

enum bp_state {
	BP_DONE,
	BP_WAIT,
	BP_EAGAIN,
	BP_ECANCELED,
};

constexpr unsigned int FRAME_LIST_SIZE = 4096 / sizeof(unsigned long);
/* High-memory-capable user pages that neither warn, retry nor use the reserves. */
constexpr gfp_t GFP_BALLOON = 0x24312c2;

extern "C" {
struct balloon_stats balloon_stats;
}
EXPORT_SYMBOL_GPL(balloon_stats);

static unsigned long frame_list[FRAME_LIST_SIZE];
static LIST_HEAD(ballooned_pages);
static DEFINE_MUTEX(balloon_mutex);
static DECLARE_WAIT_QUEUE_HEAD(balloon_wq);
static DECLARE_DELAYED_WORK(balloon_worker, balloon_process);

static void __balloon_append(struct page *page)
{
	list_add(&page->lru, &ballooned_pages);
	balloon_stats.balloon_low++;
	wake_up(&balloon_wq);
}

static void balloon_append(struct page *page)
{
	__balloon_append(page);
	adjust_managed_page_count(page, -1);
}

static struct page *balloon_retrieve(void)
{
	if (list_empty(&ballooned_pages))
		return nullptr;
	struct page *page = list_first_entry(&ballooned_pages, struct page, lru);
	list_del(&page->lru);
	balloon_stats.balloon_low--;
	adjust_managed_page_count(page, 1);
	return page;
}

static struct page *balloon_first_page(void)
{
	return list_empty(&ballooned_pages) ? nullptr
					    : list_first_entry(&ballooned_pages, struct page, lru);
}

static struct page *balloon_next_page(struct page *page)
{
	struct list_head *next = page->lru.next;
	return next == &ballooned_pages ? nullptr : list_entry(next, struct page, lru);
}

static enum bp_state update_schedule(enum bp_state state)
{
	if (state == BP_WAIT)
		return BP_WAIT;
	if (state == BP_ECANCELED)
		return BP_ECANCELED;
	if (state == BP_DONE) {
		balloon_stats.schedule_delay = 1;
		balloon_stats.retry_count = 1;
		return BP_DONE;
	}

	++balloon_stats.retry_count;
	if (balloon_stats.max_retry_count != 0 &&
	    balloon_stats.retry_count > balloon_stats.max_retry_count) {
		balloon_stats.schedule_delay = 1;
		balloon_stats.retry_count = 1;
		return BP_ECANCELED;
	}
	balloon_stats.schedule_delay <<= 1;
	if (balloon_stats.schedule_delay > balloon_stats.max_schedule_delay)
		balloon_stats.schedule_delay = balloon_stats.max_schedule_delay;
	return BP_EAGAIN;
}

static long current_credit(void)
{
	return (long)(balloon_stats.target_pages - balloon_stats.current_pages);
}

static long memory_reservation(int op, unsigned long nr_pages)
{
	struct xen_memory_reservation reservation = {
		.extent_start = frame_list, .nr_extents = nr_pages, .extent_order = 0,
		.address_bits = 0, .domid = DOMID_SELF,
	};
	return HYPERVISOR_memory_op((unsigned int)op, &reservation);
}

/* A kernel read-write entry for machine frame mfn, as the processor allows it. */
static u64 kernel_rw_pte(unsigned long mfn)
{
	return ((u64)mfn << PAGE_SHIFT) | (0x8000000000000163ULL & __supported_pte_mask);
}

static enum bp_state increase_reservation(unsigned long nr_pages)
{
	if (nr_pages > FRAME_LIST_SIZE)
		nr_pages = FRAME_LIST_SIZE;

	struct page *page = balloon_first_page();
	unsigned long i;
	for (i = 0; i < nr_pages; i++) {
		if (!page) {
			nr_pages = i;
			break;
		}
		frame_list[i] = page_to_pfn(page);
		page = balloon_next_page(page);
	}

	long rc = memory_reservation(XENMEM_populate_physmap, nr_pages);
	if (rc <= 0)
		return BP_EAGAIN;
	/* More than was asked would take pages the balloon does not hold. */
	if ((unsigned long)rc > nr_pages)
		rc = (long)nr_pages;

	for (i = 0; i < (unsigned long)rc; i++) {
		page = balloon_retrieve();
		BUG_ON(page == nullptr);
		if (!xen_feature(XENFEAT_auto_translated_physmap)) {
			/* Xen wrote the machine frame it populated into frame_list. */
			unsigned long pfn = page_to_pfn(page);
			set_phys_to_machine(pfn, frame_list[i]);
			long ret = HYPERVISOR_update_va_mapping((unsigned long)__va(pfn << PAGE_SHIFT),
							       kernel_rw_pte(frame_list[i]), 0);
			BUG_ON(ret);
		}
		page->flags &= ~(1UL << PG_reserved);
		init_page_count(page);
		__free_page(page);
	}

	balloon_stats.current_pages += (unsigned long)rc;
	return BP_DONE;
}

static enum bp_state decrease_reservation(unsigned long nr_pages, gfp_t gfp)
{
	enum bp_state state = BP_DONE;
	LIST_HEAD(pages);

	if (nr_pages > FRAME_LIST_SIZE)
		nr_pages = FRAME_LIST_SIZE;

	unsigned long i;
	for (i = 0; i < nr_pages; i++) {
		struct page *page = alloc_page(gfp);
		if (!page) {
			nr_pages = i;
			state = BP_EAGAIN;
			break;
		}
		memset(page_address(page), 0, 4096);
		list_add(&page->lru, &pages);
	}

	/* Most recently allocated first, as they sit on the local list. */
	i = 0;
	struct page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &pages, lru) {
		unsigned long pfn = page_to_pfn(page);
		frame_list[i++] = pfn_to_gfn(pfn);
		if (!xen_feature(XENFEAT_auto_translated_physmap)) {
			long ret = HYPERVISOR_update_va_mapping((unsigned long)__va(pfn << PAGE_SHIFT), 0, 0);
			BUG_ON(ret);
			__set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
		}
		list_del(&page->lru);
		balloon_append(page);
	}

	if (nr_pages) {
		long ret = memory_reservation(XENMEM_decrease_reservation, nr_pages);
		BUG_ON(ret != (long)nr_pages);
	}
	balloon_stats.current_pages -= nr_pages;
	return state;
}

extern "C" void balloon_process(struct work_struct *work)
{
	enum bp_state state = BP_DONE;
	long credit;

	do {
		mutex_lock(&balloon_mutex);
		credit = current_credit();
		if (credit > 0) {
			if (balloon_stats.balloon_low || balloon_stats.balloon_high)
				state = increase_reservation((unsigned long)credit);
			else
				/* FIXME: hot-plugging new memory when the balloon is empty comes with memory hot-add under Xen. */
				state = BP_ECANCELED;
		}
		if (credit < 0)
			state = decrease_reservation((unsigned long)-credit, GFP_BALLOON);
		state = update_schedule(state);
		mutex_unlock(&balloon_mutex);
	} while (credit && state == BP_DONE);

	if (state == BP_EAGAIN)
		schedule_delayed_work(&balloon_worker, balloon_stats.schedule_delay * HZ);
}

extern "C" void balloon_set_new_target(unsigned long target)
{
	balloon_stats.target_pages = target;
	schedule_delayed_work(&balloon_worker, 0);
}
EXPORT_SYMBOL_GPL(balloon_set_new_target);

extern "C" void free_xenballooned_pages(int nr_pages, struct page **pages)
{
	MutexGuard g(balloon_mutex);
	for (int i = 0; i < nr_pages; i++)
		if (pages[i])
			balloon_append(pages[i]);
	balloon_stats.target_unpopulated -= (unsigned long)nr_pages;
	if (current_credit())
		schedule_delayed_work(&balloon_worker, 0);
}
EXPORT_SYMBOL_GPL(free_xenballooned_pages);

extern "C" int alloc_xenballooned_pages(int nr_pages, struct page **pages)
{
	int pgno = 0;

	mutex_lock(&balloon_mutex);
	balloon_stats.target_unpopulated += (unsigned long)nr_pages;

	while (pgno < nr_pages) {
		struct page *page = balloon_retrieve();
		if (page) {
			pages[pgno++] = page;
			continue;
		}
		/* FIXME: hot-plugging unpopulated memory (hotplug_unpopulated) comes with memory hot-add. */
		if (decrease_reservation((unsigned long)(nr_pages - pgno), GFP_HIGHUSER) != BP_DONE) {
			mutex_unlock(&balloon_mutex);
			free_xenballooned_pages(pgno, pages);
			return -ENOMEM;
		}
	}
	mutex_unlock(&balloon_mutex);
	return 0;
}
EXPORT_SYMBOL_GPL(alloc_xenballooned_pages);

static void watch_target(struct xenbus_watch *, const char **, unsigned int)
{
	unsigned long long new_target;
	/* The toolstack gives KiB; a value that does not read as one number is ignored. */
	if (xenbus_scanf(XBT_NIL, "memory", "target", "%llu", &new_target) != 1)
		return;
	balloon_set_new_target((unsigned long)(new_target >> 2));
}

static struct xenbus_watch target_watch = {
	.list = LIST_HEAD_INIT(target_watch.list),
	.node = "memory/target",
	.callback = watch_target,
};

static int balloon_init_watcher(struct notifier_block *, unsigned long, void *)
{
	if (register_xenbus_watch(&target_watch))
		pr_err("Failed to set balloon watcher\n");
	return 0;
}

static struct notifier_block xenstore_notifier = {
	.notifier_call = balloon_init_watcher,
};

extern "C" int xen_balloon_init(void)
{
	if (!xen_domain())
		return -ENODEV;

	pr_info("Initialising balloon driver\n");
	/* FIXME: a PV guest counts its start-info pages less those released at boot. */
	balloon_stats.current_pages = totalram_pages;
	balloon_stats.target_pages = balloon_stats.current_pages;
	balloon_stats.balloon_low = 0;
	balloon_stats.balloon_high = 0;
	balloon_stats.total_pages = balloon_stats.current_pages;
	balloon_stats.schedule_delay = 1;
	balloon_stats.max_schedule_delay = 32;
	balloon_stats.retry_count = 1;
	balloon_stats.max_retry_count = 0;
	/* FIXME: the extra memory regions left unpopulated at boot join the balloon with the guest memory map. */

	/* FIXME: the "xen_memory" device and the hotplug_unpopulated sysctl are not built yet. */
	register_xenstore_notifier(&xenstore_notifier);
	return 0;
}

static int __init balloon_init(void)
{
	return xen_balloon_init();
}
subsys_initcall(balloon_init);
