/*
 * Debugging for the slab allocator, for caches created with debug flags or
 * picked by "slub_debug": red zones around objects, poisoned free objects and
 * padding, checks of free pointers and slab counters at allocation and free,
 * the call site and stack of every object's last allocation and free, the
 * per-call-site statistics built from them, the refusal to free an object
 * still linked on a list, and the "slub_debug" boot option itself. The fast
 * paths in slub.cpp reach this file only for such caches.
 */
#include "slub_internal.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/ctype.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/nodemask.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <asm/pgtable_64.h>
#include <asm/stacktrace.h>

extern "C" {
// Flags that kmem_cache_flags() ORs into the caches it picks; zero adds nothing to any cache.
int slub_debug;
// Null means that no name filter was given. Otherwise it points into the boot string just past the
// comma, so the text is not copied here.
char *slub_debug_slabs;
int disable_higher_order_debug;
}

namespace slub {

// The division rounds down, so the index is right even when p sits behind a left red zone. With
// size 256 and a pad of 64, object 2 starts at offset 576, and 576 / 256 is 2.
static inline unsigned int slab_index(void *p, struct kmem_cache *s, void *addr)
{
	return (unsigned int)(((char *)p - (char *)addr) / s->size);
}

/* ---------- debugging: reports ---------- */

static inline struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
	// The two track records follow the free pointer when that lies outside the object, and
	// otherwise start at inuse. With an offset of 64 the first record starts at byte 72.
	// print_trailer() and check_pad_bytes() repeat this sum, so a change of layout has to be made
	// in all three.
	char *p = (char *)object + (s->offset ? s->offset + sizeof(void *) : s->inuse);
	return (struct track *)p + alloc;
}

// Fills one record in place inside the object's metadata. An address of zero clears the record
// instead, and print_track() takes a zero addr to mean that nothing was recorded.
static void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr)
{
	struct track *p = get_track(s, object, alloc);

	if (!addr) {
		memset(p, 0, sizeof(*p));
		return;
	}
	/* The stack above the allocator's own three innermost frames; the walk's end mark is no caller. */
	struct stack_trace trace = {};
	trace.max_entries = TRACK_ADDRS_COUNT;
	trace.entries = p->addrs;
	trace.skip = 3;
	save_stack_trace(&trace);
	if (trace.nr_entries && p->addrs[trace.nr_entries - 1] == ULONG_MAX)
		trace.nr_entries--;
	// The slots may still hold the tail of an older, deeper stack. print_track() stops at the
	// first zero entry, so clearing the rest keeps old callers out of the new trace.
	for (unsigned int i = trace.nr_entries; i < TRACK_ADDRS_COUNT; i++)
		p->addrs[i] = 0;
	p->addr = addr;
	p->cpu = smp_processor_id();
	p->pid = current->pid;
	p->when = jiffies;
}

// Clears both records, so that a new object does not report whatever the page held before as its
// history.
void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, 0UL);
	set_track(s, object, TRACK_ALLOC, 0UL);
}

static void print_track(const char *s, struct track *t)
{
	if (!t->addr)
		return;
	pr_err("INFO: %s in %pS age=%lu cpu=%u pid=%d\n", s, (void *)t->addr, jiffies - t->when,
	       t->cpu, t->pid);
	for (int i = 0; i < TRACK_ADDRS_COUNT; i++) {
		if (t->addrs[i])
			pr_err("\t%pS\n", (void *)t->addrs[i]);
		else
			break;
	}
}

static void print_page_info(struct page *page)
{
	pr_err("INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", page, page->objects,
	       page->inuse, page->freelist, page->flags);
}

// Opens a report and taints the kernel. The taint is given as LOCKDEP_NOW_UNRELIABLE, so lock
// debugging is switched off from the first report on. The caller's format and arguments are passed
// through %pV and must be used before va_end().
static void slab_bug(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %pV\n", s->name, print_tainted(), &vaf);
	pr_err("-----------------------------------------------------------------------------\n\n");
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	va_end(args);
}

// Announces a repair. Unlike slab_bug() it sets no taint, since the report before it has done so.
static void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("FIX %s: %pV\n", s->name, &vaf);
	va_end(args);
}

static void print_section(const char *text, const void *addr, unsigned int length)
{
	print_hex_dump(KERN_ERR, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, 1);
}

// Dumps an object in memory order: left red zone, object, right red zone, then what remains behind
// the free pointer and the tracks. Here p is the start of the object itself, not of its left red
// zone.
static void print_trailer(struct kmem_cache *s, struct page *page, char *p)
{
	char *addr = (char *)page_address(page);
	unsigned int off;

	if (s->flags & SLAB_STORE_USER) {
		print_track("Allocated", get_track(s, p, TRACK_ALLOC));
		print_track("Freed", get_track(s, p, TRACK_FREE));
	}
	print_page_info(page);
	pr_err("INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));

	// Without a red zone, the 16 bytes before the object are shown instead, as an overrun from the
	// preceding object would appear there. The test against addr keeps the dump from starting
	// before the slab.
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone ", p - s->red_left_pad, s->red_left_pad);
	else if (p > addr + 16)
		print_section("Bytes b4 ", p - 16, 16);

	print_section("Object ", p, (unsigned int)min(s->object_size, (int)PAGE_SIZE));
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone ", p + s->object_size, s->inuse - s->object_size);

	// Walks past the free pointer and both tracks. Size also counts the left red zone, which lies
	// before p, so the pad is taken off before the comparison.
	off = s->offset ? s->offset + sizeof(void *) : s->inuse;
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	if (off != (unsigned int)(s->size - s->red_left_pad))
		print_section("Padding ", p + off, s->size - s->red_left_pad - off);
	dump_stack();
}

static void object_err(struct kmem_cache *s, struct page *page, char *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, page, object);
}

// Reports a fault of the slab as a whole, where no object pointer can be relied on for a dump. The
// message is cut to 99 characters by the buffer.
__printf(3, 4) void slab_err(struct kmem_cache *s, struct page *page, const char *fmt, ...)
{
	va_list args;
	char buf[100];

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	slab_bug(s, "%s", buf);
	print_page_info(page);
	dump_stack();
}

/* ---------- debugging: checks ---------- */

void init_object(struct kmem_cache *s, void *object, u8 val)
{
	// Writes the pattern that check_object() later expects for the same val: RED_INACTIVE for a
	// free object, RED_ACTIVE for one in use. The free pointer and the tracks are left alone if
	// they lie at or beyond inuse.
	u8 *p = (u8 *)object;

	if (s->flags & SLAB_RED_ZONE)
		memset(p - s->red_left_pad, val, s->red_left_pad);
	if (s->flags & SLAB_OBJECT_POISON) {
		// The last byte differs from the rest, so check_object() has to test it separately.
		memset(p, POISON_FREE, s->object_size - 1);
		p[s->object_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->object_size, val, s->inuse - s->object_size);
}

// Here "to" is exclusive, while the message prints the last byte included, hence the minus one.
static void restore_bytes(struct kmem_cache *s, const char *message, u8 data, void *from, void *to)
{
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, (char *)to - 1, data);
	memset(from, data, (char *)to - (char *)from);
}

// Returns 1 if all bytes equal value. Otherwise it reports the damage, repairs it and still
// returns 0, so the caller decides whether repaired damage rejects the object.
static int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object, const char *what,
				  u8 *start, unsigned int value, unsigned int bytes)
{
	u8 *fault = (u8 *)memchr_inv(start, value, bytes);
	if (!fault)
		return 1;

	// Moves end back to just behind the last wrong byte. If bytes 2 and 5 of an 8-byte zone are
	// wrong, fault is start + 2 and end becomes start + 6, so bytes 2 to 5 are reported and
	// restored.
	u8 *end = start + bytes;
	while (end > fault && end[-1] == value)
		end--;

	slab_bug(s, "%s overwritten", what);
	pr_err("INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, page, (char *)object);
	restore_bytes(s, what, (u8)value, fault, end);
	return 0;
}

// Checks the filler between the last metadata and the end of the object's slot. The start is
// inuse, plus a pointer if the free pointer is outside the object, plus two tracks if they are
// stored. If that already reaches the end of the slot, there is nothing to check.
static int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
{
	unsigned long off = s->inuse;

	if (s->offset)
		off += sizeof(void *);
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	if ((long)(s->size - s->red_left_pad) == (long)off)
		return 1;
	return check_bytes_and_report(s, page, p, "Object padding", p + off, POISON_PADDING,
				      (unsigned int)(s->size - s->red_left_pad - off));
}

// Checks the bytes at the end of the slab that are too few for another object.
int slab_pad_check(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_POISON))
		return 1;

	u8 *start = (u8 *)page_address(page);
	int length = (int)(PAGE_SIZE << slab_page_order(page)) - s->reserved;
	u8 *end = start + length;
	// With 4096 bytes, nothing reserved and a size of 384, ten objects take 3840 bytes and the
	// remainder is 256. A remainder of zero means there is no tail.
	int remainder = length % s->size;
	if (!remainder)
		return 1;

	/* The tail is fixed before end moves back over the correct bytes. */
	u8 *tail = end - remainder;
	u8 *fault = (u8 *)memchr_inv(tail, POISON_PADDING, remainder);
	if (!fault)
		return 1;
	while (end > fault && end[-1] == POISON_PADDING)
		end--;

	slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, end - 1);
	print_section("Padding ", tail, remainder);
	restore_bytes(s, "slab padding", POISON_PADDING, tail, end);
	return 0;
}

// Tells whether a pointer is the exact start of an object in this slab. Null passes, because it is
// the normal end of a free chain.
static int check_valid_pointer(struct kmem_cache *s, struct page *page, void *object)
{
	if (!object)
		return 1;
	char *base = (char *)page_address(page);
	char *o = (char *)object;
	// Slots are counted from their left red zone. With size 256 and a pad of 64, base + 320
	// becomes offset 256 and is accepted, while base + 256 becomes 192 and is refused.
	if (s->flags & SLAB_RED_ZONE)
		o -= s->red_left_pad;
	if (o < base || o >= base + page->objects * s->size || (o - base) % s->size)
		return 0;
	return 1;
}

// Checks an object against the state the caller claims for it through val. Red zone, poison and
// free pointer faults return 0; damaged padding is reported and repaired but does not reject the
// object.
int check_object(struct kmem_cache *s, struct page *page, void *object, u8 val)
{
	u8 *p = (u8 *)object;
	u8 *endobject = p + s->object_size;

	if (s->flags & SLAB_RED_ZONE) {
		if (!check_bytes_and_report(s, page, p, "Redzone", p - s->red_left_pad, val,
					    s->red_left_pad))
			return 0;
		if (!check_bytes_and_report(s, page, p, "Redzone", endobject, val,
					    s->inuse - s->object_size))
			return 0;
	} else if ((s->flags & SLAB_POISON) && s->object_size < s->inuse) {
		// These bytes are not written by init_object() when there is no red zone, so they must
		// still hold the padding pattern whatever state the object is in.
		check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_PADDING,
				       s->inuse - s->object_size);
	}

	if (s->flags & SLAB_POISON) {
		// The poison is tested just for a free object, as the contents of one in use belong to its
		// owner.
		if (val != RED_ACTIVE && (s->flags & SLAB_OBJECT_POISON) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE, s->object_size - 1) ||
		     !check_bytes_and_report(s, page, p, "Poison", p + s->object_size - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, page, p);
	}

	// With offset zero the free pointer shares the object's own bytes, so while the object is in
	// use there is the owner's data there and no link to check.
	if (!s->offset && val == RED_ACTIVE)
		return 1;

	if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, (char *)p, "Freepointer corrupt");
		// Ends the chain here, so that a later walk does not follow the bad link. Free objects
		// behind it can no longer be reached through this one.
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

// Checks the page's own counters before anything relies on them. It comes first in the allocation,
// free and validation checks, because check_valid_pointer() and the freelist walk take
// page->objects as their bound.
static int check_slab(struct kmem_cache *s, struct page *page)
{
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
	// The limit is recomputed from the order and the object size, so a corrupted objects field is
	// not measured against itself.
	int maxobj = order_objects(slab_page_order(page), s->size, s->reserved);
	if ((int)page->objects > maxobj) {
		slab_err(s, page, "objects %u > max %u", page->objects, maxobj);
		return 0;
	}
	if (page->inuse > page->objects) {
		slab_err(s, page, "inuse %u > max %u", page->inuse, page->objects);
		return 0;
	}
	slab_pad_check(s, page);
	return 1;
}

// Walks the free chain for search and returns 1 as soon as it is found, without checking the
// counters. With a null search the whole chain is walked and the counters are repaired; the result
// is then 1, or 0 if the freelist had to be dropped. The caller must hold off changes to the slab.
static int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	int nr = 0;
	void *fp = page->freelist;
	void *object = nullptr;

	// The bound on nr ends the walk even if corrupted links form a loop.
	while (fp && nr <= (int)page->objects) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, page, fp)) {
			// A bad link found in an object is cut there, keeping the good part of the chain. If
			// the head itself is bad there is no good part: the freelist is emptied and all
			// objects count as used, so nothing more is handed out from this slab.
			if (object) {
				object_err(s, page, (char *)object, "Freechain corrupt");
				set_freepointer(s, object, nullptr);
			} else {
				slab_err(s, page, "Freepointer corrupt");
				page->freelist = nullptr;
				page->inuse = page->objects;
				slab_fix(s, "Freelist cleared");
				return 0;
			}
			break;
		}
		object = fp;
		fp = get_freepointer(s, object);
		nr++;
	}

	int max_objects = order_objects(slab_page_order(page), s->size, s->reserved);
	// The order may have room for more objects than a slab is allowed. Without the clamp, a
	// correct slab of very small objects would be reported and its count raised too far.
	if (max_objects > MAX_OBJS_PER_PAGE)
		max_objects = MAX_OBJS_PER_PAGE;
	if ((int)page->objects != max_objects) {
		slab_err(s, page, "Wrong number of objects. Found %d but should be %d", page->objects,
			 max_objects);
		page->objects = max_objects;
		slab_fix(s, "Number of objects adjusted.");
	}
	// The objects not found on the chain must be those in use. With 16 objects and a chain cut
	// after 5, inuse has to be 11.
	if ((int)page->inuse != (int)page->objects - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", page->inuse,
			 (int)page->objects - nr);
		page->inuse = page->objects - nr;
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

static void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
		page->inuse, page->freelist);
	// The contents are dumped on free alone. free_debug_processing() calls this before
	// init_object(), so the dump still shows the owner's last data rather than poison.
	if (!alloc)
		print_hex_dump(KERN_INFO, "Object ", DUMP_PREFIX_ADDRESS, 16, 1, object,
			       s->object_size, 1);
	dump_stack();
}

// Puts a new object into the free state with empty tracks, so that the RED_INACTIVE check at its
// first allocation finds the pattern it expects.
void setup_object_debug(struct kmem_cache *s, struct page *page, void *object)
{
	if (!object_debug_setup(s))
		return;
	init_object(s, object, RED_INACTIVE);
	init_tracking(s, object);
}

// The order matters: the slab's bounds are checked before the pointer is measured against them,
// and the pointer before the object behind it is examined.
static int alloc_consistency_checks(struct kmem_cache *s, struct page *page, void *object)
{
	if (!check_slab(s, page))
		return 0;
	if (!check_valid_pointer(s, page, object)) {
		object_err(s, page, (char *)object, "Freelist Pointer check fails");
		return 0;
	}
	if (!check_object(s, page, object, RED_INACTIVE))
		return 0;
	return 1;
}

// Returns 1 if the object may be handed out. The checks must run before init_object() changes the
// red zones to RED_ACTIVE, since they expect the free pattern.
int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr)
{
	if ((s->flags & SLAB_SANITY_CHECKS) && !alloc_consistency_checks(s, page, object)) {
		// Takes the rest of the slab out of use by making it look full. If the page is no slab
		// page, these fields are not the allocator's to write, so it is left alone.
		if (PageSlab(page)) {
			slab_fix(s, "Marking all objects used");
			page->inuse = page->objects;
			page->freelist = nullptr;
		}
		return 0;
	}
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_ALLOC, addr);
	trace(s, page, object, 1);
	init_object(s, object, RED_ACTIVE);
	return 1;
}

/*
 * Whether a word an object holds may be followed as a list link: an aligned
 * kernel address where a read has no side effect (the direct map, the image,
 * modules; not vmalloc space, where device registers are mapped too).
 */
static bool plain_kernel_pointer(unsigned long p)
{
#ifdef __VARNO_HOST_TEST
	/* Host tests have no kernel address space to tell: nothing is followed. */
	return false;
#endif
	if (p & (sizeof(void *) - 1))
		return false;
	if (p >= __START_KERNEL_map && p < __START_KERNEL_map + KERNEL_IMAGE_SIZE)
		return true;
	if (p >= MODULES_VADDR && p < MODULES_END)
		return true;
	return virt_addr_valid(p);
}

/*
 * Offset of a link pair in the object that its neighbours still point back
 * at (the next one's second word and the previous one's first word), or -1.
 * That is a list_head still on a list, a head whose list is not empty, or an
 * hlist_node with a successor; a list entirely inside the object (an empty
 * head included) is no concern of anyone else and does not count. Neighbours
 * are read without trusting them: the object may hold any data.
 */
static long linked_list_node(const void *object, unsigned int size)
{
	const unsigned long start = (unsigned long)object, end = start + size;
	const unsigned long *w = (const unsigned long *)object;

	if (start & (sizeof(void *) - 1))
		return -1;
	// Each aligned word and its successor are tried as a pair. A list_head at byte 16 is found
	// with i = 2, if next->prev and prev->next both hold the address of w[2].
	for (unsigned int i = 0; i + 1 < size / sizeof(long); i++) {
		unsigned long next = w[i], prev = w[i + 1], self = (unsigned long)&w[i], back;

		if (!plain_kernel_pointer(next) || !plain_kernel_pointer(prev))
			continue;
		// Skipped only if both links stay inside the object. One neighbour outside is enough for
		// the pair to be examined.
		if (next >= start && next < end && prev >= start && prev < end)
			continue;
		// The address may be stale, so the read goes through probe_kernel_read(), which returns an
		// error on a fault instead of crashing.
		if (probe_kernel_read(&back, (const void *)(next + sizeof(long)), sizeof(back)) ||
		    back != self)
			continue;
		if (probe_kernel_read(&back, (const void *)prev, sizeof(back)) || back != self)
			continue;
		return (long)(i * sizeof(long));
	}
	return -1;
}

// Decides whether an object may be freed. The pointer is validated first, because the later steps
// read the object through it. The freelist is searched before the contents are checked, so a
// double free is reported as such and not as a damaged red zone.
static int free_consistency_checks(struct kmem_cache *s, struct page *page, void *object)
{
	if (!check_valid_pointer(s, page, object)) {
		slab_err(s, page, "Invalid object pointer 0x%p", object);
		return 0;
	}
	if (on_freelist(s, page, object)) {
		object_err(s, page, (char *)object, "Object already free");
		return 0;
	}
	if (!check_object(s, page, object, RED_ACTIVE))
		return 0;
	// The page belongs to another cache, to none, or is no slab page at all. The object is refused
	// in each case; the branches only choose the message.
	if (page->slab_cache != s) {
		if (!PageSlab(page)) {
			slab_err(s, page, "Attempt to free object(0x%p) outside of slab", object);
		} else if (!page->slab_cache) {
			pr_err("SLUB <none>: no slab for object 0x%p.\n", object);
			dump_stack();
		} else {
			object_err(s, page, (char *)object, "page slab pointer corrupt.");
		}
		return 0;
	}
	/*
	 * Freed while still linked, the object would be reused under its
	 * neighbours' links: it is kept, and the list stays whole.
	 */
	if (long off = linked_list_node(object, s->object_size); off >= 0) {
		char reason[64];
		snprintf(reason, sizeof(reason), "Object still linked on a list at offset %ld", off);
		object_err(s, page, (char *)object, reason);
		return 0;
	}
	return 1;
}

// Processes a chain of objects from head to tail that are freed together, and returns 1 if all of
// them passed. The node's list_lock is taken before the slab lock, with interrupts off, and both
// are held throughout, so the freelist and counters cannot change under the checks.
int free_debug_processing(struct kmem_cache *s, struct page *page, void *head, void *tail,
			  int bulk_cnt, unsigned long addr)
{
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	void *object = head;
	int cnt = 0;
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&n->list_lock, flags);
	slab_lock(page);

	if ((s->flags & SLAB_SANITY_CHECKS) && !check_slab(s, page))
		goto out;

next_object:
	cnt++;
	// The first refused object ends the whole run. If the second of three fails, cnt is 2 against
	// a bulk_cnt of 3, so the count message below is printed too, and the result is 0 for the
	// chain.
	if ((s->flags & SLAB_SANITY_CHECKS) && !free_consistency_checks(s, page, object))
		goto out;
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	trace(s, page, object, 0);
	// The object must be marked free after its RED_ACTIVE check and after the trace. The link to
	// the next object is read after this fill, so the free pointer must lie outside the bytes that
	// init_object() writes.
	init_object(s, object, RED_INACTIVE);
	if (object != tail) {
		object = get_freepointer(s, object);
		goto next_object;
	}
	ret = 1;

out:
	if (cnt != bulk_cnt)
		slab_err(s, page, "Bulk freelist count(%d) invalid(%d)", bulk_cnt, cnt);
	slab_unlock(page);
	raw_spin_unlock_irqrestore(&n->list_lock, flags);
	if (!ret)
		slab_fix(s, "Object at 0x%p not freed", object);
	return ret;
}

/* ---------- validation and call-site statistics ---------- */

static void get_map(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	// Sets a bit for each object on the freelist; the caller clears the map first. The links are
	// followed unchecked, which is why validate_slab() runs on_freelist() before it.
	char *addr = (char *)page_address(page);
	for (void *p = page->freelist; p; p = get_freepointer(s, p))
		__set_bit(slab_index(p, s, addr), map);
}

// Checks the free objects against RED_INACTIVE, then the others against RED_ACTIVE, and stops at
// the first failure. The null search makes on_freelist() walk and repair the whole chain first.
static int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	char *addr = (char *)page_address(page);

	if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
		return 0;

	bitmap_zero(map, page->objects);
	get_map(s, page, map);
	// Starts at the first object proper, past its left red zone if there is one; adding size then
	// leads from object to object.
	char *p = (char *)fixup_red_left(s, addr);
	for (unsigned int i = 0; i < page->objects; i++, p += s->size)
		if (test_bit(i, map) && !check_object(s, page, p, RED_INACTIVE))
			return 0;
	p = (char *)fixup_red_left(s, addr);
	for (unsigned int i = 0; i < page->objects; i++, p += s->size)
		if (!test_bit(i, map) && !check_object(s, page, p, RED_ACTIVE))
			return 0;
	return 1;
}

static void validate_slab_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	slab_lock(page);
	validate_slab(s, page, map);
	slab_unlock(page);
}

static unsigned long validate_slab_node(struct kmem_cache *s, struct kmem_cache_node *n,
					unsigned long *map)
{
	unsigned long count = 0;
	struct page *page;

	RawSpinLockIrqSave guard(n->list_lock);
	list_for_each_entry(page, &n->partial, lru) {
		validate_slab_slab(s, page, map);
		count++;
	}
	// The count is not reset between the two lists: here it covers the partial slabs, and after
	// the full list it is compared with the node's total. A slab still held by a CPU is on neither
	// list, so validate_slab_cache() calls flush_all() beforehand.
	if (count != n->nr_partial)
		pr_err("SLUB %s: %ld partial slabs counted but counter=%ld\n", s->name, (long)count,
		       (long)n->nr_partial);
	if (s->flags & SLAB_STORE_USER) {
		list_for_each_entry(page, &n->full, lru) {
			validate_slab_slab(s, page, map);
			count++;
		}
		if (count != (unsigned long)atomic_long_read(&n->nr_slabs))
			pr_err("SLUB: %s %ld slabs counted but counter=%ld\n", s->name, (long)count,
			       (long)atomic_long_read(&n->nr_slabs));
	}
	return count;
}

// One row of the statistics: the objects whose track names the same call address. Times are ages
// in jiffies, and nodes are those of the objects' memory, not of the CPUs that made the calls.
struct location {
	unsigned long count;
	unsigned long addr;
	long long sum_time;
	long min_time;
	long max_time;
	long min_pid;
	long max_pid;
	DECLARE_BITMAP(cpus, NR_CPUS);
	nodemask_t nodes;
};

// A growing table of rows, kept sorted by addr without duplicates. Max is its capacity in rows and
// count the number in use.
struct loc_track {
	unsigned long max;
	unsigned long count;
	struct location *loc;
};

// The page order is worked out again from max, so max must still describe the block in loc when
// this is called. A max of zero means that nothing was allocated.
static void free_loc_track(struct loc_track *t)
{
	if (t->max)
		free_pages((unsigned long)t->loc, slab_get_order(sizeof(struct location) * t->max));
}

static int alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
	int order = slab_get_order(sizeof(struct location) * max);
	struct location *l = (struct location *)__get_free_pages(flags, order);
	if (!l)
		return 0;
	// The old block is released before max and loc are changed, as free_loc_track() needs the old
	// values. If the allocation fails, the table stays as it was.
	if (t->count) {
		memcpy(l, t->loc, sizeof(struct location) * t->count);
		free_loc_track(t);
	}
	t->max = max;
	t->loc = l;
	return 1;
}

static int add_location(struct loc_track *t, struct kmem_cache *s, const struct track *track)
{
	// Binary search with start just below and end just above the candidates. For 3 rows the first
	// probe is -1 + 5 / 2 = 1. If addr is larger than all, the probes go on to 2 and then 3, which
	// equals end: the loop stops and pos is where the new row belongs. An empty table gives 0 at
	// once.
	long start = -1, end = (long)t->count, pos;
	struct location *l;
	unsigned long caddr;
	unsigned long age = jiffies - track->when;

	for (;;) {
		pos = start + (end - start + 1) / 2;
		if (pos == end)
			break;
		caddr = t->loc[pos].addr;
		if (track->addr == caddr) {
			l = &t->loc[pos];
			l->count++;
			// A cleared track has a zero time, and its age, pid and CPU mean nothing. Merged into
			// an existing row, it adds to the count and the nodes alone.
			if (track->when) {
				l->sum_time += age;
				if ((long)age < l->min_time)
					l->min_time = age;
				if ((long)age > l->max_time)
					l->max_time = age;
				if (track->pid < l->min_pid)
					l->min_pid = track->pid;
				if (track->pid > l->max_pid)
					l->max_pid = track->pid;
				__set_bit(track->cpu, l->cpus);
			}
			node_set(page_to_nid(slab_virt_to_head_page(track)), l->nodes);
			return 1;
		}
		if (track->addr < caddr)
			end = pos;
		else
			start = pos;
	}

	// Called under the node's list_lock with interrupts off, so the allocation must not sleep. If
	// it fails, process_slab() ignores the result and the call site is missing from the output.
	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return 0;

	// The row address is taken after the table may have moved. The rows from pos on are shifted up
	// by one to keep the order.
	l = t->loc + pos;
	if (pos < (long)t->count)
		memmove(l + 1, l, (t->count - pos) * sizeof(struct location));
	t->count++;
	l->count = 1;
	l->addr = track->addr;
	l->sum_time = age;
	l->min_time = age;
	l->max_time = age;
	l->min_pid = track->pid;
	l->max_pid = track->pid;
	bitmap_zero(l->cpus, NR_CPUS);
	__set_bit(track->cpu, l->cpus);
	nodes_clear(l->nodes);
	node_set(page_to_nid(slab_virt_to_head_page(track)), l->nodes);
	return 1;
}

// Counts the objects in use, whichever track is asked for. For the free track this gives the last
// free before the current use; an object never freed has a zero address and ends up in the
// "<not-available>" row.
static void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page,
			 enum track_item alloc, unsigned long *map)
{
	char *addr = (char *)page_address(page);

	bitmap_zero(map, page->objects);
	get_map(s, page, map);
	char *p = (char *)fixup_red_left(s, addr);
	for (unsigned int i = 0; i < page->objects; i++, p += s->size)
		if (!test_bit(i, map))
			add_location(t, s, get_track(s, p, alloc));
}

} // namespace slub

using namespace slub;

extern "C" {

unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
			       void (*ctor)(void *))
{
	// The filter is a single prefix: "kmalloc" also picks "kmalloc-64". With a filter set, a cache
	// without a name is not picked. The flags are only added, so what the cache asked for itself
	// remains.
	if (slub_debug && (!slub_debug_slabs ||
			   (name && !strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)))))
		flags |= slub_debug;
	return flags;
}

/* Checks every slab of every node ("validate"); 0, or -ENOMEM without a bitmap. */
int validate_slab_cache(struct kmem_cache *s)
{
	// One map serves all slabs in turn, so it is sized for the largest number of objects a slab of
	// this cache can have.
	unsigned long *map = (unsigned long *)kmalloc_array(BITS_TO_LONGS(oo_objects(s->max)),
							    sizeof(unsigned long), GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	flush_all(s);
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (n)
			validate_slab_node(s, n, map);
	}
	kfree(map);
	return 0;
}

/* The "alloc_calls" / "free_calls" text of a cache with SLAB_STORE_USER. */
int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc)
{
	int len = 0;
	struct loc_track t = { 0, 0, nullptr };
	unsigned long *map = (unsigned long *)kmalloc_array(BITS_TO_LONGS(oo_objects(s->max)),
							    sizeof(unsigned long), GFP_KERNEL);

	// Either allocation may have failed. A null map is fine for kfree(), and a failed table has
	// left nothing to release.
	if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(struct location), GFP_TEMPORARY)) {
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	// Slabs held by CPUs are on no node list, so they have to be given back before the lists are
	// walked.
	flush_all(s);

	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		struct page *page;

		if (!n || !atomic_long_read(&n->nr_slabs))
			continue;
		RawSpinLockIrqSave guard(n->list_lock);
		list_for_each_entry(page, &n->partial, lru)
			process_slab(&t, s, page, alloc, map);
		list_for_each_entry(page, &n->full, lru)
			process_slab(&t, s, page, alloc, map);
	}

	for (unsigned long i = 0; i < t.count; i++) {
		struct location *l = &t.loc[i];

		if (len > 3758) /* room for one more line with its symbol */
			break;
		len += sprintf(buf + len, "%7ld ", (long)l->count);
		if (l->addr)
			len += sprintf(buf + len, "%pS", (void *)l->addr);
		else
			len += sprintf(buf + len, "<not-available>");
		// The sum equals the minimum for a single object, and one number is enough. Otherwise
		// minimum, average and maximum are printed: ages 10, 20 and 60 give "age=10/30/60".
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time,
				       (long)(l->sum_time / (long long)l->count), l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
		// The test on len keeps the size passed below positive: at most 4035 of 4096 bytes are
		// used, which leaves at least 11. The 50 bytes held back are for the end of the line.
		if (num_online_cpus() > 1 && !bitmap_empty(l->cpus, nr_cpu_ids) &&
		    len < (int)PAGE_SIZE - 60)
			len += scnprintf(buf + len, PAGE_SIZE - len - 50, " cpus=%*pbl",
					 (int)nr_cpu_ids, l->cpus);
		if (nr_online_nodes > 1 && !nodes_empty(l->nodes) && len < (int)PAGE_SIZE - 60)
			len += scnprintf(buf + len, PAGE_SIZE - len - 50, " nodes=%*pbl",
					 (int)MAX_NUMNODES, l->nodes.bits);
		len += sprintf(buf + len, "\n");
	}

	free_loc_track(&t);
	kfree(map);
	// The table has been released, but its count is still in the local struct. With no rows len is
	// zero, so the text goes to the start of buf.
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}

// Parses what follows "slub_debug". Nothing at all selects the default flags for all caches, "=-"
// selects none, "=zp,dentry" red zones and poison for names starting with "dentry", and "=,dentry"
// the default flags for those names.
int __init setup_slub_debug(char *str)
{
	slub_debug = DEBUG_DEFAULT_FLAGS;
	// Steps over the '='. When the option stands alone, the first comparison already fails and the
	// byte behind the terminator is not read.
	if (*str++ != '=' || !*str)
		goto out;
	if (*str == ',')
		goto check_slabs;
	// Letters replace the defaults rather than add to them, so the flags start again from zero.
	slub_debug = 0;
	if (*str == '-')
		goto out;
	for (; *str && *str != ','; str++) {
		switch (tolower(*str)) {
		case 'f':
			slub_debug |= SLAB_SANITY_CHECKS;
			break;
		case 'z':
			slub_debug |= SLAB_RED_ZONE;
			break;
		case 'p':
			slub_debug |= SLAB_POISON;
			break;
		case 'u':
			slub_debug |= SLAB_STORE_USER;
			break;
		case 't':
			slub_debug |= SLAB_TRACE;
			break;
		case 'a':
			break;
		case 'o':
			disable_higher_order_debug = 1;
			break;
		default:
			// An unknown letter is reported and skipped; the letters around it still count.
			pr_err("slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
out:
	// Tells the boot code that the option was handled.
	return 1;
}
__setup("slub_debug", setup_slub_debug);

} // extern "C"
