/*
 * Grant tables: giving other domains access to pages of this one by
 * reference, and taking the references back.
 */
#pragma once

#include <varno/types.h>
#include <varno/xen/interface.h>
#include <varno/workqueue.h>
#include <varno/mm_types.h>
#include <varno/page-flags.h>

struct page;

constexpr grant_ref_t GNTTAB_LIST_END = 0xffffffffu;
/* References below this are kept for the toolstack and never handed out. */
constexpr grant_ref_t GNTTAB_NR_RESERVED_ENTRIES = 8;

/* Kept in the private word of a page that maps another domain's grant (PG_foreign): whose, and which. */
struct xen_page_foreign {
	domid_t domid;
	grant_ref_t gref;
};

static_assert(sizeof(struct xen_page_foreign) <= sizeof(unsigned long));

/* The grant a foreign page maps; null for a page that maps none. */
static inline struct xen_page_foreign *xen_page_foreign(struct page *page)
{
	if (!PageForeign(page))
		return nullptr;
	return reinterpret_cast<struct xen_page_foreign *>(&page->private_);
}

struct gnttab_free_callback {
	struct gnttab_free_callback *next;
	void (*fn)(void *);
	void *arg;
	u16 count;
};

struct grant_frames {
	unsigned long *pfn;
	unsigned int count;
	void *vaddr;
};

extern "C" {

extern struct grant_frames xen_auto_xlat_grant_frames;

int gnttab_init(void);
int gnttab_suspend(void);
int gnttab_resume(void);
int gnttab_setup_auto_xlat_frames(phys_addr_t addr);
void gnttab_free_auto_xlat_frames(void);
unsigned int gnttab_max_grant_frames(void);

int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly);
void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
				     int readonly);
int gnttab_query_foreign_access(grant_ref_t ref);
int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly);
void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page);

int gnttab_alloc_grant_references(u16 count, grant_ref_t *pprivate_head);
void gnttab_free_grant_reference(grant_ref_t ref);
void gnttab_free_grant_references(grant_ref_t head);
int gnttab_empty_grant_references(const grant_ref_t *pprivate_head);
int gnttab_claim_grant_reference(grant_ref_t *pprivate_head);
void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release);
void gnttab_request_free_callback(struct gnttab_free_callback *callback, void (*fn)(void *),
				  void *arg, u16 count);
void gnttab_cancel_free_callback(struct gnttab_free_callback *callback);

constexpr grant_handle_t INVALID_GRANT_HANDLE = ~0u;

static inline void gnttab_set_map_op(struct gnttab_map_grant_ref *map, u64 addr, u32 flags, grant_ref_t ref,
				     domid_t domid)
{
	map->host_addr = addr;
	map->flags = flags;
	map->ref = ref;
	map->dom = domid;
	map->status = 1; /* no answer yet */
	map->handle = INVALID_GRANT_HANDLE;
	map->dev_bus_addr = 0;
}

static inline void gnttab_set_unmap_op(struct gnttab_unmap_grant_ref *unmap, u64 addr, u32 flags,
				       grant_handle_t handle)
{
	(void)flags;
	unmap->host_addr = addr;
	unmap->handle = handle;
	unmap->dev_bus_addr = 0;
	unmap->status = 1;
}

/* Transfers: the other domain hands this one a frame through an accepting entry. */
int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn);
void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn);
unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref);
unsigned long gnttab_end_foreign_transfer(grant_ref_t ref);

/* Back ends: other domains' grants mapped into pages of this one, and copies. */
int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
		    struct page **pages, unsigned int count);
int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops, struct gnttab_unmap_grant_ref *kunmap_ops,
		      struct page **pages, unsigned int count);
void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned int count);
void gnttab_batch_copy(struct gnttab_copy *batch, unsigned int count);
int gnttab_alloc_pages(int nr_pages, struct page **pages);
void gnttab_free_pages(int nr_pages, struct page **pages);

struct gntab_unmap_queue_data;
typedef void (*gnttab_unmap_refs_done)(int result, struct gntab_unmap_queue_data *data);
/* An unmap that waits until nobody else holds the pages. */
struct gntab_unmap_queue_data {
	struct delayed_work gnttab_work;
	void *data;
	gnttab_unmap_refs_done done;
	struct gnttab_unmap_grant_ref *unmap_ops;
	struct gnttab_unmap_grant_ref *kunmap_ops;
	struct page **pages;
	unsigned int count;
	unsigned int age;
};
void gnttab_unmap_refs_async(struct gntab_unmap_queue_data *item);
int gnttab_unmap_refs_sync(struct gntab_unmap_queue_data *item);

/* Calls fn(guest frame, offset, length, data) for the grant-sized pieces of a range. */
typedef void (*xen_grant_fn_t)(unsigned long gfn, unsigned int offset, unsigned int len, void *data);
void gnttab_foreach_grant_in_range(struct page *page, unsigned int offset, unsigned int len,
				   xen_grant_fn_t fn, void *data);
void gnttab_foreach_grant(struct page **pages, unsigned int nr_grefs, xen_grant_fn_t fn, void *data);

/*
 * Maps the table's machine frames into the kernel (a guest that is not
 * auto-translated); the address of the mapping goes to *shared.
 */
/* Sets aside the kernel area for up to nr_shared frames (a PV guest; nothing otherwise). */
int arch_gnttab_init(unsigned long nr_shared);
int arch_gnttab_map_shared(unsigned long *frames, unsigned long nr_gframes,
			   unsigned long max_nr_gframes, void **shared);
void arch_gnttab_unmap(void *shared, unsigned long nr_gframes);

} // extern "C"
