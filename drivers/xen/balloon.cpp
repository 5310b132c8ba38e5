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
#include <varno/ioport.h>
#include <varno/memory.h>
#include <varno/page_ext.h>
#include <varno/memory_hotplug.h>
#include <varno/mmzone.h>
#include <varno/nodemask.h>
#include <varno/notifier.h>
#include <varno/slab.h>
#include <varno/sysctl.h>
#include <asm/numa.h>
#include <asm/pgtable_types.h>
#include <asm/setup.h>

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
/* Whether borrowing pages may hot-plug memory instead of shrinking the domain. */
int xen_hotplug_unpopulated;
}
EXPORT_SYMBOL_GPL(balloon_stats);

static int zero;
static int one = 1;

static struct ctl_table balloon_table[] = {
	{ .procname = "hotplug_unpopulated", .data = &xen_hotplug_unpopulated, .maxlen = sizeof(int),
	  .mode = 0644, .child = nullptr, .proc_handler = proc_dointvec_minmax, .poll = nullptr,
	  .extra1 = &zero, .extra2 = &one },
	{},
};

static struct ctl_table balloon_root[] = {
	{ .procname = "balloon", .data = nullptr, .maxlen = 0, .mode = 0555, .child = balloon_table,
	  .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{},
};

static struct ctl_table xen_root[] = {
	{ .procname = "xen", .data = nullptr, .maxlen = 0, .mode = 0555, .child = balloon_root,
	  .proc_handler = nullptr, .poll = nullptr, .extra1 = nullptr, .extra2 = nullptr },
	{},
};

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

/* Pages of a memory section, the unit memory is hot-plugged in (128 MiB). */
constexpr unsigned long PAGES_PER_SECTION_XEN = 1UL << (27 - PAGE_SHIFT);
/* Frames beyond this are not addressable memory. */
constexpr unsigned long MAX_ADDRESSABLE_PFN = 1UL << 34;

/*
 * The balloon is empty but the domain may grow: add a memory section whose
 * pages arrive ballooned, through xen_online_page, as it comes online.
 */
static enum bp_state reserve_additional_memory(void)
{
	long credit = (long)(balloon_stats.target_pages + balloon_stats.target_unpopulated) -
		      (long)balloon_stats.total_pages;
	if (credit <= 0)
		return BP_WAIT;
	const unsigned long nr = ((unsigned long)credit + PAGES_PER_SECTION_XEN - 1) & ~(PAGES_PER_SECTION_XEN - 1);

	auto *resource = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	if (!resource)
		return BP_ECANCELED;
	resource->name = "System RAM";
	resource->flags = IORES_F_SYSRAM | IORES_F_BUSY | IORESOURCE_MEM;
	if (allocate_resource(&iomem_resource, resource, nr * PAGE_SIZE, 0, (resource_size_t)-1,
			      PAGES_PER_SECTION_XEN * PAGE_SIZE, nullptr, nullptr) < 0) {
		pr_err("Cannot allocate new System RAM resource\n");
		kfree(resource);
		return BP_ECANCELED;
	}

	const unsigned long pfn = PFN_DOWN(resource->start);
	if (pfn > MAX_ADDRESSABLE_PFN) {
		pr_err("New System RAM resource outside addressable RAM (%lu > %lu)\n", pfn, MAX_ADDRESSABLE_PFN);
		goto err;
	}

	/* The new frames have no memory behind them until they are populated. */
	if (!xen_feature(XENFEAT_auto_translated_physmap)) {
		for (unsigned long i = 0; i < nr; i++) {
			if (!set_phys_to_machine(pfn + i, INVALID_P2M_ENTRY)) {
				pr_warn("set_phys_to_machine() failed, no memory added\n");
				goto err;
			}
		}
	}

	{
		/* Onlining calls back into xen_online_page, which takes the mutex. */
		mutex_unlock(&balloon_mutex);
		const int rc = add_memory_resource(memory_add_physaddr_to_nid(resource->start), resource,
						   memhp_auto_online);
		mutex_lock(&balloon_mutex);
		if (rc) {
			pr_warn("Cannot add additional memory (%i)\n", rc);
			goto err;
		}
	}

	balloon_stats.total_pages += nr;
	return BP_WAIT;

err:
	release_resource(resource);
	kfree(resource);
	return BP_ECANCELED;
}

/* Each page of a newly onlined section joins the balloon: it has no frame yet. */
static void xen_online_page(struct page *page)
{
	__online_page_set_limits(page);
	MutexGuard g(balloon_mutex);
	__balloon_append(page);
}

static int xen_memory_notifier(struct notifier_block *nb, unsigned long val, void *v)
{
	if (val == MEM_ONLINE)
		schedule_delayed_work(&balloon_worker, 0);
	return NOTIFIER_RESULT_OK;
}

static struct notifier_block xen_memory_nb = {
	.notifier_call = xen_memory_notifier,
	.next = nullptr,
	.priority = 0,
};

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
				state = reserve_additional_memory();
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

/*
 * A borrow that failed, called with the mutex held: the pages collected go
 * back to the balloon, and none of the nr_pages counts as handed out any
 * more (free_xenballooned_pages takes back only those it is given).
 */
static void alloc_xenballooned_undo(int nr_pages, int pgno, struct page **pages)
{
	balloon_stats.target_unpopulated -= (unsigned long)(nr_pages - pgno);
	mutex_unlock(&balloon_mutex);
	free_xenballooned_pages(pgno, pages);
}

extern "C" int alloc_xenballooned_pages(int nr_pages, struct page **pages)
{
	int pgno = 0;

	mutex_lock(&balloon_mutex);
	balloon_stats.target_unpopulated += (unsigned long)nr_pages;

	while (pgno < nr_pages) {
		struct page *page = balloon_retrieve();
		if (page) {
			pages[pgno++] = page;
			/* A PV guest's frame needs a slot in the map for the foreign frame to come. */
			if (!xen_feature(XENFEAT_auto_translated_physmap)) {
				const int ret = xen_alloc_p2m_entry(page_to_pfn(page));
				if (ret < 0) {
					alloc_xenballooned_undo(nr_pages, pgno, pages);
					return ret;
				}
			}
			continue;
		}
		if (xen_hotplug_unpopulated && reserve_additional_memory() != BP_ECANCELED) {
			/* The pages come as the new memory goes online. */
			mutex_unlock(&balloon_mutex);
			wait_event(balloon_wq, !list_empty(&ballooned_pages));
			mutex_lock(&balloon_mutex);
			continue;
		}
		if (decrease_reservation((unsigned long)(nr_pages - pgno), GFP_HIGHUSER) != BP_DONE) {
			alloc_xenballooned_undo(nr_pages, pgno, pages);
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
	if (xen_pv_domain()) {
		const unsigned long started = xen_start_info->nr_pages - xen_released_pages;
		balloon_stats.current_pages = started < max_pfn ? started : max_pfn;
	} else {
		unsigned long present = 0;
		int nid;
		for_each_online_node(nid)
			present += NODE_DATA(nid)->node_present_pages;
		balloon_stats.current_pages = present;
	}
	balloon_stats.target_pages = balloon_stats.current_pages;
	balloon_stats.balloon_low = 0;
	balloon_stats.balloon_high = 0;
	balloon_stats.total_pages = balloon_stats.current_pages;
	balloon_stats.schedule_delay = 1;
	balloon_stats.max_schedule_delay = 32;
	balloon_stats.retry_count = 1;
	balloon_stats.max_retry_count = 0;

	set_online_page_callback(&xen_online_page);
	register_memory_notifier(&xen_memory_nb);
	register_sysctl_table(xen_root);

	/* The frames left unpopulated at boot start out in the balloon. */
	for (const struct xen_memory_region &r : xen_extra_mem) {
		if (!r.n_pfns)
			continue;
		const unsigned long end = r.start_pfn + r.n_pfns < max_pfn ? r.start_pfn + r.n_pfns : max_pfn;
		/* Only the frames below the top of memory have pages: they are what the domain could have. */
		for (unsigned long pfn = r.start_pfn; pfn < end; pfn++) {
			__balloon_append(pfn_to_page(pfn));
			balloon_stats.total_pages++;
		}
	}
	return 0;
}

static int __init balloon_init(void)
{
	return xen_balloon_init();
}
subsys_initcall(balloon_init);

/* The store's watch on the target, set once the store is reachable (the interface's start-up). */
extern "C" void xen_balloon_init_watcher(void)
{
	register_xenstore_notifier(&xenstore_notifier);
}
