/*
 * The guest's grant table: a free list of references, entries written for
 * other domains and revoked again, and the table's growth up to the
 * hypervisor's limit. Entries are shared with Xen, which changes their flags
 * concurrently, so revocation is a compare-and-exchange on the flags.
 *
 * References reach this code from drivers that got them back from a peer
 * (a back end's response names the request, and so its reference): one
 * outside the table is refused and never used as an index.
 */
#include <varno/xen/grant_table.h>
#include <varno/xen/xen.h>
#include <varno/xen/hypercall.h>
#include <varno/workqueue.h>
#include <varno/sched.h>
#include <varno/delay.h>
#include <varno/completion.h>
#include <varno/xen/balloon.h>
#include <varno/xen/page.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/list.h>
#include <varno/lock_guard.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <asm/io.h>

#undef pr_fmt
// Shares guest pages with other domains through Xen's grant table, and maps or copies pages that
// other domains have granted. On the granting side a reference comes off the free list, has its
// shared entry filled, and returns to the list once access is revoked; one the peer still uses
// waits on deferred_list for a timer. gnttab_init must succeed before references are handed out,
// and gnttab_resume maps the same frames again with the free list kept. gnttab_list_lock guards
// the free list, its count, the callbacks and the deferred entries. The back-end half works on the
// caller's operation arrays.
#define pr_fmt(fmt) "xen:grant_table: " fmt

constexpr unsigned int RPP = 4096 / sizeof(grant_ref_t);	/* links per list page */
constexpr unsigned int GREFS_PER_GRANT_FRAME = 4096 / sizeof(struct grant_entry_v1);
// A link takes 4 bytes and a shared entry 8, so one list page serves the references of two grant
// frames.
static_assert(GREFS_PER_GRANT_FRAME == 512 && RPP == 1024);

extern "C" {
struct grant_frames xen_auto_xlat_grant_frames;
}
EXPORT_SYMBOL_GPL(xen_auto_xlat_grant_frames);

// Null until the first frames are mapped; ref_in_table refuses every reference until then.
static struct grant_entry_v1 *gnttab_shared;
static unsigned int nr_grant_frames;
// Array of list pages holding one link per reference: the next reference in whichever chain it is
// on, the free list or a caller's private one. GNTTAB_LIST_END closes a chain.
static grant_ref_t **gnttab_list;
static unsigned int gnttab_list_pages;
static grant_ref_t gnttab_free_head = GNTTAB_LIST_END;
static unsigned int gnttab_free_count;
static struct gnttab_free_callback *gnttab_free_callback_list;
static DEFINE_SPINLOCK(gnttab_list_lock);

/*
 * How the table's entries are read and written, and how its frames are
 * mapped. Only the version-1 layout is used; the table keeps the calls
 * behind one interface so the layout is chosen in one place.
 */
struct gnttab_ops {
	int (*map_frames)(unsigned long *frames, unsigned int nr_gframes);
	void (*unmap_frames)(void);
	void (*update_entry)(grant_ref_t ref, domid_t domid, unsigned long frame, u16 flags);
	// Returns 1 when the entry was revoked, 0 when the peer is still using it and nothing was
	// changed.
	int (*end_foreign_access_ref)(grant_ref_t ref, int readonly);
	// Returns the frame that arrived, or 0 when the offer was withdrawn before the peer committed.
	unsigned long (*end_foreign_transfer_ref)(grant_ref_t ref);
	int (*query_foreign_access)(grant_ref_t ref);
};

static int gnttab_map_frames_v1(unsigned long *frames, unsigned int nr_gframes);
static void gnttab_unmap_frames_v1(void);
static void gnttab_update_entry_v1(grant_ref_t ref, domid_t domid, unsigned long frame, u16 flags);
static int gnttab_end_foreign_access_ref_v1(grant_ref_t ref, int readonly);
static unsigned long gnttab_end_foreign_transfer_ref_v1(grant_ref_t ref);
static int gnttab_query_foreign_access_v1(grant_ref_t ref);

static constexpr struct gnttab_ops gnttab_v1_ops = {
	.map_frames = gnttab_map_frames_v1,
	.unmap_frames = gnttab_unmap_frames_v1,
	.update_entry = gnttab_update_entry_v1,
	.end_foreign_access_ref = gnttab_end_foreign_access_ref_v1,
	.end_foreign_transfer_ref = gnttab_end_foreign_transfer_ref_v1,
	.query_foreign_access = gnttab_query_foreign_access_v1,
};
static const struct gnttab_ops *gnttab_interface;
// Zero until gnttab_request_version sets it; gnttab_expand_locked divides by it, so the version
// must be chosen first.
static unsigned int grefs_per_grant_frame;

// Finds a reference's link without a range check, so GNTTAB_LIST_END must never be passed in.
// Reference 1500 lies in list page 1, slot 476.
static grant_ref_t &gnttab_entry(grant_ref_t ref)
{
	return gnttab_list[ref / RPP][ref % RPP];
}

static unsigned int nr_grefs(void)
{
	return nr_grant_frames * grefs_per_grant_frame;
}

static bool ref_in_table(grant_ref_t ref)
{
	// Growth only raises nr_grant_frames, so a reference that passes here stays in range without
	// the lock.
	if (likely(gnttab_shared && ref < nr_grefs()))
		return true;
	pr_warn("grant reference %u out of range\n", ref);
	return false;
}

/* A reference the guest may hand out and take back: in the table, not reserved. */
static bool ref_owned(grant_ref_t ref)
{
	return ref_in_table(ref) && ref >= GNTTAB_NR_RESERVED_ENTRIES;
}

static unsigned int query_max_frames(void)
{
	struct gnttab_query_size query = { .dom = DOMID_SELF, .nr_frames = 0, .max_nr_frames = 0,
					   .status = 0 };
	long rc = HYPERVISOR_grant_table_op(GNTTABOP_query_size, &query, 1);
	if (rc == 0 && query.status == GNTST_okay)
		return query.max_nr_frames;
	// When the query fails, 4 frames are assumed, which is room for 2048 references.
	return 4;
}

// The first answer is a lasting ceiling because gnttab_init sizes gnttab_list from it: a larger
// limit reported later would let growth index past that array. A smaller later answer, as may come
// after moving to another host, is respected.
extern "C" unsigned int gnttab_max_grant_frames(void)
{
	static unsigned int boot_max_nr_grant_frames;
	unsigned int xen_max = query_max_frames();
	/* First time, remember what Xen said; later, never go beyond it. */
	if (boot_max_nr_grant_frames == 0)
		boot_max_nr_grant_frames = xen_max;
	return xen_max > boot_max_nr_grant_frames ? boot_max_nr_grant_frames : xen_max;
}
EXPORT_SYMBOL_GPL(gnttab_max_grant_frames);

// Runs the waiting callbacks whose count is now met and keeps the rest. It is called with
// gnttab_list_lock held, so fn must not call anything here that takes that lock. The free count is
// not lowered for a callback, so several waiters can be told of the same entries and each must
// still try its own allocation.
static void do_free_callbacks(void)
{
	struct gnttab_free_callback *callback = gnttab_free_callback_list, *next;
	// The list is detached first so that callbacks still short of entries can be linked back while
	// the old chain is walked.
	gnttab_free_callback_list = nullptr;

	while (callback) {
		// Read before fn runs or the callback is relinked, as both paths overwrite next.
		next = callback->next;
		if (gnttab_free_count >= callback->count) {
			callback->next = nullptr;
			callback->fn(callback->arg);
		} else {
			callback->next = gnttab_free_callback_list;
			gnttab_free_callback_list = callback;
		}
		callback = next;
	}
}

static void check_free_callbacks_locked(void)
{
	if (unlikely(gnttab_free_callback_list))
		do_free_callbacks();
}

// Makes grant frames up to end_idx, inclusive, present in the guest. The auto-translated path
// places just the frames from start_idx on; the other path passes the complete list from frame 0,
// as the setup call takes the whole table. Growing from 1 frame to 3 gives start_idx 1 and end_idx
// 2.
static int gnttab_map(unsigned int start_idx, unsigned int end_idx)
{
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		BUG_ON(xen_auto_xlat_grant_frames.count < end_idx + 1);
		// Counts down from end_idx to start_idx, so the highest index is asked for first and Xen
		// can grow its table in one step. The condition tests before decrementing, which keeps the
		// unsigned index from wrapping when start_idx is 0.
		for (unsigned int i = end_idx + 1; i-- > start_idx;) {
			struct xen_add_to_physmap xatp = {
				.domid = DOMID_SELF, .size = 0, .space = XENMAPSPACE_grant_table,
				.idx = i, .gpfn = xen_auto_xlat_grant_frames.pfn[i],
			};
			long rc = HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp);
			if (rc != 0) {
				pr_warn("grant table add_to_physmap failed, err=%d\n", (int)rc);
				return (int)rc;
			}
		}
		return 0;
	}

	// Growth gets here with the spinlock held, so the allocation must not sleep.
	unsigned long *frames = static_cast<unsigned long *>(
		kmalloc_array(end_idx + 1, sizeof(unsigned long), GFP_ATOMIC));
	if (!frames)
		return -ENOMEM;
	struct gnttab_setup_table setup = { .dom = DOMID_SELF, .nr_frames = end_idx + 1, .status = 0,
					    .frame_list = frames };
	long rc = HYPERVISOR_grant_table_op(GNTTABOP_setup_table, &setup, 1);
	if (rc == -ENOSYS) {
		kfree(frames);
		return -ENOSYS;
	}
	/* A refusal here leaves the guest without the frames it asked for: nothing to map. */
	if (rc != 0 || setup.status != GNTST_okay) {
		kfree(frames);
		return rc ? (int)rc : -EIO;
	}
	rc = gnttab_interface->map_frames(frames, end_idx + 1);
	kfree(frames);
	return (int)rc;
}

static int gnttab_map_frames_v1(unsigned long *frames, unsigned int nr_gframes)
{
	// The present address goes in and the resulting one comes back through the same pointer;
	// gnttab_shared changes only if the mapping succeeded.
	void *shared = gnttab_shared;
	int rc = arch_gnttab_map_shared(frames, nr_gframes, gnttab_max_grant_frames(), &shared);
	if (rc == 0)
		gnttab_shared = static_cast<struct grant_entry_v1 *>(shared);
	return rc;
}

static void gnttab_unmap_frames_v1(void)
{
	arch_gnttab_unmap(gnttab_shared, nr_grant_frames);
}

/* Caller holds gnttab_list_lock. */
static int grow_gnttab_list_locked(unsigned int more_frames)
{
	unsigned int new_nr_grant_frames = nr_grant_frames + more_frames;
	unsigned int extra_entries = more_frames * grefs_per_grant_frame;
	// Both counts round up to whole list pages. Going from 1 frame to 2 needs no new page (512 and
	// 1024 links both fit in one), while going from 2 to 3 needs a second for 1536 links.
	unsigned int nr_glist_frames = (nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;
	unsigned int new_nr_glist_frames = (new_nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;

	for (unsigned int i = nr_glist_frames; i < new_nr_glist_frames; i++) {
		gnttab_list[i] = reinterpret_cast<grant_ref_t *>(__get_free_page(GFP_ATOMIC));
		if (!gnttab_list[i]) {
			// Frees just the pages this call added. Nothing has been linked yet, so the table
			// stays at its old size.
			while (i-- > nr_glist_frames)
				free_page((unsigned long)gnttab_list[i]);
			return -ENOMEM;
		}
	}

	// Chains the new references in rising order and puts them in front of the old free list.
	// nr_grefs() must still give the old size here, which is why nr_grant_frames is raised only
	// afterwards. Growing from 512 to 1024 references links 512 to 1023, points 1023 at the old
	// head and makes 512 the new one.
	for (unsigned int i = nr_grefs(); i < nr_grefs() + extra_entries - 1; i++)
		gnttab_entry(i) = i + 1;
	gnttab_entry(nr_grefs() + extra_entries - 1) = gnttab_free_head;
	gnttab_free_head = nr_grefs();
	gnttab_free_count += extra_entries;

	nr_grant_frames = new_nr_grant_frames;
	check_free_callbacks_locked();
	return 0;
}

// Adds enough whole frames for req_entries more references: 500 missing entries take one frame,
// 513 take two. The frames are mapped before their references join the free list, so a reference
// cannot be handed out without a shared entry behind it.
static int gnttab_expand_locked(unsigned int req_entries)
{
	unsigned int cur = nr_grant_frames;
	unsigned int extra = (req_entries + grefs_per_grant_frame - 1) / grefs_per_grant_frame;
	if (cur + extra > gnttab_max_grant_frames())
		return -ENOSPC;
	int rc = gnttab_map(cur, cur + extra - 1);
	if (rc == 0)
		rc = grow_gnttab_list_locked(extra);
	return rc;
}

// Cuts a chain of count references off the front of the free list and returns its first one, or a
// negative error with the list unchanged. count must be at least 1. With a free list of 20, 21,
// 22, 23 and a count of 3, the walk stops at 22, the free head becomes 23, 22 is closed with
// GNTTAB_LIST_END and 20 is returned.
static int get_free_entries(unsigned int count)
{
	SpinLockIrqSave g(gnttab_list_lock);

	if (gnttab_free_count < count) {
		// Only the shortfall is requested, as the entries already free are used too.
		int rc = gnttab_expand_locked(count - gnttab_free_count);
		if (rc < 0)
			return rc;
	}

	grant_ref_t ref = gnttab_free_head, head = gnttab_free_head;
	gnttab_free_count -= count;
	while (count-- > 1)
		head = gnttab_entry(head);
	gnttab_free_head = gnttab_entry(head);
	gnttab_entry(head) = GNTTAB_LIST_END;
	return (int)ref;
}

// Takes the lock itself, so a caller must not hold it. The peer's access must have ended already,
// since the reference can be handed out again at once.
static void put_free_entry(grant_ref_t ref)
{
	SpinLockIrqSave g(gnttab_list_lock);
	gnttab_entry(ref) = gnttab_free_head;
	gnttab_free_head = ref;
	gnttab_free_count++;
	check_free_callbacks_locked();
}

// Fills an entry whose flags are clear. The flags make it live for the peer, so domid and frame
// must be visible first; written the other way round, the peer could act on a stale frame or the
// wrong domain could be admitted.
static void gnttab_update_entry_v1(grant_ref_t ref, domid_t domid, unsigned long frame, u16 flags)
{
	gnttab_shared[ref].domid = domid;
	gnttab_shared[ref].frame = (u32)frame;
	smp_wmb();
	AtomicRef(gnttab_shared[ref].flags).store(flags, MemoryOrder::Release);
}

extern "C" void gnttab_grant_foreign_access_ref(grant_ref_t ref, domid_t domid, unsigned long frame,
						int readonly)
{
	/* Reserved references too: their fixed owners (the store's hand-over) fill them here. */
	if (!ref_in_table(ref))
		return;
	gnttab_interface->update_entry(ref, domid, frame,
				       (u16)(GTF_permit_access | (readonly ? GTF_readonly : 0)));
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access_ref);

// Any allocation failure is reported as -ENOSPC, whatever the cause. On success the result is the
// reference, to be given back through gnttab_end_foreign_access or a matching pair of end and free
// calls.
extern "C" int gnttab_grant_foreign_access(domid_t domid, unsigned long frame, int readonly)
{
	int ref = get_free_entries(1);
	if (unlikely(ref < 0))
		return -ENOSPC;
	gnttab_grant_foreign_access_ref((grant_ref_t)ref, domid, frame, readonly);
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_access);

// Nonzero while the peer has the page mapped or is copying it; a reference outside the table reads
// as not in use.
extern "C" int gnttab_query_foreign_access(grant_ref_t ref)
{
	if (!ref_in_table(ref))
		return 0;
	return gnttab_interface->query_foreign_access(ref);
}
EXPORT_SYMBOL_GPL(gnttab_query_foreign_access);

static int gnttab_query_foreign_access_v1(grant_ref_t ref)
{
	return AtomicRef(gnttab_shared[ref].flags).load(MemoryOrder::Acquire) &
	       (GTF_reading | GTF_writing);
}

// Revokes by swapping the flags to 0, provided neither in-use bit is set. If Xen changes the flags
// between the load and the exchange, the exchange fails, hands back the new value, and the in-use
// test is made again. A plain store could wipe out an in-use bit set in that gap. The readonly
// argument plays no part in this layout.
static int gnttab_end_foreign_access_ref_v1(grant_ref_t ref, int readonly)
{
	u16 flags = AtomicRef(gnttab_shared[ref].flags).load(MemoryOrder::Acquire);
	do {
		if (flags & (GTF_reading | GTF_writing))
			return 0;
	} while (!AtomicRef(gnttab_shared[ref].flags).compare_exchange(flags, (u16)0));
	return 1;
}

// Ends access but leaves the reference allocated, so the caller may grant it again or must free it
// separately. A result of 0 means the peer may still reach the page, which must then not be
// reused.
extern "C" int gnttab_end_foreign_access_ref(grant_ref_t ref, int readonly)
{
	if (!ref_owned(ref))
		return 0;
	if (gnttab_interface->end_foreign_access_ref(ref, readonly))
		return 1;
	pr_warn("WARNING: g.e. %#x still in use!\n", ref);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access_ref);

// The frame field here names the slot offered to receive a page, and is read back after completion
// for the frame that arrived.
extern "C" void gnttab_grant_foreign_transfer_ref(grant_ref_t ref, domid_t domid, unsigned long pfn)
{
	if (!ref_owned(ref))
		return;
	gnttab_interface->update_entry(ref, domid, pfn, GTF_accept_transfer);
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_transfer_ref);

extern "C" int gnttab_grant_foreign_transfer(domid_t domid, unsigned long pfn)
{
	int ref = get_free_entries(1);
	if (unlikely(ref < 0))
		return -ENOSPC;
	gnttab_grant_foreign_transfer_ref((grant_ref_t)ref, domid, pfn);
	return ref;
}
EXPORT_SYMBOL_GPL(gnttab_grant_foreign_transfer);

/*
 * Until the other side commits a transfer the entry can be taken back; once
 * committed, the frame is on its way and only its arrival is waited for.
 */
static unsigned long gnttab_end_foreign_transfer_ref_v1(grant_ref_t ref)
{
	auto flags = AtomicRef(gnttab_shared[ref].flags);
	u16 f = flags.load(MemoryOrder::Acquire);
	// A failed exchange refreshes f, so the loop ends either by withdrawing the offer or by seeing
	// the peer commit.
	while (!(f & GTF_transfer_committed)) {
		if (flags.compare_exchange(f, (u16)0))
			return 0;
		cpu_relax();
	}
	// This wait has no time limit: after a commit the frame number is not final until the
	// completed bit appears.
	while (!(flags.load(MemoryOrder::Acquire) & GTF_transfer_completed))
		cpu_relax();
	// Keeps the frame from being read ahead of the completed bit, which could return the old
	// number.
	smp_rmb();
	return gnttab_shared[ref].frame;
}

extern "C" unsigned long gnttab_end_foreign_transfer_ref(grant_ref_t ref)
{
	if (!ref_owned(ref))
		return 0;
	return gnttab_interface->end_foreign_transfer_ref(ref);
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_transfer_ref);

// The reference goes back to the free list whether or not a frame arrived, so a result of 0 also
// leaves it released.
extern "C" unsigned long gnttab_end_foreign_transfer(grant_ref_t ref)
{
	if (!ref_owned(ref))
		return 0;
	const unsigned long frame = gnttab_interface->end_foreign_transfer_ref(ref);
	put_free_entry(ref);
	return frame;
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_transfer);

// A revoked-by-us grant the peer had not let go of. The entry owns its reference, and its page
// when page is nonzero, until the revocation succeeds.
struct deferred_entry {
	struct list_head list;
	grant_ref_t ref;
	bool ro;
	// Tries left before the still-pending message is printed.
	u16 warn_delay;
	unsigned long page;
};
static LIST_HEAD(deferred_list);
static void gnttab_handle_deferred(struct timer_list *);
static DEFINE_TIMER(deferred_timer, gnttab_handle_deferred);

// Tries up to ten deferred entries in one run and arms the timer again while entries remain. Each
// entry is unlinked before the lock is dropped, so it belongs to this handler alone while it is
// tried; put_free_entry takes the same lock and could not be called with it held.
static void gnttab_handle_deferred(struct timer_list *)
{
	unsigned int nr = 10;
	struct deferred_entry *first = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&gnttab_list_lock, flags);
	while (nr--) {
		if (list_empty(&deferred_list))
			break;
		struct deferred_entry *entry =
			list_first_entry(&deferred_list, struct deferred_entry, list);
		// The first entry that failed went to the tail; meeting it at the head again means the
		// rest have been tried in this run.
		if (entry == first)
			break;
		list_del(&entry->list);
		spin_unlock_irqrestore(&gnttab_list_lock, flags);
		if (gnttab_interface->end_foreign_access_ref(entry->ref, entry->ro)) {
			// Reference and page are released only after the revocation succeeded, because until
			// then the peer could still touch the page.
			put_free_entry(entry->ref);
			if (entry->page) {
				pr_debug("freeing g.e. %#x (pfn %#lx)\n", entry->ref,
					 virt_to_pfn((void *)entry->page));
				free_page(entry->page);
			} else {
				pr_info("freeing g.e. %#x\n", entry->ref);
			}
			kfree(entry);
			// A null entry tells the code after relocking that there is nothing to put back on the
			// list.
			entry = nullptr;
		} else {
			if (!--entry->warn_delay)
				pr_info("g.e. %#x still pending\n", entry->ref);
			if (!first)
				first = entry;
		}
		spin_lock_irqsave(&gnttab_list_lock, flags);
		if (entry)
			list_add_tail(&entry->list, &deferred_list);
	}
	if (!list_empty(&deferred_list) && !timer_pending(&deferred_timer))
		mod_timer(&deferred_timer, jiffies + HZ);
	spin_unlock_irqrestore(&gnttab_list_lock, flags);
}

// Hands a busy grant to the timer. If no record can be allocated, the reference and page are
// deliberately kept out of circulation with a warning, since reusing a page the peer can still
// access would corrupt data.
static void gnttab_add_deferred(grant_ref_t ref, bool readonly, unsigned long page)
{
	// May be reached from a context that cannot sleep, so the allocation is atomic.
	struct deferred_entry *entry =
		static_cast<struct deferred_entry *>(kmalloc(sizeof(*entry), GFP_ATOMIC));
	const char *what = "leaking";

	if (entry) {
		entry->ref = ref;
		entry->ro = readonly;
		entry->page = page;
		entry->warn_delay = 60;
		{
			SpinLockIrqSave g(gnttab_list_lock);
			list_add_tail(&entry->list, &deferred_list);
			if (!timer_pending(&deferred_timer))
				mod_timer(&deferred_timer, jiffies + HZ);
		}
		what = "deferring";
		pr_debug("%s g.e. %#x (pfn %#lx)\n", what, ref,
			 page ? virt_to_pfn((void *)page) : -1UL);
		return;
	}
	pr_warn("%s g.e. %#x (pfn %#lx)\n", what, ref, page ? virt_to_pfn((void *)page) : -1UL);
}

// Revokes the grant and frees reference and page together. Passing 0 for page means the caller
// keeps the page. When the peer is still using it, both go to the deferred list, so the caller
// must not touch a page it passed once this returns.
extern "C" void gnttab_end_foreign_access(grant_ref_t ref, int readonly, unsigned long page)
{
	if (!ref_owned(ref))
		return;
	if (gnttab_end_foreign_access_ref(ref, readonly)) {
		put_free_entry(ref);
		if (page != 0)
			free_page(page);
	} else {
		gnttab_add_deferred(ref, readonly, page);
	}
}
EXPORT_SYMBOL_GPL(gnttab_end_foreign_access);

extern "C" void gnttab_free_grant_reference(grant_ref_t ref)
{
	if (ref_owned(ref))
		put_free_entry(ref);
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_reference);

// Returns a whole private chain by walking to its last link and joining that to the free list. For
// a chain 40, 41 and a free head of 90, 41 is linked to 90, the head becomes 40 and the count
// rises by 2.
extern "C" void gnttab_free_grant_references(grant_ref_t head)
{
	if (head == GNTTAB_LIST_END)
		return;
	SpinLockIrqSave g(gnttab_list_lock);
	grant_ref_t ref = head;
	unsigned int count = 1;
	while (gnttab_entry(ref) != GNTTAB_LIST_END) {
		ref = gnttab_entry(ref);
		count++;
	}
	gnttab_entry(ref) = gnttab_free_head;
	gnttab_free_head = head;
	gnttab_free_count += count;
	check_free_callbacks_locked();
}
EXPORT_SYMBOL_GPL(gnttab_free_grant_references);

// Reserves references on a private chain so that later claims cannot fail for want of table space
// while the chain lasts.
extern "C" int gnttab_alloc_grant_references(u16 count, grant_ref_t *head)
{
	/*
	 * An empty private list for no references: taking a chain always
	 * unlinks the free head, so a request for none would hand out one
	 * reference still counted as free (or read past the end of an empty
	 * list).
	 */
	if (count == 0) {
		*head = GNTTAB_LIST_END;
		return 0;
	}
	int h = get_free_entries(count);
	if (h < 0)
		return -ENOSPC;
	*head = (grant_ref_t)h;
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_alloc_grant_references);

extern "C" int gnttab_empty_grant_references(const grant_ref_t *private_head)
{
	return *private_head == GNTTAB_LIST_END;
}
EXPORT_SYMBOL_GPL(gnttab_empty_grant_references);

// Pops the front of a private chain without taking a lock, so its owner must keep claims and
// releases on the same chain from running at once.
extern "C" int gnttab_claim_grant_reference(grant_ref_t *private_head)
{
	grant_ref_t g = *private_head;
	if (unlikely(g == GNTTAB_LIST_END))
		return -ENOSPC;
	*private_head = gnttab_entry(g);
	return (int)g;
}
EXPORT_SYMBOL_GPL(gnttab_claim_grant_reference);

// Pushes a reference back onto the private chain, not the free list; the same rule of one user at
// a time applies.
extern "C" void gnttab_release_grant_reference(grant_ref_t *private_head, grant_ref_t release)
{
	if (!ref_owned(release))
		return;
	gnttab_entry(release) = *private_head;
	*private_head = release;
}
EXPORT_SYMBOL_GPL(gnttab_release_grant_reference);

// The callback is linked by its own next field, so its storage must stay valid until fn has run or
// it is cancelled. If enough entries are free already, fn runs before this returns, under the
// lock. A callback already waiting keeps its earlier fn, arg and count.
extern "C" void gnttab_request_free_callback(struct gnttab_free_callback *callback,
					     void (*fn)(void *), void *arg, u16 count)
{
	SpinLockIrqSave g(gnttab_list_lock);
	for (struct gnttab_free_callback *cb = gnttab_free_callback_list; cb; cb = cb->next)
		if (cb == callback)
			return;
	callback->fn = fn;
	callback->arg = arg;
	callback->count = count;
	callback->next = gnttab_free_callback_list;
	gnttab_free_callback_list = callback;
	check_free_callbacks_locked();
}
EXPORT_SYMBOL_GPL(gnttab_request_free_callback);

extern "C" void gnttab_cancel_free_callback(struct gnttab_free_callback *callback)
{
	SpinLockIrqSave g(gnttab_list_lock);
	// Walks the addresses of the links, so removing the first callback needs no special case. One
	// that has already run is not found, and nothing happens.
	for (struct gnttab_free_callback **pcb = &gnttab_free_callback_list; *pcb; pcb = &(*pcb)->next) {
		if (*pcb == callback) {
			*pcb = callback->next;
			break;
		}
	}
}
EXPORT_SYMBOL_GPL(gnttab_cancel_free_callback);

extern "C" int gnttab_setup_auto_xlat_frames(phys_addr_t addr)
{
	if (xen_auto_xlat_grant_frames.count)
		return -EINVAL;

	unsigned int max_nr_gframes = query_max_frames();
	void *vaddr = ioremap(addr, 4096UL * max_nr_gframes);
	if (!vaddr) {
		pr_warn("Failed to ioremap gnttab share frames (addr=%pa)!\n", &addr);
		return -ENOMEM;
	}
	unsigned long *pfn =
		static_cast<unsigned long *>(kcalloc(max_nr_gframes, sizeof(pfn[0]), GFP_KERNEL));
	if (!pfn) {
		iounmap(vaddr);
		return -ENOMEM;
	}
	// The table occupies consecutive guest frames: an address of 0xf2000000 gives 0xf2000, 0xf2001
	// and so on.
	for (unsigned int i = 0; i < max_nr_gframes; i++)
		pfn[i] = (unsigned long)(addr >> 12) + i;

	xen_auto_xlat_grant_frames.vaddr = vaddr;
	xen_auto_xlat_grant_frames.pfn = pfn;
	// A nonzero count marks the area as set up; a second setup is refused until
	// gnttab_free_auto_xlat_frames clears it.
	xen_auto_xlat_grant_frames.count = max_nr_gframes;
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_setup_auto_xlat_frames);

extern "C" void gnttab_free_auto_xlat_frames(void)
{
	if (!xen_auto_xlat_grant_frames.count)
		return;
	kfree(xen_auto_xlat_grant_frames.pfn);
	iounmap(xen_auto_xlat_grant_frames.vaddr);
	xen_auto_xlat_grant_frames = {};
}
EXPORT_SYMBOL_GPL(gnttab_free_auto_xlat_frames);

// Maps the frames in use, at first start and after a resume. The limit is checked first because
// the present hypervisor may allow fewer frames than the table already has.
static int gnttab_setup(void)
{
	if (gnttab_max_grant_frames() < nr_grant_frames)
		return -ENOSYS;
	// The auto-translated path in gnttab_map only places frames, so the address must come from the
	// area mapped beforehand by gnttab_setup_auto_xlat_frames.
	if (xen_feature(XENFEAT_auto_translated_physmap) && gnttab_shared == nullptr) {
		gnttab_shared = static_cast<struct grant_entry_v1 *>(xen_auto_xlat_grant_frames.vaddr);
		if (!gnttab_shared) {
			pr_warn("gnttab share frames (addr=0x%08lx) is not mapped!\n",
				(unsigned long)xen_auto_xlat_grant_frames.vaddr);
			return -ENOMEM;
		}
	}
	return gnttab_map(0, nr_grant_frames - 1);
}

/* The version-1 layout is the one this guest speaks: 512 entries a frame. */
static void gnttab_request_version(void)
{
	grefs_per_grant_frame = GREFS_PER_GRANT_FRAME;
	gnttab_interface = &gnttab_v1_ops;
	pr_info("Grant tables using version %d layout\n", 1);
}

// The frame count and free list survive in guest memory, so only the hypervisor's side has to be
// set up anew.
extern "C" int gnttab_resume(void)
{
	/* A table never set up (an HVM guest without its platform device) has nothing to map again. */
	if (!nr_grant_frames)
		return 0;
	gnttab_request_version();
	return gnttab_setup();
}

extern "C" int gnttab_suspend(void)
{
	if (!nr_grant_frames)
		return 0;
	// An auto-translated guest keeps its mapping of the area; gnttab_setup then skips looking it
	// up again.
	if (!xen_feature(XENFEAT_auto_translated_physmap))
		gnttab_interface->unmap_frames();
	return 0;
}

// Starts with one frame and leaves the rest to growth. The free list is built last, after the
// shared frame is mapped, and begins above the reserved references, which have fixed users and are
// never allocated from it.
extern "C" int gnttab_init(void)
{
	gnttab_request_version();
	unsigned int max_nr_grant_frames = gnttab_max_grant_frames();
	nr_grant_frames = 1;

	// The pointer array is sized for the largest table at once, so growth only fills in pages and
	// never moves it. A limit of 64 frames needs 32 pointers.
	unsigned int max_nr_glist_frames =
		(max_nr_grant_frames * grefs_per_grant_frame + RPP - 1) / RPP;
	gnttab_list = static_cast<grant_ref_t **>(
		kmalloc_array(max_nr_glist_frames, sizeof(grant_ref_t *), GFP_KERNEL));
	if (!gnttab_list)
		return -ENOMEM;
	gnttab_list_pages = max_nr_glist_frames;

	unsigned int nr_init_grefs = nr_grant_frames * grefs_per_grant_frame;
	unsigned int nr_glist_frames = (nr_init_grefs + RPP - 1) / RPP;
	int ret = -ENOMEM;
	unsigned int i;
	for (i = 0; i < nr_glist_frames; i++) {
		gnttab_list[i] = reinterpret_cast<grant_ref_t *>(__get_free_page(GFP_KERNEL));
		if (!gnttab_list[i])
			goto ini_nomem;
	}

	ret = arch_gnttab_init(max_nr_grant_frames);
	if (ret < 0)
		goto ini_nomem;

	if (gnttab_setup() < 0) {
		ret = -ENODEV;
		goto ini_nomem;
	}

	for (grant_ref_t r = GNTTAB_NR_RESERVED_ENTRIES; r < nr_init_grefs - 1; r++)
		gnttab_entry(r) = r + 1;
	gnttab_entry(nr_init_grefs - 1) = GNTTAB_LIST_END;
	gnttab_free_count = nr_init_grefs - GNTTAB_NR_RESERVED_ENTRIES;
	gnttab_free_head = GNTTAB_NR_RESERVED_ENTRIES;

	printk(KERN_INFO "Grant table initialized\n");
	return 0;

ini_nomem:
	// i equals the number of list pages obtained, whether the loop stopped early or a later step
	// failed.
	while (i-- > 0)
		free_page((unsigned long)gnttab_list[i]);
	kfree(gnttab_list);
	gnttab_list = nullptr;
	return ret;
}
EXPORT_SYMBOL_GPL(gnttab_init);

/* ---- other domains' grants, as a back end maps and copies them ---- */

/*
 * A target the hypervisor has paged out answers "try again": the single
 * operation is repeated with growing sleeps, and given up on as a bad page.
 */
template <typename Op>
static void gnttab_retry_eagain_gop(unsigned int cmd, Op *gop, s16 *status, const char *func)
{
	// Sleeps 1, 2, up to 255 ms between tries, about 33 seconds in all, so callers must be able to
	// sleep. delay reaches 256 only if all 255 tries were answered with eagain, and the status
	// then becomes GNTST_bad_page so callers need not handle eagain.
	unsigned int delay = 1;
	do {
		BUG_ON(HYPERVISOR_grant_table_op(cmd, gop, 1));
		if (*status == GNTST_eagain)
			msleep(delay++);
	} while (*status == GNTST_eagain && delay < 256);

	if (delay >= 256) {
		pr_err("%s: %s eagain grant\n", func, current->comm);
		*status = GNTST_bad_page;
	}
}

// A failed hypercall is fatal, but a single operation's failure only shows in its status, which
// the caller has to check.
extern "C" void gnttab_batch_map(struct gnttab_map_grant_ref *batch, unsigned int count)
{
	if (HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, batch, count))
		BUG();
	for (struct gnttab_map_grant_ref *op = batch; op < batch + count; op++)
		if (op->status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, op, &op->status, __func__);
}
EXPORT_SYMBOL_GPL(gnttab_batch_map);

extern "C" void gnttab_batch_copy(struct gnttab_copy *batch, unsigned int count)
{
	if (HYPERVISOR_grant_table_op(GNTTABOP_copy, batch, count))
		BUG();
	for (struct gnttab_copy *op = batch; op < batch + count; op++)
		if (op->status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_copy, op, &op->status, __func__);
}
EXPORT_SYMBOL_GPL(gnttab_batch_copy);

// A return of 0 does not mean every page was mapped: each map_ops status must be checked. Only
// pages whose operation succeeded are marked foreign. Retries may sleep.
extern "C" int gnttab_map_refs(struct gnttab_map_grant_ref *map_ops, struct gnttab_map_grant_ref *kmap_ops,
			       struct page **pages, unsigned int count)
{
	const long ret = HYPERVISOR_grant_table_op(GNTTABOP_map_grant_ref, map_ops, count);
	if (ret)
		return (int)ret;

	for (unsigned int i = 0; i < count; i++) {
		if (map_ops[i].status == GNTST_eagain)
			gnttab_retry_eagain_gop(GNTTABOP_map_grant_ref, map_ops + i, &map_ops[i].status, __func__);
		if (map_ops[i].status == GNTST_okay) {
			/* The page now holds the other domain's frame: whose, and by which reference. */
			SetPageForeign(pages[i]);
			struct xen_page_foreign *foreign = xen_page_foreign(pages[i]);
			foreign->domid = map_ops[i].dom;
			foreign->gref = map_ops[i].ref;
		}
	}
	return set_foreign_p2m_mapping(map_ops, kmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_map_refs);

extern "C" int gnttab_unmap_refs(struct gnttab_unmap_grant_ref *unmap_ops, struct gnttab_unmap_grant_ref *kunmap_ops,
				 struct page **pages, unsigned int count)
{
	const long ret = HYPERVISOR_grant_table_op(GNTTABOP_unmap_grant_ref, unmap_ops, count);
	if (ret)
		return (int)ret;
	// Reached only when the hypercall itself succeeded; otherwise the pages keep their foreign
	// marks and private data.
	for (unsigned int i = 0; i < count; i++) {
		ClearPageForeign(pages[i]);
		set_page_private(pages[i], 0);
	}
	return clear_foreign_p2m_mapping(unmap_ops, kunmap_ops, pages, count);
}
EXPORT_SYMBOL_GPL(gnttab_unmap_refs);

static void gnttab_unmap_work(struct work_struct *work);

// Unmaps once no page has a reference beyond the owner's own, since pulling the mapping from under
// another user would break it. A single busy page postpones the whole batch. Nothing touches item
// after done, so done may release it.
static void __gnttab_unmap_refs_async(struct gntab_unmap_queue_data *item)
{
	for (unsigned int pc = 0; pc < item->count; pc++) {
		if (page_count(item->pages[pc]) > 1) {
			/* Someone still holds a page: look again later, a little later each time. */
			const unsigned long delay = 5 * (item->age + 1);
			schedule_delayed_work(&item->gnttab_work, msecs_to_jiffies(delay));
			return;
		}
	}
	const int ret = gnttab_unmap_refs(item->unmap_ops, item->kunmap_ops, item->pages, item->count);
	item->done(ret, item);
}

static void gnttab_unmap_work(struct work_struct *work)
{
	auto *item = container_of(to_delayed_work(work), struct gntab_unmap_queue_data, gnttab_work);
	// Age stops at its maximum instead of wrapping. The first wait is 5 ms, the next 10, then 15.
	if (item->age != ~0u)
		++item->age;
	__gnttab_unmap_refs_async(item);
}

// May call done before returning if no page is busy. Otherwise item and its arrays must stay valid
// until the delayed work calls it.
extern "C" void gnttab_unmap_refs_async(struct gntab_unmap_queue_data *item)
{
	INIT_DELAYED_WORK(&item->gnttab_work, gnttab_unmap_work);
	item->age = 0;
	__gnttab_unmap_refs_async(item);
}
EXPORT_SYMBOL_GPL(gnttab_unmap_refs_async);

namespace {
struct unmap_refs_callback_data {
	struct completion completion;
	int result;
};
} // namespace

static void unmap_refs_callback(int result, struct gntab_unmap_queue_data *data)
{
	auto *d = static_cast<struct unmap_refs_callback_data *>(data->data);
	d->result = result;
	complete(&d->completion);
}

// Replaces the item's data and done with its own and sleeps until the unmap has run. The result
// lives on this stack frame, so returning before the completion would let the callback write to a
// dead frame.
extern "C" int gnttab_unmap_refs_sync(struct gntab_unmap_queue_data *item)
{
	struct unmap_refs_callback_data data;
	init_completion(&data.completion);
	item->data = &data;
	item->done = &unmap_refs_callback;
	gnttab_unmap_refs_async(item);
	wait_for_completion(&data.completion);
	return data.result;
}
EXPORT_SYMBOL_GPL(gnttab_unmap_refs_sync);

extern "C" int gnttab_alloc_pages(int nr_pages, struct page **pages)
{
	const int ret = alloc_xenballooned_pages(nr_pages, pages);
	if (ret < 0)
		return ret;
	for (int i = 0; i < nr_pages; i++)
		SetPagePrivate(pages[i]);
	return 0;
}
EXPORT_SYMBOL_GPL(gnttab_alloc_pages);

// The private marks set at allocation are removed before the pages go back to the balloon.
extern "C" void gnttab_free_pages(int nr_pages, struct page **pages)
{
	for (int i = 0; i < nr_pages; i++)
		if (PagePrivate(pages[i]))
			ClearPagePrivate(pages[i]);
	free_xenballooned_pages(nr_pages, pages);
}
EXPORT_SYMBOL_GPL(gnttab_free_pages);

// In an auto-translated guest the guest's own frame number is already what Xen expects; otherwise
// it has to be translated.
static unsigned long page_gfn(struct page *page)
{
	const unsigned long pfn = page_to_pfn(page);
	return xen_feature(XENFEAT_auto_translated_physmap) ? pfn : pfn_to_gfn(pfn);
}

// Calls fn once, for the part of the range inside this one page. With 4096-byte pages, offset 5000
// becomes 904 and a length of 4000 is cut to 3192.
extern "C" void gnttab_foreach_grant_in_range(struct page *page, unsigned int offset, unsigned int len,
					      xen_grant_fn_t fn, void *data)
{
	offset &= PAGE_SIZE - 1;
	len = min_t(unsigned int, PAGE_SIZE - offset, len);
	fn(page_gfn(page), offset, len, data);
}
EXPORT_SYMBOL_GPL(gnttab_foreach_grant_in_range);

extern "C" void gnttab_foreach_grant(struct page **pages, unsigned int nr_grefs, xen_grant_fn_t fn, void *data)
{
	for (unsigned int i = 0; i < nr_grefs; i++)
		fn(page_gfn(pages[i]), 0, PAGE_SIZE, data);
}
EXPORT_SYMBOL_GPL(gnttab_foreach_grant);

static int __init __gnttab_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	/* An HVM guest's table waits for the platform PCI device. */
	if (xen_hvm_domain() && !xen_pvh_domain())
		return 0;
	return gnttab_init();
}
core_initcall_sync(__gnttab_init);
