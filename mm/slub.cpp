/*
 * The slab allocator: fixed-size objects cut from slabs of 2^order pages.
 *
 * Each processor owns one slab per cache ("frozen"): allocation and local
 * free swap the processor's (freelist, tid) pair with one 16-byte
 * compare-and-exchange and need neither locks nor disabled interrupts; tid
 * grows by TID_STEP at every change, so a task preempted half-way fails its
 * exchange and retries. Slabs not owned by a processor sit on their node's
 * partial list under the node's raw list_lock; frees from other processors
 * go straight onto the slab's own free list with a 16-byte exchange of
 * (freelist, counters).
 *
 * Slab pages emptied while interrupts are disabled are parked on a
 * per-processor list and handed back to the page allocator once interrupts
 * are on again: the page allocator takes sleeping locks in this kernel.
 */
#include "slab.h"

#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/cmdline.h>
#include <varno/ctype.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/page-flags.h>
#include <varno/page_ext.h>
#include <varno/notifier.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/ratelimit.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmstat.h>
#include <varno/atomic.h>
#include <asm/pgtable_64.h>

namespace {

constexpr unsigned long TID_STEP = 512;
constexpr int MAX_OBJS_PER_PAGE = 32767;
constexpr int DEBUG_DEFAULT_FLAGS = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
/* Reclaim and placement constraints: all a slab page request passes on. */
constexpr gfp_t SLAB_PAGE_GFP_MASK = GFP_RECLAIM_MASK | GFP_CONSTRAINT_MASK;
static_assert(SLAB_PAGE_GFP_MASK == 0x24f3ee0);
constexpr unsigned long SLAB_NO_CMPXCHG = SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE;

/* The slab's 32-bit counters word (inuse, objects, frozen) with _refcount behind it. */
union SlabCounters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
		int refcount;
	};
};

} // namespace

/* Slab pages emptied with interrupts off, waiting for the page allocator. */
struct slub_free_list {
	raw_spinlock_t lock;
	struct list_head list;
};

DEFINE_PER_CPU(struct slub_free_list, slub_free_list);

extern "C" {
int slub_min_order;
int slub_max_order = 3;
int slub_min_objects;
int slub_debug;
char *slub_debug_slabs;
int disable_higher_order_debug;
}

namespace {

/* ---------- small helpers ---------- */

inline bool kmem_cache_debug(const struct kmem_cache *s) { return s->flags & SLAB_DEBUG_FLAGS; }

inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node]; }

inline struct kmem_cache_order_objects oo_make(int order, unsigned long size, int reserved)
{
	struct kmem_cache_order_objects x = { ((unsigned long)order << 16) +
					      ((PAGE_SIZE << order) - reserved) / size };
	return x;
}

inline void *fixup_red_left(struct kmem_cache *s, void *p)
{
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE))
		p = (char *)p + s->red_left_pad;
	return p;
}

inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	return *(void **)((char *)object + s->offset);
}

inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	*(void **)((char *)object + s->offset) = fp;
}

inline void prefetch_freepointer(const struct kmem_cache *s, void *object)
{
	if (object)
		__builtin_prefetch((char *)object + s->offset);
}

inline unsigned int slab_index(void *p, struct kmem_cache *s, void *addr)
{
	return (unsigned int)(((char *)p - (char *)addr) / s->size);
}

inline int order_objects(int order, unsigned long size, int reserved)
{
	return (int)(((PAGE_SIZE << order) - reserved) / size);
}

inline unsigned long next_tid(unsigned long tid) { return tid + TID_STEP; }

inline int slab_page_order(struct page *page) { return compound_order(page); }

inline bool slab_pfmemalloc(struct page *page) { return PageActive(page); }

inline unsigned long page_counters(struct page *page)
{
	return AtomicRef(page->counters).load(MemoryOrder::Relaxed);
}

/* ---------- 16-byte exchanges ---------- */

inline bool cmpxchg16(void *ptr, unsigned long o1, unsigned long o2, unsigned long n1,
		      unsigned long n2)
{
	bool ok;
	asm volatile("lock cmpxchg16b %1"
		     : "=@ccz"(ok), "+m"(*(unsigned __int128 *)ptr), "+a"(o1), "+d"(o2)
		     : "b"(n1), "c"(n2)
		     : "memory");
	return ok;
}

/*
 * The processor's (freelist, tid) pair. Kernel: addressed through %gs, so
 * the exchange hits whichever processor the task runs on at that instant
 * and a stale tid makes it fail. Host: the thread's own copy.
 */
inline bool this_cpu_cmpxchg_double(struct kmem_cache *s, void *o1, unsigned long o2, void *n1,
				    unsigned long n2)
{
#ifdef __VARNO_HOST_TEST
	return cmpxchg16(this_cpu_ptr(s->cpu_slab), (unsigned long)o1, o2, (unsigned long)n1, n2);
#else
	bool ok;
	unsigned long a = (unsigned long)o1, d = o2;
	asm volatile("cmpxchg16b %%gs:%1"
		     : "=@ccz"(ok), "+m"(*(unsigned __int128 *)s->cpu_slab), "+a"(a), "+d"(d)
		     : "b"((unsigned long)n1), "c"(n2)
		     : "memory");
	return ok;
#endif
}

inline void slab_lock(struct page *page)
{
	preempt_disable();
	while (AtomicRef(page->flags).fetch_or(1UL << PG_locked, MemoryOrder::Acquire) & (1UL << PG_locked)) {
		preempt_enable();
		while (AtomicRef(page->flags).load(MemoryOrder::Relaxed) & (1UL << PG_locked))
			cpu_relax();
		preempt_disable();
	}
}

inline void slab_unlock(struct page *page)
{
	AtomicRef(page->flags).fetch_and(~(1UL << PG_locked), MemoryOrder::Release);
	preempt_enable();
}

/* Only the 32 bits of inuse/objects/frozen: _refcount belongs to the page allocator. */
inline void set_page_slub_counters(struct page *page, unsigned long counters_new)
{
	SlabCounters c;
	c.counters = counters_new;
	page->inuse = c.inuse;
	page->objects = c.objects;
	page->frozen = c.frozen;
}

bool cmpxchg_locked(struct kmem_cache *s, struct page *page, void *freelist_old,
		    unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	bool ok = false;

	slab_lock(page);
	if (page->freelist == freelist_old && page->counters == counters_old) {
		page->freelist = freelist_new;
		set_page_slub_counters(page, counters_new);
		ok = true;
	}
	slab_unlock(page);
	return ok;
}

/*
 * One attempt at swapping the free list and counters together. Without the
 * double-word instruction the slab lock stands in; a caller whose interrupts
 * may be on asks for them off around it, so an interrupt on this processor
 * cannot spin on a lock its own context holds.
 */
static bool cmpxchg_slab_once(struct kmem_cache *s, struct page *page, void *freelist_old,
			      unsigned long counters_old, void *freelist_new,
			      unsigned long counters_new, bool irqs_may_be_on)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE)
		return cmpxchg16(&page->freelist, (unsigned long)freelist_old, counters_old,
				 (unsigned long)freelist_new, counters_new);
	if (!irqs_may_be_on)
		return cmpxchg_locked(s, page, freelist_old, counters_old, freelist_new, counters_new);

	unsigned long flags;
	local_irq_save(flags);
	bool ok = cmpxchg_locked(s, page, freelist_old, counters_old, freelist_new, counters_new);
	local_irq_restore(flags);
	return ok;
}

/* Interrupts already disabled. */
bool __cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
			   unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	if (cmpxchg_slab_once(s, page, freelist_old, counters_old, freelist_new, counters_new, false))
		return true;
	cpu_relax();
	return false;
}

bool cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
			 unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	if (cmpxchg_slab_once(s, page, freelist_old, counters_old, freelist_new, counters_new, true))
		return true;
	cpu_relax();
	return false;
}

/* ---------- node accounting ---------- */

inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	if (n) {
		atomic_long_add(1, &n->nr_slabs);
		atomic_long_add(objects, &n->total_objects);
	}
}

inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	atomic_long_add(-1, &n->nr_slabs);
	atomic_long_add(-objects, &n->total_objects);
}

inline void add_partial(struct kmem_cache_node *n, struct page *page, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->lru, &n->partial);
	else
		list_add(&page->lru, &n->partial);
}

inline void remove_partial(struct kmem_cache_node *n, struct page *page)
{
	list_del(&page->lru);
	n->nr_partial--;
}

inline void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_add(&page->lru, &n->full);
}

inline void remove_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_del(&page->lru);
}

void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	raw_spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

/* ---------- debugging: reports ---------- */

inline struct track *get_track(struct kmem_cache *s, void *object, enum track_item alloc)
{
	char *p = (char *)object + (s->offset ? s->offset + sizeof(void *) : s->inuse);
	return (struct track *)p + alloc;
}

void set_track(struct kmem_cache *s, void *object, enum track_item alloc, unsigned long addr)
{
	struct track *p = get_track(s, object, alloc);

	if (!addr) {
		memset(p, 0, sizeof(*p));
		return;
	}
	/* STAND-IN: no stack walker yet; only the call site itself is kept. */
	memset(p->addrs, 0, sizeof(p->addrs));
	p->addr = addr;
	p->cpu = smp_processor_id();
	p->pid = current->pid;
	p->when = jiffies;
}

void init_tracking(struct kmem_cache *s, void *object)
{
	if (!(s->flags & SLAB_STORE_USER))
		return;
	set_track(s, object, TRACK_FREE, 0UL);
	set_track(s, object, TRACK_ALLOC, 0UL);
}

void print_track(const char *s, struct track *t)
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

void print_page_info(struct page *page)
{
	pr_err("INFO: Slab 0x%p objects=%u used=%u fp=0x%p flags=0x%04lx\n", page, page->objects,
	       page->inuse, page->freelist, page->flags);
}

void slab_bug(struct kmem_cache *s, const char *fmt, ...)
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

void slab_fix(struct kmem_cache *s, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	pr_err("FIX %s: %pV\n", s->name, &vaf);
	va_end(args);
}

void print_section(const char *text, const void *addr, unsigned int length)
{
	print_hex_dump(KERN_ERR, text, DUMP_PREFIX_ADDRESS, 16, 1, addr, length, 1);
}

void print_trailer(struct kmem_cache *s, struct page *page, char *p)
{
	char *addr = (char *)page_address(page);
	unsigned int off;

	if (s->flags & SLAB_STORE_USER) {
		print_track("Allocated", get_track(s, p, TRACK_ALLOC));
		print_track("Freed", get_track(s, p, TRACK_FREE));
	}
	print_page_info(page);
	pr_err("INFO: Object 0x%p @offset=%tu fp=0x%p\n\n", p, p - addr, get_freepointer(s, p));

	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone ", p - s->red_left_pad, s->red_left_pad);
	else if (p > addr + 16)
		print_section("Bytes b4 ", p - 16, 16);

	print_section("Object ", p, (unsigned int)min(s->object_size, (int)PAGE_SIZE));
	if (s->flags & SLAB_RED_ZONE)
		print_section("Redzone ", p + s->object_size, s->inuse - s->object_size);

	off = s->offset ? s->offset + sizeof(void *) : s->inuse;
	if (s->flags & SLAB_STORE_USER)
		off += 2 * sizeof(struct track);
	if (off != (unsigned int)(s->size - s->red_left_pad))
		print_section("Padding ", p + off, s->size - s->red_left_pad - off);
	dump_stack();
}

void object_err(struct kmem_cache *s, struct page *page, char *object, const char *reason)
{
	slab_bug(s, "%s", reason);
	print_trailer(s, page, object);
}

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
	u8 *p = (u8 *)object;

	if (s->flags & SLAB_RED_ZONE)
		memset(p - s->red_left_pad, val, s->red_left_pad);
	if (s->flags & SLAB_OBJECT_POISON) {
		memset(p, POISON_FREE, s->object_size - 1);
		p[s->object_size - 1] = POISON_END;
	}
	if (s->flags & SLAB_RED_ZONE)
		memset(p + s->object_size, val, s->inuse - s->object_size);
}

void restore_bytes(struct kmem_cache *s, const char *message, u8 data, void *from, void *to)
{
	slab_fix(s, "Restoring 0x%p-0x%p=0x%x\n", from, (char *)to - 1, data);
	memset(from, data, (char *)to - (char *)from);
}

int check_bytes_and_report(struct kmem_cache *s, struct page *page, u8 *object, const char *what,
			   u8 *start, unsigned int value, unsigned int bytes)
{
	u8 *fault = (u8 *)memchr_inv(start, value, bytes);
	if (!fault)
		return 1;

	u8 *end = start + bytes;
	while (end > fault && end[-1] == value)
		end--;

	slab_bug(s, "%s overwritten", what);
	pr_err("INFO: 0x%p-0x%p. First byte 0x%x instead of 0x%x\n", fault, end - 1, fault[0], value);
	print_trailer(s, page, (char *)object);
	restore_bytes(s, what, (u8)value, fault, end);
	return 0;
}

int check_pad_bytes(struct kmem_cache *s, struct page *page, u8 *p)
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

int slab_pad_check(struct kmem_cache *s, struct page *page)
{
	if (!(s->flags & SLAB_POISON))
		return 1;

	u8 *start = (u8 *)page_address(page);
	int length = (int)(PAGE_SIZE << slab_page_order(page)) - s->reserved;
	u8 *end = start + length;
	int remainder = length % s->size;
	if (!remainder)
		return 1;

	u8 *fault = (u8 *)memchr_inv(end - remainder, POISON_PADDING, remainder);
	if (!fault)
		return 1;
	while (end > fault && end[-1] == POISON_PADDING)
		end--;

	slab_err(s, page, "Padding overwritten. 0x%p-0x%p", fault, end - 1);
	print_section("Padding ", end - remainder, remainder);
	restore_bytes(s, "slab padding", POISON_PADDING, end - remainder, end);
	return 0;
}

int check_valid_pointer(struct kmem_cache *s, struct page *page, void *object)
{
	if (!object)
		return 1;
	char *base = (char *)page_address(page);
	char *o = (char *)object;
	if (s->flags & SLAB_RED_ZONE)
		o -= s->red_left_pad;
	if (o < base || o >= base + page->objects * s->size || (o - base) % s->size)
		return 0;
	return 1;
}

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
		check_bytes_and_report(s, page, p, "Alignment padding", endobject, POISON_PADDING,
				       s->inuse - s->object_size);
	}

	if (s->flags & SLAB_POISON) {
		if (val != RED_ACTIVE && (s->flags & SLAB_OBJECT_POISON) &&
		    (!check_bytes_and_report(s, page, p, "Poison", p, POISON_FREE, s->object_size - 1) ||
		     !check_bytes_and_report(s, page, p, "Poison", p + s->object_size - 1, POISON_END, 1)))
			return 0;
		check_pad_bytes(s, page, p);
	}

	if (!s->offset && val == RED_ACTIVE)
		return 1;

	if (!check_valid_pointer(s, page, get_freepointer(s, p))) {
		object_err(s, page, (char *)p, "Freepointer corrupt");
		set_freepointer(s, p, nullptr);
		return 0;
	}
	return 1;
}

int check_slab(struct kmem_cache *s, struct page *page)
{
	if (!PageSlab(page)) {
		slab_err(s, page, "Not a valid slab page");
		return 0;
	}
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

int on_freelist(struct kmem_cache *s, struct page *page, void *search)
{
	int nr = 0;
	void *fp = page->freelist;
	void *object = nullptr;

	while (fp && nr <= (int)page->objects) {
		if (fp == search)
			return 1;
		if (!check_valid_pointer(s, page, fp)) {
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
	if (max_objects > MAX_OBJS_PER_PAGE)
		max_objects = MAX_OBJS_PER_PAGE;
	if ((int)page->objects != max_objects) {
		slab_err(s, page, "Wrong number of objects. Found %d but should be %d", page->objects,
			 max_objects);
		page->objects = max_objects;
		slab_fix(s, "Number of objects adjusted.");
	}
	if ((int)page->inuse != (int)page->objects - nr) {
		slab_err(s, page, "Wrong object count. Counter is %d but counted were %d", page->inuse,
			 (int)page->objects - nr);
		page->inuse = page->objects - nr;
		slab_fix(s, "Object count adjusted.");
	}
	return search == nullptr;
}

void trace(struct kmem_cache *s, struct page *page, void *object, int alloc)
{
	if (!(s->flags & SLAB_TRACE))
		return;
	pr_info("TRACE %s %s 0x%p inuse=%d fp=0x%p\n", s->name, alloc ? "alloc" : "free", object,
		page->inuse, page->freelist);
	if (!alloc)
		print_hex_dump(KERN_INFO, "Object ", DUMP_PREFIX_ADDRESS, 16, 1, object,
			       s->object_size, 1);
	dump_stack();
}

void setup_object_debug(struct kmem_cache *s, struct page *page, void *object)
{
	if (!(s->flags & (SLAB_STORE_USER | SLAB_RED_ZONE | SLAB_OBJECT_POISON)))
		return;
	init_object(s, object, RED_INACTIVE);
	init_tracking(s, object);
}

int alloc_consistency_checks(struct kmem_cache *s, struct page *page, void *object)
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

int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr)
{
	if ((s->flags & SLAB_SANITY_CHECKS) && !alloc_consistency_checks(s, page, object)) {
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
bool plain_kernel_pointer(unsigned long p)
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
long linked_list_node(const void *object, unsigned int size)
{
	const unsigned long start = (unsigned long)object, end = start + size;
	const unsigned long *w = (const unsigned long *)object;

	if (start & (sizeof(void *) - 1))
		return -1;
	for (unsigned int i = 0; i + 1 < size / sizeof(long); i++) {
		unsigned long next = w[i], prev = w[i + 1], self = (unsigned long)&w[i], back;

		if (!plain_kernel_pointer(next) || !plain_kernel_pointer(prev))
			continue;
		if (next >= start && next < end && prev >= start && prev < end)
			continue;
		if (probe_kernel_read(&back, (const void *)(next + sizeof(long)), sizeof(back)) ||
		    back != self)
			continue;
		if (probe_kernel_read(&back, (const void *)prev, sizeof(back)) || back != self)
			continue;
		return (long)(i * sizeof(long));
	}
	return -1;
}

int free_consistency_checks(struct kmem_cache *s, struct page *page, void *object)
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
	if ((s->flags & SLAB_SANITY_CHECKS) && !free_consistency_checks(s, page, object))
		goto out;
	if (s->flags & SLAB_STORE_USER)
		set_track(s, object, TRACK_FREE, addr);
	trace(s, page, object, 0);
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

void get_map(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	char *addr = (char *)page_address(page);
	for (void *p = page->freelist; p; p = get_freepointer(s, p))
		__set_bit(slab_index(p, s, addr), map);
}

int validate_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	char *addr = (char *)page_address(page);

	if (!check_slab(s, page) || !on_freelist(s, page, nullptr))
		return 0;

	bitmap_zero(map, page->objects);
	get_map(s, page, map);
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

void validate_slab_slab(struct kmem_cache *s, struct page *page, unsigned long *map)
{
	slab_lock(page);
	validate_slab(s, page, map);
	slab_unlock(page);
}

unsigned long validate_slab_node(struct kmem_cache *s, struct kmem_cache_node *n,
				 unsigned long *map)
{
	unsigned long count = 0;
	struct page *page;
	unsigned long flags;

	raw_spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, lru) {
		validate_slab_slab(s, page, map);
		count++;
	}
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
	raw_spin_unlock_irqrestore(&n->list_lock, flags);
	return count;
}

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

struct loc_track {
	unsigned long max;
	unsigned long count;
	struct location *loc;
};

void free_loc_track(struct loc_track *t)
{
	if (t->max)
		free_pages((unsigned long)t->loc, slab_get_order(sizeof(struct location) * t->max));
}

int alloc_loc_track(struct loc_track *t, unsigned long max, gfp_t flags)
{
	int order = slab_get_order(sizeof(struct location) * max);
	struct location *l = (struct location *)__get_free_pages(flags, order);
	if (!l)
		return 0;
	if (t->count) {
		memcpy(l, t->loc, sizeof(struct location) * t->count);
		free_loc_track(t);
	}
	t->max = max;
	t->loc = l;
	return 1;
}

int add_location(struct loc_track *t, struct kmem_cache *s, const struct track *track)
{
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

	if (t->count >= t->max && !alloc_loc_track(t, 2 * t->max, GFP_ATOMIC))
		return 0;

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

void process_slab(struct loc_track *t, struct kmem_cache *s, struct page *page,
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

/* ---------- slab pages ---------- */

void setup_object(struct kmem_cache *s, struct page *page, void *object)
{
	setup_object_debug(s, page, object);
	if (s->ctor)
		s->ctor(object);
}

struct page *alloc_slab_page(struct kmem_cache *s, gfp_t flags, int node,
			     struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);

	flags |= __GFP_NOTRACK;
	if (node == NUMA_NO_NODE)
		return alloc_pages(flags, order);
	return __alloc_pages_node(node, flags, order);
}

void *next_freelist_entry(struct kmem_cache *s, unsigned long *pos, void *start,
			  unsigned long page_limit, unsigned long freelist_count)
{
	unsigned int idx;

	/* A slab of the smaller fallback order holds fewer objects than the sequence names. */
	do {
		idx = s->random_seq[*pos];
		*pos += 1;
		if (*pos >= freelist_count)
			*pos = 0;
	} while (idx >= page_limit);
	return (char *)start + idx;
}

bool shuffle_freelist(struct kmem_cache *s, struct page *page)
{
	if (page->objects < 2 || !s->random_seq)
		return false;

	unsigned long freelist_count = oo_objects(s->oo);
	unsigned long pos = get_random_int() % freelist_count;
	unsigned long page_limit = page->objects * s->size;
	void *start = fixup_red_left(s, page_address(page));

	void *cur = next_freelist_entry(s, &pos, start, page_limit, freelist_count);
	setup_object(s, page, cur);
	page->freelist = cur;
	for (unsigned int idx = 1; idx < page->objects; idx++) {
		void *next = next_freelist_entry(s, &pos, start, page_limit, freelist_count);
		setup_object(s, page, next);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return true;
}

/*
 * The page allocator's locks sleep: a holder may be preempted, and then the
 * allocation waits for it, which it must do with interrupts on. They go
 * back on once the system runs or the flags allow reclaim, and also during
 * start-up when the slab allocator itself turned them off (caller_irqs_on):
 * other threads and processors already allocate by then.
 */
struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, int node, bool caller_irqs_on)
{
	struct kmem_cache_order_objects oo = s->oo;
	bool enable_irqs;
	gfp_t alloc_gfp;
	struct page *page;

	enable_irqs = system_state == SYSTEM_RUNNING || gfpflags_allow_blocking(flags) || caller_irqs_on;
	if (enable_irqs)
		local_irq_enable();

	flags |= s->allocflags;
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if (gfpflags_allow_blocking(alloc_gfp) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~(__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM);
	page = alloc_slab_page(s, alloc_gfp, node, oo);
	if (!page) {
		oo = s->min;
		page = alloc_slab_page(s, flags, node, oo);
		if (!page)
			goto out;
	}

	page->objects = oo_objects(oo);
	page->slab_cache = s;
	__SetPageSlab(page);
	if (page->index == (pgoff_t)-1)
		SetPageActive(page);

	{
		void *start = page_address(page);
		if (s->flags & SLAB_POISON)
			memset(start, POISON_PADDING, PAGE_SIZE << oo_order(oo));

		if (!shuffle_freelist(s, page)) {
			char *p = (char *)fixup_red_left(s, start);
			page->freelist = p;
			for (unsigned int idx = 0; idx < page->objects; idx++, p += s->size) {
				setup_object(s, page, p);
				set_freepointer(s, p, idx + 1 < page->objects ? p + s->size : nullptr);
			}
		}
	}
	page->inuse = page->objects;
	page->frozen = 1;

out:
	if (enable_irqs)
		local_irq_disable();
	if (!page)
		return nullptr;

	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    1L << oo_order(oo));
	inc_slabs_node(s, page_to_nid(page), page->objects);
	return page;
}

struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node, bool caller_irqs_on)
{
	if (flags & GFP_SLAB_BUG_MASK) {
		gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
		flags &= ~GFP_SLAB_BUG_MASK;
		pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
			invalid_mask, &invalid_mask, flags, &flags);
		dump_stack();
	}
	/* During start-up the allowed mask strips reclaim from the flags. */
	return allocate_slab(s, flags & SLAB_PAGE_GFP_MASK & gfp_allowed_mask, node, caller_irqs_on);
}

void __free_slab(struct kmem_cache *s, struct page *page)
{
	int order = slab_page_order(page);
	int pages = 1 << order;

	if (s->flags & SLAB_SANITY_CHECKS) {
		char *start = (char *)page_address(page);
		char *p = (char *)fixup_red_left(s, start);
		slab_pad_check(s, page);
		for (unsigned int i = 0; i < page->objects; i++, p += s->size)
			check_object(s, page, p, RED_INACTIVE);
	}

	mod_zone_page_state(page_zone(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
			    -pages);
	__ClearPageActive(page);
	__ClearPageSlab(page);
	page->freelist = nullptr;
	page->slab_cache = nullptr;
	/* inuse/objects/frozen overlay _mapcount; _refcount is the page allocator's. */
	atomic_set(&page->_mapcount, -1);
	__free_pages(page, order);
}

void rcu_free_slab(struct callback_head *h)
{
	struct page *page = container_of(h, struct page, callback_head);
	__free_slab(page->slab_cache, page);
}

void free_delayed(struct list_head *h)
{
	while (!list_empty(h)) {
		struct page *page = list_first_entry(h, struct page, lru);
		list_del(&page->lru);
		__free_slab(page->slab_cache, page);
	}
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	dec_slabs_node(s, page_to_nid(page), page->objects);
	if (s->flags & SLAB_DESTROY_BY_RCU) {
		call_rcu(&page->callback_head, rcu_free_slab);
	} else if (irqs_disabled()) {
		struct slub_free_list *f = this_cpu_ptr(&slub_free_list);
		raw_spin_lock(&f->lock);
		list_add(&page->lru, &f->list);
		raw_spin_unlock(&f->lock);
	} else {
		__free_slab(s, page);
	}
}

/* Moves this processor's parked slab pages to `to` (interrupts disabled). */
void collect_free_list(struct list_head *to)
{
	struct slub_free_list *f = this_cpu_ptr(&slub_free_list);
	raw_spin_lock(&f->lock);
	list_splice_init(&f->list, to);
	raw_spin_unlock(&f->lock);
}

/* ---------- partial lists ---------- */

void *acquire_slab(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	SlabCounters nw;
	void *freelist = page->freelist;
	unsigned long counters = page_counters(page);

	nw.counters = counters;
	nw.inuse = page->objects;
	nw.frozen = 1;
	if (!__cmpxchg_double_slab(s, page, freelist, counters, nullptr, nw.counters))
		return nullptr;
	remove_partial(n, page);
	WARN_ON(!freelist);
	return freelist;
}

void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct kmem_cache_cpu *c,
		       gfp_t flags)
{
	void *object = nullptr;

	if (!n || !n->nr_partial)
		return nullptr;

	raw_spin_lock(&n->list_lock);
	struct page *page;
	list_for_each_entry(page, &n->partial, lru) {
		if (slab_pfmemalloc(page) && !gfp_pfmemalloc_allowed(flags))
			continue;
		object = acquire_slab(s, n, page);
		if (object)
			c->page = page;
		break;
	}
	raw_spin_unlock(&n->list_lock);
	return object;
}

inline unsigned long read_tsc()
{
	unsigned int lo, hi;
	asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long)hi << 32) | lo;
}

void *get_any_partial(struct kmem_cache *s, gfp_t flags, struct kmem_cache_cpu *c)
{
	if (!s->remote_node_defrag_ratio || read_tsc() % 1024 > (unsigned long)s->remote_node_defrag_ratio)
		return nullptr;
	/* STAND-IN: nodes in number order until zone lists and memory policies exist. */
	int node;
	for_each_slab_node(node) {
		struct kmem_cache_node *n = get_node(s, node);
		if (n && n->nr_partial > s->min_partial) {
			void *object = get_partial_node(s, n, c, flags);
			if (object)
				return object;
		}
	}
	return nullptr;
}

void *get_partial(struct kmem_cache *s, gfp_t flags, int node, struct kmem_cache_cpu *c)
{
	int searchnode = node == NUMA_NO_NODE ? slab_numa_mem_id() : node;
	void *object = get_partial_node(s, get_node(s, searchnode), c, flags);
	if (object || node != NUMA_NO_NODE)
		return object;
	return get_any_partial(s, flags, c);
}

/* ---------- returning a processor's slab ---------- */

void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist)
{
	enum { M_NONE, M_PARTIAL, M_FULL, M_FREE };
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	int lock = 0;
	int l = M_NONE, m = M_NONE;
	void *nextfree;
	bool tail = page->freelist != nullptr;
	SlabCounters nw, old;

	/* Stage one: hand back all but the last per-processor object. */
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		void *prior;
		unsigned long counters;
		do {
			prior = page->freelist;
			counters = page_counters(page);
			set_freepointer(s, freelist, prior);
			nw.counters = counters;
			nw.inuse--;
		} while (!__cmpxchg_double_slab(s, page, prior, counters, freelist, nw.counters));
		freelist = nextfree;
	}

redo:
	old.counters = page_counters(page);
	void *old_freelist = page->freelist;
	nw.counters = old.counters;
	void *new_freelist;
	if (freelist) {
		nw.inuse--;
		set_freepointer(s, freelist, old_freelist);
		new_freelist = freelist;
	} else {
		new_freelist = old_freelist;
	}
	nw.frozen = 0;

	if (!nw.inuse && n->nr_partial >= s->min_partial) {
		m = M_FREE;
	} else if (new_freelist) {
		m = M_PARTIAL;
		if (!lock) {
			lock = 1;
			raw_spin_lock(&n->list_lock);
		}
	} else {
		m = M_FULL;
		if (kmem_cache_debug(s) && !lock) {
			lock = 1;
			raw_spin_lock(&n->list_lock);
		}
	}

	if (l != m) {
		if (l == M_PARTIAL)
			remove_partial(n, page);
		else if (l == M_FULL)
			remove_full(s, n, page);
		if (m == M_PARTIAL)
			add_partial(n, page, tail);
		else if (m == M_FULL)
			add_full(s, n, page);
	}
	l = m;
	if (!__cmpxchg_double_slab(s, page, old_freelist, old.counters, new_freelist, nw.counters))
		goto redo;

	if (lock)
		raw_spin_unlock(&n->list_lock);
	if (m == M_FREE)
		discard_slab(s, page);
}

inline void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	deactivate_slab(s, c->page, c->freelist);
	c->tid = next_tid(c->tid);
	c->page = nullptr;
	c->freelist = nullptr;
}

/* ---------- allocation ---------- */

inline bool node_match(struct page *page, int node)
{
	return node == NUMA_NO_NODE || page_to_nid(page) == node;
}

inline bool pfmemalloc_match(struct page *page, gfp_t gfpflags)
{
	if (slab_pfmemalloc(page))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

/* Takes the slab's own free list; the slab stays frozen only if something was there. */
void *get_freelist(struct kmem_cache *s, struct page *page)
{
	SlabCounters nw;
	void *freelist;
	unsigned long counters;

	do {
		freelist = page->freelist;
		counters = page_counters(page);
		nw.counters = counters;
		nw.inuse = nw.objects;
		nw.frozen = freelist != nullptr;
	} while (!__cmpxchg_double_slab(s, page, freelist, counters, nullptr, nw.counters));
	return freelist;
}

unsigned long slab_oom_count_free(struct kmem_cache_node *n)
{
	unsigned long flags, x = 0;
	struct page *page;

	raw_spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(page, &n->partial, lru)
		x += page->objects - page->inuse;
	raw_spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	static struct ratelimit_state slub_oom_rs = RATELIMIT_STATE_INIT(slub_oom_rs, 5 * HZ, 10);

	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;
	pr_warn("SLUB: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %d, buffer size: %d, default order: %d, min order: %d\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > slab_get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use slub_debug=O to disable.\n", s->name);
	int node;
	for_each_slab_node(node) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node,
			atomic_long_read(&n->nr_slabs), atomic_long_read(&n->total_objects),
			(long)slab_oom_count_free(n));
	}
}

void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		    struct kmem_cache_cpu *c, struct list_head *to_free, bool caller_irqs_on)
{
	void *freelist;
	struct page *page = c->page;

	if (!page)
		goto new_slab;
redo:
	if (unlikely(!node_match(page, node)) || unlikely(!pfmemalloc_match(page, gfpflags))) {
		deactivate_slab(s, page, c->freelist);
		c->page = nullptr;
		c->freelist = nullptr;
		goto new_slab;
	}

	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(s, page);
	if (!freelist) {
		c->page = nullptr;
		goto new_slab;
	}

load_freelist:
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	collect_free_list(to_free);
	return freelist;

new_slab:
	if (c->partial) {
		page = c->page = c->partial;
		c->partial = nullptr;
		goto redo;
	}

	freelist = get_partial(s, gfpflags, node, c);
	if (freelist) {
		page = c->page;
	} else {
		page = new_slab(s, gfpflags, node, caller_irqs_on);
		if (!page) {
			slab_out_of_memory(s, gfpflags, node);
			return nullptr;
		}
		/* The page allocation may have enabled interrupts and moved us. */
		c = raw_cpu_ptr(s->cpu_slab);
		if (c->page)
			flush_slab(s, c);
		freelist = page->freelist;
		page->freelist = nullptr;
		c->page = page;
	}

	if (likely(!kmem_cache_debug(s) && pfmemalloc_match(page, gfpflags)))
		goto load_freelist;

	if (kmem_cache_debug(s) && !alloc_debug_processing(s, page, freelist, addr))
		goto new_slab;

	/* One object per slow-path call: the rest of the list goes back to the slab. */
	deactivate_slab(s, page, get_freepointer(s, freelist));
	c->page = nullptr;
	c->freelist = nullptr;
	collect_free_list(to_free);
	return freelist;
}

void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
		   struct kmem_cache_cpu *c)
{
	unsigned long flags;
	LIST_HEAD(tofree);

	local_irq_save(flags);
	c = this_cpu_ptr(s->cpu_slab);
	void *p = ___slab_alloc(s, gfpflags, node, addr, c, &tofree, !irqs_disabled_flags(flags));
	local_irq_restore(flags);
	free_delayed(&tofree);
	return p;
}

/*
 * This processor's slab and its transaction id, read without disabling
 * preemption: a migration between the two reads shows as a tid that does not
 * match the slab's, and the pair is read again. The tid must be read before
 * the slab's free list and page.
 */
static inline struct kmem_cache_cpu *cpu_slab_with_tid(struct kmem_cache *s, unsigned long *tid)
{
	struct kmem_cache_cpu *c;

	do {
		*tid = this_cpu_read(s->cpu_slab->tid);
		c = raw_cpu_ptr(s->cpu_slab);
	} while (unlikely(*tid != READ_ONCE(c->tid)));
	barrier();
	return c;
}

void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	void *object;
	struct kmem_cache_cpu *c;
	struct page *page;
	unsigned long tid;

	if (!s)
		return nullptr;
redo:
	c = cpu_slab_with_tid(s, &tid);

	object = READ_ONCE(c->freelist);
	page = READ_ONCE(c->page);
	if (unlikely(!object || !page || !node_match(page, node))) {
		object = __slab_alloc(s, gfpflags, node, addr, c);
	} else {
		void *next_object = get_freepointer(s, object);
		if (unlikely(!this_cpu_cmpxchg_double(s, object, tid, next_object, next_tid(tid))))
			goto redo;
		prefetch_freepointer(s, next_object);
	}

	if (unlikely(gfpflags & __GFP_ZERO) && object)
		memset(object, 0, s->object_size);
	return object;
}

/* ---------- free ---------- */

void __slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail, int cnt,
		 unsigned long addr)
{
	void *prior;
	bool was_frozen;
	SlabCounters nw;
	unsigned long counters;
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	if (kmem_cache_debug(s) && !free_debug_processing(s, page, head, tail, cnt, addr))
		return;

	do {
		if (unlikely(n)) {
			raw_spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = page->freelist;
		counters = page_counters(page);
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen) {
			n = get_node(s, page_to_nid(page));
			raw_spin_lock_irqsave(&n->list_lock, flags);
		}
	} while (!cmpxchg_double_slab(s, page, prior, counters, head, nw.counters));

	if (likely(!n))
		return;

	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		if (prior)
			remove_partial(n, page);
		else
			remove_full(s, n, page);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, page);
		return;
	}

	if (!prior) {
		if (kmem_cache_debug(s))
			remove_full(s, n, page);
		add_partial(n, page, true);
	}
	raw_spin_unlock_irqrestore(&n->list_lock, flags);
}

void do_slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail_obj, int cnt,
		  unsigned long addr)
{
	void *tail = tail_obj ? tail_obj : head;
	struct kmem_cache_cpu *c;
	unsigned long tid;

redo:
	c = cpu_slab_with_tid(s, &tid);

	if (likely(page == READ_ONCE(c->page))) {
		void *freelist = READ_ONCE(c->freelist);
		set_freepointer(s, tail, freelist);
		if (unlikely(!this_cpu_cmpxchg_double(s, freelist, tid, head, next_tid(tid))))
			goto redo;
	} else {
		__slab_free(s, page, head, tail, cnt, addr);
	}
}

struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
	if (!(s->flags & SLAB_SANITY_CHECKS))
		return s;
	struct page *page = slab_virt_to_head_page(x);
	struct kmem_cache *cachep = page->slab_cache;
	if (cachep == s || (!is_root_cache(cachep) && cachep->memcg_params.root_cache == s))
		return cachep;
	pr_err("%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
	       cachep ? cachep->name : "<none>");
	WARN_ON_ONCE(1);
	return s;
}

/* ---------- flushing ---------- */

bool has_cpu_slab(int cpu, struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	return c->page || c->partial;
}

void flush_cpu_slab_on(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = per_cpu_ptr(s->cpu_slab, cpu);
	if (c->page)
		flush_slab(s, c);
}

void drain_free_lists(void)
{
	int cpu;
	for_each_online_cpu(cpu) {
		struct slub_free_list *f = &per_cpu(slub_free_list, cpu);
		LIST_HEAD(tofree);
		unsigned long flags;
		raw_spin_lock_irqsave(&f->lock, flags);
		list_splice_init(&f->list, &tofree);
		raw_spin_unlock_irqrestore(&f->lock, flags);
		free_delayed(&tofree);
	}
}

static bool has_cpu_slab_cond(int cpu, void *info)
{
	return has_cpu_slab(cpu, static_cast<struct kmem_cache *>(info));
}

/* On each processor, in its call-function interrupt: only it may touch its slab. */
static void flush_cpu_slab(void *info)
{
	flush_cpu_slab_on(static_cast<struct kmem_cache *>(info), (int)smp_processor_id());
}

/* Returns every processor's slab to its node lists. */
void flush_all(struct kmem_cache *s)
{
	on_each_cpu_cond(has_cpu_slab_cond, flush_cpu_slab, s, true, GFP_ATOMIC);
	drain_free_lists();
}

/* ---------- cache layout ---------- */

inline int slab_order(int size, int min_objects, int max_order, int fract_leftover, int reserved)
{
	int order;

	if (order_objects(slub_min_order, size, reserved) > MAX_OBJS_PER_PAGE)
		return slab_get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

	for (order = max(slub_min_order, (int)slab_get_order((unsigned long)min_objects * size + reserved));
	     order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		unsigned long rem = (slab_size - reserved) % size;
		if (rem <= slab_size / fract_leftover)
			break;
	}
	return order;
}

inline int calculate_order(int size, int reserved)
{
	int order, min_objects, max_objects, fraction;

	min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (fls(nr_cpu_ids) + 1);
	max_objects = order_objects(slub_max_order, size, reserved);
	min_objects = min(min_objects, max_objects);

	while (min_objects > 1) {
		fraction = 16;
		while (fraction >= 4) {
			order = slab_order(size, min_objects, slub_max_order, fraction, reserved);
			if (order <= slub_max_order)
				return order;
			fraction /= 2;
		}
		min_objects--;
	}

	order = slab_order(size, 1, slub_max_order, 1, reserved);
	if (order <= slub_max_order)
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1, reserved);
	if (order < MAX_ORDER)
		return order;
	return -ENOSYS;
}

int calculate_sizes(struct kmem_cache *s, int forced_order)
{
	unsigned long flags = s->flags;
	unsigned long size = ALIGN((unsigned long)s->object_size, sizeof(void *));
	int order;

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	if ((flags & SLAB_RED_ZONE) && size == (unsigned long)s->object_size)
		size += sizeof(void *);

	s->inuse = (int)size;

	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor) {
		s->offset = (int)size;
		size += sizeof(void *);
	}

	if (flags & SLAB_STORE_USER)
		size += 2 * sizeof(struct track);

	if (flags & SLAB_RED_ZONE) {
		size += sizeof(void *);
		s->red_left_pad = (int)ALIGN(sizeof(void *), (unsigned long)s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, (unsigned long)s->align);
	s->size = (int)size;
	if (forced_order >= 0)
		order = forced_order;
	else
		order = calculate_order((int)size, s->reserved);
	if (order < 0)
		return 0;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make(order, size, s->reserved);
	s->min = oo_make(slab_get_order(size), size, s->reserved);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return !!oo_objects(s->oo);
}

void set_min_partial(struct kmem_cache *s, unsigned long min)
{
	if (min < 5)
		min = 5;
	else if (min > 10)
		min = 10;
	s->min_partial = min;
}

/* Node structures while kmem_cache_node itself has none: take them from its first slab. */
void early_kmem_cache_node_alloc(int node)
{
	struct page *page = new_slab(kmem_cache_node, GFP_NOWAIT, node, false);
	BUG_ON(!page);
	if (page_to_nid(page) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}

	struct kmem_cache_node *n = (struct kmem_cache_node *)page->freelist;
	BUG_ON(!n);
	page->freelist = get_freepointer(kmem_cache_node, n);
	page->inuse = 1;
	page->frozen = 0;
	kmem_cache_node->node[node] = n;
	init_object(kmem_cache_node, n, RED_ACTIVE);
	init_tracking(kmem_cache_node, n);
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, node, page->objects);
	add_partial(n, page, false);
}

void free_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = s->node[node];
		if (n)
			kmem_cache_free(kmem_cache_node, n);
		s->node[node] = nullptr;
	}
}

int init_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	for_each_slab_node(node) {
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	s->cpu_slab = (struct kmem_cache_cpu *)__alloc_percpu(sizeof(struct kmem_cache_cpu),
							      2 * sizeof(void *));
	if (!s->cpu_slab)
		return 0;
	int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_ptr(s->cpu_slab, cpu)->tid = (unsigned long)cpu;
	return 1;
}

bool cpu_has_cx16()
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	return ecx & (1u << 13);
}

int kmem_cache_open(struct kmem_cache *s, unsigned long flags)
{
	s->flags = kmem_cache_flags(s->size, flags, s->name, s->ctor);
	s->reserved = 0;

	if (!calculate_sizes(s, -1))
		goto error;
	if (disable_higher_order_debug && slab_get_order(s->size) > slab_get_order(s->object_size)) {
		s->flags &= ~DEBUG_DEFAULT_FLAGS;
		s->offset = 0;
		if (!calculate_sizes(s, -1))
			goto error;
	}
	if (cpu_has_cx16() && !(s->flags & SLAB_NO_CMPXCHG))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	set_min_partial(s, slab_ilog2(s->size) / 2);
	s->cpu_partial = 0;
	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (alloc_kmem_cache_cpus(s))
		return 0;
	free_kmem_cache_nodes(s);
error:
	if (flags & SLAB_PANIC)
		panic("Cannot create slab %s size=%lu realsize=%u order=%u offset=%u flags=%lx\n", s->name,
		      (unsigned long)s->size, s->size, oo_order(s->oo), s->offset, flags);
	cache_random_seq_destroy(s);
	return -EINVAL;
}

/* ---------- shutdown and shrink ---------- */

void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	LIST_HEAD(discard);
	struct page *page, *h;

	BUG_ON(irqs_disabled());
	raw_spin_lock_irq(&n->list_lock);
	list_for_each_entry_safe(page, h, &n->partial, lru) {
		if (!page->inuse) {
			remove_partial(n, page);
			list_add(&page->lru, &discard);
		} else {
			slab_err(s, page, "Objects remaining in %s on __kmem_cache_shutdown()", s->name);
		}
	}
	raw_spin_unlock_irq(&n->list_lock);

	list_for_each_entry_safe(page, h, &discard, lru) {
		list_del(&page->lru);
		dec_slabs_node(s, page_to_nid(page), page->objects);
		__free_slab(s, page);
	}
}

} // namespace

/* ==================== interface ==================== */

extern "C" {

unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
			       void (*ctor)(void *))
{
	if (slub_debug && (!slub_debug_slabs ||
			   (name && !strncmp(slub_debug_slabs, name, strlen(slub_debug_slabs)))))
		flags |= slub_debug;
	return flags;
}

int __kmem_cache_create(struct kmem_cache *s, unsigned long flags)
{
	return kmem_cache_open(s, flags);
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	flush_all(s);
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		free_partial(s, n);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

int __kmem_cache_shrink(struct kmem_cache *s)
{
	constexpr int SHRINK_PROMOTE_MAX = 32;
	int ret = 0;

	flush_all(s);
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		struct list_head discard;
		struct list_head promote[SHRINK_PROMOTE_MAX];
		struct page *page, *t;
		unsigned long flags;

		INIT_LIST_HEAD(&discard);
		for (int i = 0; i < SHRINK_PROMOTE_MAX; i++)
			INIT_LIST_HEAD(promote + i);

		raw_spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry_safe(page, t, &n->partial, lru) {
			int free = page->objects - page->inuse;
			barrier();
			BUG_ON(free <= 0);
			if (free == (int)page->objects) {
				list_move(&page->lru, &discard);
				n->nr_partial--;
			} else if (free <= SHRINK_PROMOTE_MAX) {
				list_move(&page->lru, promote + free - 1);
			}
		}
		for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
			list_splice(promote + i, &n->partial);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);

		list_for_each_entry_safe(page, t, &discard, lru) {
			list_del(&page->lru);
			dec_slabs_node(s, page_to_nid(page), page->objects);
			__free_slab(s, page);
		}
		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

/* Checks every slab of every node ("validate"); 0, or -ENOMEM without a bitmap. */
int validate_slab_cache(struct kmem_cache *s)
{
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

	if (!map || !alloc_loc_track(&t, PAGE_SIZE / sizeof(struct location), GFP_TEMPORARY)) {
		kfree(map);
		return sprintf(buf, "Out of memory\n");
	}
	flush_all(s);

	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		unsigned long flags;
		struct page *page;

		if (!n || !atomic_long_read(&n->nr_slabs))
			continue;
		raw_spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, lru)
			process_slab(&t, s, page, alloc, map);
		list_for_each_entry(page, &n->full, lru)
			process_slab(&t, s, page, alloc, map);
		raw_spin_unlock_irqrestore(&n->list_lock, flags);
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
		if (l->sum_time != l->min_time)
			len += sprintf(buf + len, " age=%ld/%ld/%ld", l->min_time,
				       (long)(l->sum_time / (long long)l->count), l->max_time);
		else
			len += sprintf(buf + len, " age=%ld", l->min_time);
		if (l->min_pid != l->max_pid)
			len += sprintf(buf + len, " pid=%ld-%ld", l->min_pid, l->max_pid);
		else
			len += sprintf(buf + len, " pid=%ld", l->min_pid);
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
	if (!t.count)
		len += sprintf(buf, "No data\n");
	return len;
}

/* ---------- allocation entry points ---------- */

void *slab_alloc_caller(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	return slab_alloc_node(s, gfpflags, node, addr);
}

void slab_free_caller(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
	do_slab_free(s, page, x, nullptr, 1, addr);
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_alloc);

void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_alloc_trace);

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_alloc_node);

void *kmem_cache_alloc_node_trace(struct kmem_cache *s, gfp_t gfpflags, int node, size_t size)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_alloc_node_trace);

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	s = cache_from_obj(s, x);
	if (!s)
		return;
	do_slab_free(s, slab_virt_to_head_page(x), x, nullptr, 1, _RET_IP_);
}
EXPORT_SYMBOL(kmem_cache_free);

void *__kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc_track_caller(size, flags, _RET_IP_);
}
EXPORT_SYMBOL(__kmalloc);

void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc_track_caller(size, flags, _RET_IP_);
}
EXPORT_SYMBOL(kmalloc);

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	flags |= __GFP_COMP | __GFP_NOTRACK;
	unsigned int order = slab_get_order(size);
	struct page *page = __alloc_pages_node(node == NUMA_NO_NODE ? slab_numa_mem_id() : node, flags, order);
	return page ? page_address(page) : nullptr;
}

void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node_track_caller(size, flags, node, _RET_IP_);
}
EXPORT_SYMBOL(__kmalloc_node);

void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags, node);
}
EXPORT_SYMBOL(kmalloc_node);

void *__kmalloc_track_caller(size_t size, gfp_t flags, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return kmalloc_order_trace(size, flags, slab_get_order(size));
	struct kmem_cache *s = kmalloc_slab(size, flags);
	if (unlikely(ZERO_OR_NULL_PTR(s)))
		return s;
	return slab_alloc_node(s, flags, NUMA_NO_NODE, caller);
}
EXPORT_SYMBOL(__kmalloc_track_caller);

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return kmalloc_large_node(size, flags, node);
	struct kmem_cache *s = kmalloc_slab(size, flags);
	if (unlikely(ZERO_OR_NULL_PTR(s)))
		return s;
	return slab_alloc_node(s, flags, node, caller);
}
EXPORT_SYMBOL(__kmalloc_node_track_caller);

void kfree(const void *x)
{
	if (unlikely(ZERO_OR_NULL_PTR(x)))
		return;
	void *object = (void *)x;
	struct page *page = slab_virt_to_head_page(x);
	if (unlikely(!PageSlab(page))) {
		BUG_ON(!slab_page_compound(page));
		__free_pages(page, compound_order(page));
		return;
	}
	do_slab_free(page->slab_cache, page, object, nullptr, 1, _RET_IP_);
}
EXPORT_SYMBOL(kfree);

size_t ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	struct page *page = slab_virt_to_head_page(object);
	if (unlikely(!PageSlab(page))) {
		WARN_ON(!slab_page_compound(page));
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = page->slab_cache;
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}
EXPORT_SYMBOL(ksize);

bool slab_owns_object(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return false;
	struct page *page = slab_virt_to_head_page(p);
	return PageSlab(page) || slab_page_compound(page);
}

const char *__check_heap_object(const void *ptr, unsigned long n, struct page *page)
{
	struct kmem_cache *s = page->slab_cache;
	unsigned long object_size;

	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		object_size = s->object_size;
	else if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		object_size = s->inuse;
	else
		object_size = s->size;

	const char *start = (const char *)page_address(page);
	if ((const char *)ptr < start)
		return s->name;

	unsigned long offset = ((const char *)ptr - start) % s->size;
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE)) {
		if (offset < (unsigned long)s->red_left_pad)
			return s->name;
		offset -= s->red_left_pad;
	}
	if (offset <= object_size && n <= object_size - offset)
		return nullptr;
	return s->name;
}

/* ---------- bulk ---------- */

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	struct kmem_cache_cpu *c;
	size_t i;
	LIST_HEAD(to_free);

	local_irq_disable();
	c = this_cpu_ptr(s->cpu_slab);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, _RET_IP_, c, &to_free, true);
			if (unlikely(!p[i]))
				goto error;
			c = this_cpu_ptr(s->cpu_slab);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		p[i] = object;
	}
	c->tid = next_tid(c->tid);
	local_irq_enable();
	free_delayed(&to_free);

	if (unlikely(flags & __GFP_ZERO))
		for (size_t j = 0; j < i; j++)
			memset(p[j], 0, s->object_size);
	return (int)i;

error:
	/* Objects may have come from c->freelist without a tid change: make that visible. */
	c = this_cpu_ptr(s->cpu_slab);
	c->tid = next_tid(c->tid);
	local_irq_enable();
	free_delayed(&to_free);
	__kmem_cache_free_bulk(s, i, p);
	/* The frees above may have emptied slabs while the deferred list was drained: drain again. */
	drain_free_lists();
	return 0;
}
EXPORT_SYMBOL(kmem_cache_alloc_bulk);

struct detached_freelist {
	struct page *page;
	void *tail;
	void *freelist;
	int cnt;
	struct kmem_cache *s;
};

static size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p,
				      struct detached_freelist *df)
{
	size_t first_skipped_index = 0;
	int lookahead = 3;
	void *object;
	struct page *page;

	df->page = nullptr;
	do {
		object = p[--size];
	} while (!object && size);
	if (!object)
		return 0;

	page = slab_virt_to_head_page(object);
	if (!s) {
		if (unlikely(!PageSlab(page))) {
			BUG_ON(!slab_page_compound(page));
			__free_pages(page, compound_order(page));
			p[size] = nullptr;
			return size;
		}
		df->s = page->slab_cache;
	} else {
		df->s = cache_from_obj(s, object);
	}

	df->page = page;
	set_freepointer(df->s, object, nullptr);
	df->tail = object;
	df->freelist = object;
	p[size] = nullptr;
	df->cnt = 1;

	while (size) {
		object = p[--size];
		if (!object)
			continue;
		if (df->page == slab_virt_to_head_page(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			p[size] = nullptr;
			continue;
		}
		if (!--lookahead)
			break;
		if (!first_skipped_index)
			first_skipped_index = size + 1;
	}
	return first_skipped_index;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	do {
		struct detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (!df.page)
			continue;
		do_slab_free(df.s, df.page, df.freelist, df.tail, df.cnt, _RET_IP_);
	} while (likely(size));
}
EXPORT_SYMBOL(kmem_cache_free_bulk);

int __kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t nr, void **p)
{
	size_t i;
	for (i = 0; i < nr; i++) {
		void *x = p[i] = kmem_cache_alloc(s, flags);
		if (!x) {
			__kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return (int)i;
}

void __kmem_cache_free_bulk(struct kmem_cache *s, size_t nr, void **p)
{
	for (size_t i = 0; i < nr; i++) {
		if (s)
			kmem_cache_free(s, p[i]);
		else
			kfree(p[i]);
	}
}

/* ---------- hotplug ---------- */

int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;
	unsigned long flags;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		local_irq_save(flags);
		flush_cpu_slab_on(s, (int)cpu);
		local_irq_restore(flags);
	}
	mutex_unlock(&slab_mutex);
	drain_free_lists();
	return 0;
}

/* ---------- memory hotplug ---------- */

static int slab_mem_going_online(int nid)
{
	struct kmem_cache *s;
	int ret = 0;

	if (nid < 0)
		return 0;
	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		if (get_node(s, nid))
			continue;
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc(kmem_cache_node, GFP_KERNEL);
		if (!n) {
			ret = -ENOMEM;
			break;
		}
		init_kmem_cache_node(n);
		s->node[nid] = n;
	}
	return ret;
}

static void slab_mem_offline(int nid)
{
	struct kmem_cache *s;

	if (nid < 0)
		return;
	MutexGuard guard(slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		struct kmem_cache_node *n = get_node(s, nid);
		if (!n)
			continue;
		/* Going offline shrank every cache: a slab left here is an accounting error. */
		BUG_ON(atomic_long_read(&n->nr_slabs));
		s->node[nid] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	struct memory_notify *marg = (struct memory_notify *)arg;
	int ret = 0;

	switch (action) {
	case MEM_GOING_ONLINE:
		ret = slab_mem_going_online(marg->status_change_nid_normal);
		break;
	case MEM_GOING_OFFLINE: {
		struct kmem_cache *s;
		MutexGuard guard(slab_mutex);
		list_for_each_entry(s, &slab_caches, list)
			__kmem_cache_shrink(s);
		break;
	}
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		slab_mem_offline(marg->status_change_nid_normal);
		break;
	default:
		break;
	}
	/* An error travels as the stop bit with 1 - errno. */
	return ret ? NOTIFIER_STOP_BIT | (NOTIFIER_RESULT_OK - ret) : NOTIFIER_RESULT_OK;
}

/* ---------- boot options ---------- */

/*
 * Orders outside the page allocator's range would make every slab size
 * computation overflow: both order options are kept within 0..MAX_ORDER-1.
 */
int __init setup_slub_min_order(char *str)
{
	get_option(&str, &slub_min_order);
	slub_min_order = clamp(slub_min_order, 0, MAX_ORDER - 1);
	return 1;
}
__setup("slub_min_order=", setup_slub_min_order);

int __init setup_slub_max_order(char *str)
{
	get_option(&str, &slub_max_order);
	slub_max_order = clamp(slub_max_order, 0, MAX_ORDER - 1);
	return 1;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, &slub_min_objects);
	return 1;
}
__setup("slub_min_objects=", setup_slub_min_objects);

int __init setup_slub_debug(char *str)
{
	slub_debug = DEBUG_DEFAULT_FLAGS;
	if (*str++ != '=' || !*str)
		goto out;
	if (*str == ',')
		goto check_slabs;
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
			pr_err("slub_debug option '%c' unknown. skipped\n", *str);
		}
	}
check_slabs:
	if (*str == ',')
		slub_debug_slabs = str + 1;
out:
	return 1;
}
__setup("slub_debug", setup_slub_debug);

/* ---------- bootstrap ---------- */

static struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);

	memcpy(s, static_cache, kmem_cache->object_size);
	{
		/* The boot processor's slab still points at the static copy's cache. */
		unsigned long flags;
		local_irq_save(flags);
		flush_cpu_slab_on(s, smp_processor_id());
		local_irq_restore(flags);
	}
	for (int node = 0; node < slab_nr_node_ids; node++) {
		struct kmem_cache_node *n = get_node(s, node);
		struct page *p;
		if (!n)
			continue;
		list_for_each_entry(p, &n->partial, lru)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, lru)
			p->slab_cache = s;
	}
	slab_init_memcg_params(s);
	list_add(&s->list, &slab_caches);
	return s;
}

void __init kmem_cache_init(void)
{
	static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;
	int cpu;

	for_each_possible_cpu(cpu) {
		raw_spin_lock_init(&per_cpu(slub_free_list, cpu).lock);
		INIT_LIST_HEAD(&per_cpu(slub_free_list, cpu).list);
	}

	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN);

	/* Memory hotplug does not exist yet: there is no memory notifier to register with. */
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  offsetof(struct kmem_cache, node) + slab_nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches(0);

	{
		struct kmem_cache *s;
		MutexGuard guard(slab_mutex);
		list_for_each_entry(s, &slab_caches, list) {
			if (init_cache_random_seq(s))
				panic("SLUB: Unable to initialize free list for %s\n", s->name);
		}
	}

	cpuhp_setup_state_nocalls(CPUHP_SLUB_DEAD, "slub:dead", nullptr, slub_cpu_dead);

	pr_info("SLUB: HWalign=%d, Order=%d-%d, MinObjects=%d, CPUs=%u, Nodes=%d\n",
		x86_cache_alignment_bytes(), slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids,
		slab_nr_node_ids);
}

void __init kmem_cache_init_late(void) {}

} // extern "C"
