/*
 * What every front and back end does with its xenbus device: switch its
 * "state" node, report errors into the store, watch a path, grant its ring
 * pages to the peer, open event channels to it, and map the peer's granted
 * ring pages (through page-table entries in a PV domain, onto balloon pages
 * in an auto-translated one).
 */
#include <varno/xen/xenbus.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/xen/grant_table.h>
#include <varno/xen/balloon.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/vmalloc.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/kernel.h>
#include <stdarg.h>

#undef pr_fmt
#define pr_fmt(fmt) "xenbus: " fmt

constexpr unsigned int PRINTF_BUFFER_SIZE = 4096;

extern "C" const char *xenbus_strstate(enum xenbus_state state)
{
	static constexpr const char *const name[] = {
		"Unknown", "Initialising", "InitWait", "Initialised", "Connected",
		"Closing", "Closed", "Reconfiguring", "Reconfigured",
	};
	return (unsigned int)state < sizeof(name) / sizeof(name[0]) ? name[state] : "INVALID";
}
EXPORT_SYMBOL_GPL(xenbus_strstate);

extern "C" enum xenbus_state xenbus_read_driver_state(const char *path)
{
	int result;
	if (xenbus_scanf(XBT_NIL, path, "state", "%d", &result) != 1)
		return XenbusStateUnknown;
	return (enum xenbus_state)result;
}
EXPORT_SYMBOL_GPL(xenbus_read_driver_state);

__printf(3, 0) static void xenbus_va_dev_error(struct xenbus_device *dev, int err,
					       const char *fmt, va_list ap)
{
	char *printf_buffer = static_cast<char *>(kmalloc(PRINTF_BUFFER_SIZE, GFP_KERNEL));
	if (!printf_buffer)
		return;

	unsigned int len = (unsigned int)snprintf(printf_buffer, PRINTF_BUFFER_SIZE, "%i ", -err);
	if (len < PRINTF_BUFFER_SIZE)
		vsnprintf(printf_buffer + len, PRINTF_BUFFER_SIZE - len, fmt, ap);

	pr_err("%s: %s\n", dev->nodename, printf_buffer);

	char *path_buffer = kasprintf(GFP_KERNEL, "error/%s", dev->nodename);
	if (!path_buffer || xenbus_write(XBT_NIL, path_buffer, "error", printf_buffer))
		pr_err("failed to write error node for %s (%s)\n", dev->nodename, printf_buffer);
	kfree(path_buffer);
	kfree(printf_buffer);
}

extern "C" void xenbus_dev_error(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(xenbus_dev_error);

extern "C" void xenbus_dev_fatal(struct xenbus_device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
	xenbus_switch_state(dev, XenbusStateClosing);
}
EXPORT_SYMBOL_GPL(xenbus_dev_fatal);

static int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth);

/* Reports a failed switch; only the outermost failure tries to close the device. */
static void xenbus_switch_fatal(struct xenbus_device *dev, int depth, int err, const char *fmt, ...)
	__printf(4, 5);
static void xenbus_switch_fatal(struct xenbus_device *dev, int depth, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	xenbus_va_dev_error(dev, err, fmt, ap);
	va_end(ap);
	if (!depth)
		__xenbus_switch_state(dev, XenbusStateClosing, 1);
}

static int __xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state, int depth)
{
	if (state == dev->state)
		return 0;

	for (;;) {
		struct xenbus_transaction xbt;
		int abort = 0;
		int err = xenbus_transaction_start(&xbt);
		if (err) {
			xenbus_switch_fatal(dev, depth, err, "starting transaction");
			return 0;
		}

		int current_state;
		err = xenbus_scanf(xbt, dev->nodename, "state", "%d", &current_state);
		if (err != 1) {
			abort = 1;
		} else {
			err = xenbus_printf(xbt, dev->nodename, "state", "%d", (int)state);
			if (err) {
				xenbus_switch_fatal(dev, depth, err, "writing new state");
				abort = 1;
			}
		}

		err = xenbus_transaction_end(xbt, abort);
		if (err == -EAGAIN && !abort)
			continue;
		if (err) {
			xenbus_switch_fatal(dev, depth, err, "ending transaction");
			return 0;
		}
		dev->state = state;
		return 0;
	}
}

extern "C" int xenbus_switch_state(struct xenbus_device *dev, enum xenbus_state state)
{
	return __xenbus_switch_state(dev, state, 0);
}
EXPORT_SYMBOL_GPL(xenbus_switch_state);

extern "C" int xenbus_frontend_closed(struct xenbus_device *dev)
{
	xenbus_switch_state(dev, XenbusStateClosed);
	complete(&dev->down);
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_frontend_closed);

extern "C" int xenbus_watch_path(struct xenbus_device *dev, const char *path,
				 struct xenbus_watch *watch,
				 void (*callback)(struct xenbus_watch *, const char **, unsigned int))
{
	watch->node = path;
	watch->callback = callback;
	int err = register_xenbus_watch(watch);
	if (err) {
		watch->node = nullptr;
		watch->callback = nullptr;
		xenbus_dev_fatal(dev, err, "adding watch on %s", path);
	}
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_path);

extern "C" int xenbus_watch_pathfmt(struct xenbus_device *dev, struct xenbus_watch *watch,
				    void (*callback)(struct xenbus_watch *, const char **, unsigned int),
				    const char *pathfmt, ...)
{
	va_list ap;
	va_start(ap, pathfmt);
	char *path = kvasprintf(GFP_NOIO | __GFP_HIGH, pathfmt, ap);
	va_end(ap);
	if (!path) {
		xenbus_dev_fatal(dev, -ENOMEM, "allocating path for watch");
		return -ENOMEM;
	}
	int err = xenbus_watch_path(dev, path, watch, callback);
	if (err)
		kfree(path);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_watch_pathfmt);

extern "C" int xenbus_grant_ring(struct xenbus_device *dev, void *vaddr, unsigned int nr_pages,
				 grant_ref_t *grefs)
{
	for (unsigned int i = 0; i < nr_pages; i++) {
		int err = gnttab_grant_foreign_access((domid_t)dev->otherend_id,
						      virt_to_gfn(static_cast<char *>(vaddr) + i * 4096UL), 0);
		if (err < 0) {
			xenbus_dev_fatal(dev, err, "granting access to ring page");
			/* Never published to the peer: revoked and back on the free list. */
			while (i-- > 0)
				gnttab_end_foreign_access(grefs[i], 0, 0);
			return err;
		}
		grefs[i] = (grant_ref_t)err;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(xenbus_grant_ring);

extern "C" int xenbus_alloc_evtchn(struct xenbus_device *dev, int *port)
{
	struct evtchn_alloc_unbound alloc_unbound = {
		.dom = DOMID_SELF, .remote_dom = (domid_t)dev->otherend_id, .port = 0,
	};
	int err = (int)xen_evtchn_op(EVTCHNOP_alloc_unbound, &alloc_unbound);
	if (err)
		xenbus_dev_fatal(dev, err, "allocating event channel");
	else
		*port = (int)alloc_unbound.port;
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_alloc_evtchn);

extern "C" int xenbus_free_evtchn(struct xenbus_device *dev, int port)
{
	struct evtchn_close close = { .port = (evtchn_port_t)port };
	int err = (int)xen_evtchn_op(EVTCHNOP_close, &close);
	if (err)
		xenbus_dev_error(dev, err, "freeing event channel %d", port);
	return err;
}
EXPORT_SYMBOL_GPL(xenbus_free_evtchn);

/* ---- mapping the peer's ring pages ---- */

namespace {

struct xenbus_map_node {
	struct list_head next;
	union {
		struct {
			struct vm_struct *area;
		} pv;
		struct {
			struct page *pages[XENBUS_MAX_RING_GRANTS];
			unsigned long addrs[XENBUS_MAX_RING_GRANTS];
			void *addr;
		} hvm;
	};
	grant_handle_t handles[XENBUS_MAX_RING_GRANTS];
	unsigned int nr_handles;
};

struct xenbus_ring_ops {
	int (*map)(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs, void **vaddr);
	int (*unmap)(struct xenbus_device *dev, void *vaddr);
};

DEFINE_SPINLOCK(xenbus_valloc_lock);
LIST_HEAD(xenbus_valloc_pages);
const struct xenbus_ring_ops *ring_ops;

/* Maps each reference at its address; on a refused one, undoes the rest and says whether that leaked. */
int __xenbus_map_ring(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
		      grant_handle_t *handles, const u64 *addrs, u32 flags, bool *leaked)
{
	struct gnttab_map_grant_ref map[XENBUS_MAX_RING_GRANTS];
	struct gnttab_unmap_grant_ref unmap[XENBUS_MAX_RING_GRANTS];

	if (nr_grefs > XENBUS_MAX_RING_GRANTS)
		return -EINVAL;
	for (unsigned int i = 0; i < nr_grefs; i++) {
		gnttab_set_map_op(&map[i], addrs[i], flags, gnt_refs[i], (domid_t)dev->otherend_id);
		handles[i] = INVALID_GRANT_HANDLE;
	}
	gnttab_batch_map(map, nr_grefs);

	/*
	 * Every entry the hypervisor mapped has a handle, also those after a
	 * refused one: the undo below must reach them all.
	 */
	int err = 0;
	for (unsigned int i = 0; i < nr_grefs; i++) {
		if (map[i].status == GNTST_okay) {
			handles[i] = map[i].handle;
		} else if (!err) {
			err = map[i].status;
			xenbus_dev_fatal(dev, map[i].status, "mapping in shared page %d from domain %d", gnt_refs[i],
					 dev->otherend_id);
		}
	}
	if (!err)
		return 0;

	unsigned int j = 0;
	for (unsigned int i = 0; i < nr_grefs; i++) {
		if (handles[i] != INVALID_GRANT_HANDLE) {
			gnttab_set_unmap_op(&unmap[j], addrs[i], GNTMAP_host_map, handles[i]);
			j++;
		}
	}
	if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap, j))
		BUG();
	*leaked = false;
	for (unsigned int i = 0; i < j; i++) {
		if (unmap[i].status != GNTST_okay) {
			*leaked = true;
			break;
		}
	}
	return err;
}

/* The machine address of a kernel direct-map address (a page-table entry, for Xen to write). */
u64 virt_to_machine_addr(const void *p)
{
	const unsigned long pfn = __pa(p) >> PAGE_SHIFT;
	return ((u64)pfn_to_mfn(pfn) << PAGE_SHIFT) | ((unsigned long)p & (PAGE_SIZE - 1));
}

int xenbus_map_ring_valloc_pv(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
			      void **vaddr)
{
	pte_t *ptes[XENBUS_MAX_RING_GRANTS];
	u64 phys_addrs[XENBUS_MAX_RING_GRANTS];

	*vaddr = nullptr;
	if (nr_grefs > XENBUS_MAX_RING_GRANTS)
		return -EINVAL;
	auto *node = static_cast<struct xenbus_map_node *>(kzalloc(sizeof(struct xenbus_map_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;
	struct vm_struct *area = alloc_vm_area(PAGE_SIZE * nr_grefs, ptes);
	if (!area) {
		kfree(node);
		return -ENOMEM;
	}
	/* Xen writes each page's entry itself: it is handed the entries' machine addresses. */
	for (unsigned int i = 0; i < nr_grefs; i++)
		phys_addrs[i] = virt_to_machine_addr(ptes[i]);

	bool leaked = false;
	const int err = __xenbus_map_ring(dev, gnt_refs, nr_grefs, node->handles, phys_addrs,
					  GNTMAP_host_map | GNTMAP_contains_pte, &leaked);
	if (err) {
		if (!leaked)
			free_vm_area(area);
		else
			pr_alert("leaking VM area %p size %u page(s)", area, nr_grefs);
		kfree(node);
		return err;
	}
	node->nr_handles = nr_grefs;
	node->pv.area = area;
	spin_lock(&xenbus_valloc_lock);
	list_add(&node->next, &xenbus_valloc_pages);
	spin_unlock(&xenbus_valloc_lock);
	*vaddr = area->addr;
	return 0;
}

/* The ring mapped at vaddr, unlinked; null (reported to the store) when nothing is mapped there. */
struct xenbus_map_node *take_node(struct xenbus_device *dev, void *vaddr, bool pv)
{
	struct xenbus_map_node *node;
	spin_lock(&xenbus_valloc_lock);
	list_for_each_entry (node, &xenbus_valloc_pages, next) {
		const void *addr = pv ? node->pv.area->addr : node->hvm.addr;
		if (addr == vaddr) {
			list_del(&node->next);
			spin_unlock(&xenbus_valloc_lock);
			return node;
		}
	}
	spin_unlock(&xenbus_valloc_lock);
	xenbus_dev_error(dev, -ENOENT, "can't find mapped virtual address %p", vaddr);
	return nullptr;
}

int xenbus_unmap_ring_vfree_pv(struct xenbus_device *dev, void *vaddr)
{
	struct xenbus_map_node *node = take_node(dev, vaddr, true);
	if (!node)
		return GNTST_bad_virt_addr;

	struct gnttab_unmap_grant_ref unmap[XENBUS_MAX_RING_GRANTS];
	for (unsigned int i = 0; i < node->nr_handles; i++) {
		const unsigned long addr = (unsigned long)vaddr + PAGE_SIZE * i;
		unsigned int level;
		pte_t *pte = lookup_address(addr, &level);
		gnttab_set_unmap_op(&unmap[i], pte ? virt_to_machine_addr(pte) : 0, GNTMAP_host_map | GNTMAP_contains_pte,
				    node->handles[i]);
	}
	if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap, node->nr_handles))
		BUG();

	int err = GNTST_okay;
	bool leaked = false;
	for (unsigned int i = 0; i < node->nr_handles; i++) {
		if (unmap[i].status != GNTST_okay) {
			leaked = true;
			xenbus_dev_error(dev, unmap[i].status, "unmapping page at handle %d error %d", node->handles[i],
					 unmap[i].status);
			err = unmap[i].status;
			break;
		}
	}
	if (!leaked)
		free_vm_area(node->pv.area);
	else
		pr_alert("leaking VM area %p size %u page(s)", node->pv.area, node->nr_handles);
	kfree(node);
	return err;
}

/* A ballooned page has no frame of its own: the peer's frame goes where the page is. */
static void xenbus_map_ring_setup_grant_hvm(struct page *page, unsigned long *addr, u64 *phys_addr)
{
	*phys_addr = (u64)page_to_pfn(page) << PAGE_SHIFT;
	*addr = (unsigned long)__va(*phys_addr);
}

/* The kernel address a page's grant was mapped at, for the unmap. */
static void xenbus_unmap_ring_setup_grant_hvm(struct page *page, unsigned long *addr)
{
	*addr = (unsigned long)__va((u64)page_to_pfn(page) << PAGE_SHIFT);
}

int xenbus_map_ring_valloc_hvm(struct xenbus_device *dev, grant_ref_t *gnt_ref, unsigned int nr_grefs,
			       void **vaddr)
{
	u64 phys_addrs[XENBUS_MAX_RING_GRANTS];

	*vaddr = nullptr;
	if (nr_grefs > XENBUS_MAX_RING_GRANTS)
		return -EINVAL;
	auto *node = static_cast<struct xenbus_map_node *>(kzalloc(sizeof(struct xenbus_map_node), GFP_KERNEL));
	if (!node)
		return -ENOMEM;

	int err = alloc_xenballooned_pages((int)nr_grefs, node->hvm.pages);
	if (err)
		goto out_err;
	for (unsigned int i = 0; i < nr_grefs; i++)
		xenbus_map_ring_setup_grant_hvm(node->hvm.pages[i], &node->hvm.addrs[i], &phys_addrs[i]);

	{
		bool leaked = false;
		err = __xenbus_map_ring(dev, gnt_ref, nr_grefs, node->handles, phys_addrs, GNTMAP_host_map, &leaked);
		node->nr_handles = nr_grefs;
		if (err) {
			if (!leaked)
				free_xenballooned_pages((int)nr_grefs, node->hvm.pages);
			goto out_err;
		}
	}

	{
		void *addr = vmap(node->hvm.pages, nr_grefs, VM_MAP | VM_IOREMAP, PAGE_KERNEL);
		if (!addr) {
			err = -ENOMEM;
			if (!xenbus_unmap_ring(dev, node->handles, nr_grefs, node->hvm.addrs))
				free_xenballooned_pages((int)nr_grefs, node->hvm.pages);
			else
				pr_alert("leaking %u page(s)", nr_grefs);
			goto out_err;
		}
		node->hvm.addr = addr;
	}
	spin_lock(&xenbus_valloc_lock);
	list_add(&node->next, &xenbus_valloc_pages);
	spin_unlock(&xenbus_valloc_lock);
	*vaddr = node->hvm.addr;
	return 0;

out_err:
	kfree(node);
	return err;
}

int xenbus_unmap_ring_vfree_hvm(struct xenbus_device *dev, void *vaddr)
{
	struct xenbus_map_node *node = take_node(dev, vaddr, false);
	if (!node)
		return GNTST_bad_virt_addr;
	unsigned long addrs[XENBUS_MAX_RING_GRANTS];
	for (unsigned int i = 0; i < node->nr_handles; i++)
		xenbus_unmap_ring_setup_grant_hvm(node->hvm.pages[i], &addrs[i]);
	const int rv = xenbus_unmap_ring(dev, node->handles, node->nr_handles, addrs);
	if (!rv) {
		vunmap(vaddr);
		free_xenballooned_pages((int)node->nr_handles, node->hvm.pages);
	} else {
		WARN(1, "Leaking %p, size %u page(s)\n", vaddr, node->nr_handles);
	}
	kfree(node);
	return rv;
}

const struct xenbus_ring_ops ring_ops_pv = {
	.map = xenbus_map_ring_valloc_pv,
	.unmap = xenbus_unmap_ring_vfree_pv,
};

const struct xenbus_ring_ops ring_ops_hvm = {
	.map = xenbus_map_ring_valloc_hvm,
	.unmap = xenbus_unmap_ring_vfree_hvm,
};

} // namespace

extern "C" int xenbus_map_ring_valloc(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
				      void **vaddr)
{
	return ring_ops->map(dev, gnt_refs, nr_grefs, vaddr);
}
EXPORT_SYMBOL_GPL(xenbus_map_ring_valloc);

extern "C" int xenbus_unmap_ring_vfree(struct xenbus_device *dev, void *vaddr)
{
	return ring_ops->unmap(dev, vaddr);
}
EXPORT_SYMBOL_GPL(xenbus_unmap_ring_vfree);

extern "C" int xenbus_map_ring(struct xenbus_device *dev, grant_ref_t *gnt_refs, unsigned int nr_grefs,
			       grant_handle_t *handles, unsigned long *vaddrs, bool *leaked)
{
	u64 phys_addrs[XENBUS_MAX_RING_GRANTS];

	if (nr_grefs > XENBUS_MAX_RING_GRANTS)
		return -EINVAL;
	for (unsigned int i = 0; i < nr_grefs; i++)
		phys_addrs[i] = xen_feature(XENFEAT_auto_translated_physmap) ? __pa((void *)vaddrs[i]) : vaddrs[i];
	return __xenbus_map_ring(dev, gnt_refs, nr_grefs, handles, phys_addrs, GNTMAP_host_map, leaked);
}
EXPORT_SYMBOL_GPL(xenbus_map_ring);

extern "C" int xenbus_unmap_ring(struct xenbus_device *dev, grant_handle_t *handles, unsigned int nr_handles,
				 unsigned long *vaddrs)
{
	struct gnttab_unmap_grant_ref unmap[XENBUS_MAX_RING_GRANTS];

	if (nr_handles > XENBUS_MAX_RING_GRANTS)
		return -EINVAL;
	for (unsigned int i = 0; i < nr_handles; i++) {
		const u64 addr = xen_feature(XENFEAT_auto_translated_physmap) ? __pa((void *)vaddrs[i]) : vaddrs[i];
		gnttab_set_unmap_op(&unmap[i], addr, GNTMAP_host_map, handles[i]);
	}
	if (HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap, nr_handles))
		BUG();

	for (unsigned int i = 0; i < nr_handles; i++) {
		if (unmap[i].status != GNTST_okay) {
			xenbus_dev_error(dev, unmap[i].status, "unmapping page at handle %d error %d", handles[i],
					 unmap[i].status);
			return unmap[i].status;
		}
	}
	return GNTST_okay;
}
EXPORT_SYMBOL_GPL(xenbus_unmap_ring);

extern "C" void xenbus_ring_ops_init(void)
{
	ring_ops = xen_feature(XENFEAT_auto_translated_physmap) ? &ring_ops_hvm : &ring_ops_pv;
}
