/*
 * The trace ring buffer.
 *
 * Each CPU has a circle of data pages that only that CPU writes, with
 * preemption disabled and without locks; interrupts and NMIs nest writers
 * on the same circle. The `next` link of the page before the oldest (head)
 * page carries a flag in its two low bits. Readers on any CPU swap a spare
 * page of their own (the reader page) in for the head page with one locked
 * compare-and-exchange on that link; a writer that has gone round the
 * circle pushes the head forward with the same kind of exchange, so the two
 * never need a common lock.
 */
#include <varno/ring_buffer.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/irq_work.h>
#include <varno/irqflags.h>
#include <varno/kernel.h>
#include <varno/list.h>
#include <varno/lockdep.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/poll.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/trace_clock.h>
#include <varno/trace_seq.h>
#include <varno/wait.h>
#include <varno/workqueue.h>

namespace {

// Record header: the type_len and time_delta bit fields, which share one 32-bit word.
// rb_event_length adds it to the length found in the record.
constexpr unsigned RB_EVNT_HDR_SIZE = 4;
constexpr unsigned RB_ALIGNMENT = 4;
// Largest payload whose length still fits in type_len, counted in 4-byte words. A longer payload
// sets type_len to 0 and keeps its length in array[0].
constexpr unsigned RB_MAX_SMALL_DATA = RB_ALIGNMENT * RINGBUF_TYPE_DATA_TYPE_LEN_MAX;
// Header word plus array[0]: the smallest space that can hold a padding record carrying its own
// length. rb_reset_tail compares the rest of a page with it.
constexpr unsigned RB_EVNT_MIN_SIZE = 8;
// Width of time_delta. A delta of 2^27 or more does not fit and needs a time extend record in
// front of the event.
constexpr unsigned TS_SHIFT = 27;
constexpr u64 TS_MASK = (1ULL << TS_SHIFT) - 1;
constexpr u64 TS_DELTA_TEST = ~TS_MASK;
// The low 20 bits of a page's write and entries words are the real value. The bits above count how
// often a writer tried to move the tail onto the page, so readers of these words mask them.
constexpr long RB_WRITE_MASK = 0xfffff;
// One step of the counter above the value bits, added by rb_tail_page_update.
constexpr long RB_WRITE_INTCNT = 1L << 20;
// A bit in the ring buffer's record_disabled, used by ring_buffer_record_off and
// ring_buffer_record_on. It shares the word with the count of disable calls, so switching off and
// nested disabling do not undo each other as long as the count stays below 2^20.
constexpr int RB_BUFFER_OFF = 1 << 20;
// Data pages are 4096 bytes and aligned to that, so an event's page and its offset both follow
// from its address alone.
constexpr unsigned long PAGE_OFFSET_MASK = 4096 - 1;
/* What a notifier callback returns when it lets the chain go on. */
constexpr int NOTIFIER_OK = 1;

/* Flags in the low bits of a page's `next` link. */
enum {
	RB_PAGE_NORMAL = 0,
	// The page this link points to is the oldest one on the circle.
	RB_PAGE_HEAD = 1,
	// A writer is in the middle of pushing the head forward. A reader's exchange expects
	// RB_PAGE_HEAD, so it fails while this flag stands.
	RB_PAGE_UPDATE = 2,
	RB_FLAG_MASK = 3,
	// A result, not a flag: the link points at another page. Its value lies outside RB_FLAG_MASK,
	// so it cannot be mistaken for flags read from a link.
	RB_PAGE_MOVED = 4,
};

/* Writer contexts, innermost first. */
enum {
	// The order matters: a context that can interrupt another has the lower bit number, and
	// trace_recursive_unlock relies on that to find the bit to clear.
	RB_CTX_NMI,
	RB_CTX_IRQ,
	RB_CTX_SOFTIRQ,
	RB_CTX_NORMAL,
};

} // namespace

// Descriptor of one data page. The descriptors form the circle while the data pages hang off them,
// so ring_buffer_read_page can exchange a data page without touching the links.
struct buffer_page {
	// Only next carries flags, so a walk along next has to strip them with rb_list_head. prev is a
	// plain pointer.
	struct list_head list;
	// Offset of the next free byte in the low 20 bits. It may pass BUF_PAGE_SIZE for a moment,
	// when a reservation does not fit and rb_reset_tail has yet to cut it back.
	local_t write;
	// Offset of the next unread byte. It is advanced only while the page is the reader page.
	unsigned read;
	// Number of events on the page, packed like write. It is added to overrun when the page is
	// overwritten, so a discard has to lower it again.
	local_t entries;
	// Where the data ended when the rest of the page was closed with padding, or 0 when the data
	// ran exactly to the end. ring_buffer_read_page uses it to hand out a length without the
	// padding.
	unsigned long real_end;
	struct buffer_data_page *page;
} __attribute__((aligned(64)));
/* A cache line each; the low bits of a link to one are free for the head-page flags. */
static_assert(sizeof(struct buffer_page) == 64 && alignof(struct buffer_page) > RB_FLAG_MASK);

// Wakes sleeping readers through irq_work, since a commit can happen in interrupt or NMI context,
// where taking the wait queue's lock could deadlock.
struct rb_irq_work {
	struct irq_work work;
	wait_queue_head_t waiters;
	wait_queue_head_t full_waiters;
	// Set by a waiter and cleared by the commit that queues the wakeup, so commits with nobody
	// waiting cost one test.
	bool waiters_pending;
	bool full_waiters_pending;
	// Tells the irq_work handler that full_waiters are to be woken too. The plain waiters are
	// woken on each run.
	bool wakeup_full;
};

// One CPU's circle and its accounting. The writer side belongs to that CPU alone and is ordered by
// nesting, while the reader side is shared and is guarded by reader_lock.
struct ring_buffer_per_cpu {
	int cpu;
	// Writers are refused while this is not zero. It is a count, so iterators, resets and callers
	// can each hold recording off independently.
	atomic_t record_disabled;
	struct ring_buffer *buffer;
	// Serializes readers and changes to the circle's structure. Writers do not take it.
	raw_spinlock_t reader_lock;
	// Taken inside reader_lock, around the swap of the reader page and the reset of positions.
	arch_spinlock_t lock;
	unsigned long nr_pages;
	// One bit for each writer context that is now between entry and commit. It stops a writer from
	// recursing within its own context.
	unsigned int current_context;
	// Some link of the circle, used as a place to start walking. There is no separate list head,
	// so this link belongs to a real page.
	struct list_head *pages;
	// Where the head was last seen. Writers move the head by changing flags only, so this may lag
	// behind and rb_set_head_page has to bring it up to date.
	struct buffer_page *head_page;
	// The page new reservations are made on. It runs ahead of commit_page while nested writers
	// fill pages under an open event.
	struct buffer_page *tail_page;
	// The page up to which data is published. The tail must not come round onto it, as that would
	// overwrite events not yet committed.
	struct buffer_page *commit_page;
	// The page that readers own. It is off the circle, yet the tail and commit pages can still be
	// this page if it was swapped out while being written.
	struct buffer_page *reader_page;
	// Events overwritten before the present reader page, kept until a consuming read has reported
	// them.
	unsigned long lost_events;
	// The overrun count at the last swap that found losses. The next swap takes the difference as
	// lost_events.
	unsigned long last_overrun;
	local_t entries_bytes;
	// Events committed since the last reset. Reading does not lower it: the unread number is
	// entries - (overrun + read).
	local_t entries;
	// Events lost because their page was overwritten or removed by a resize.
	local_t overrun;
	local_t commit_overrun;
	local_t dropped_events;
	// Nesting depth of open reservations. Only the writer that finds 1 here publishes, as anyone
	// deeper still has an unfinished event below it.
	local_t committing;
	// Counts reservations and is not lowered by commits. rb_end_commit compares two readings to
	// notice a writer that came and went in between.
	local_t commits;
	unsigned long read;
	unsigned long read_bytes;
	// Time of the last committed event, the base from which the next event's delta is taken.
	u64 write_stamp;
	// Time reached on the reader page by the records already passed, so the next event's time is
	// this plus its time_delta.
	u64 read_stamp;
	// Pending change of a resize: positive to add pages, negative to remove them, 0 when nothing
	// is to be done.
	long nr_pages_to_update;
	struct list_head new_pages;
	struct work_struct update_pages_work;
	struct completion update_done;
	struct rb_irq_work irq_work;
} __attribute__((aligned(64)));

struct ring_buffer {
	unsigned flags;
	int cpus;
	atomic_t record_disabled;
	// While not zero, ring_buffer_resize answers -EBUSY. It is raised under the mutex by iterators
	// and resets.
	atomic_t resize_disabled;
	// CPUs whose entry in buffers is set up. Bits are added as CPUs come up and are not cleared
	// when they go down, so the data of an offline CPU stays readable.
	struct cpumask cpumask;
	struct lock_class_key *reader_lock_key;
	struct mutex mutex;
	struct ring_buffer_per_cpu **buffers;
	struct notifier_block cpu_notify;
	u64 (*clock)(void);
	struct rb_irq_work irq_work;
} __attribute__((aligned(64)));

// A reader that does not consume: it keeps its own position and leaves the CPU buffer's read
// counters alone. Recording on that CPU and resizing are held off from ring_buffer_read_prepare to
// ring_buffer_read_finish.
struct ring_buffer_iter {
	struct ring_buffer_per_cpu *cpu_buffer;
	unsigned long head;
	struct buffer_page *head_page;
	// This and cache_read remember the consuming reader's state at the last reset. If either
	// differs later, the position may point into a page that has been given back, and rb_iter_peek
	// starts again.
	struct buffer_page *cache_reader_page;
	unsigned long cache_read;
	u64 read_stamp;
};

namespace {

/*
 * An internal inconsistency: recording on the whole ring buffer stops for
 * good, the data already in it stays readable.
 */
#define RB_WARN_ON(b, cond)                                                    \
	({                                                                     \
		bool _____ret = unlikely(cond);                                \
		if (_____ret)                                                  \
			rb_internal_failure(rb_owner(b), __LINE__);            \
		_____ret;                                                      \
	})

void rb_internal_failure(struct ring_buffer *buffer, int line)
{
	// This count is not taken back anywhere, which is what makes the stop permanent.
	atomic_inc(&buffer->record_disabled);
	WARN(1, "kernel/trace/ring_buffer: internal failure at line %d\n", line);
}

// The two overloads let RB_WARN_ON accept either a ring buffer or a CPU buffer.
inline struct ring_buffer *rb_owner(struct ring_buffer *b) { return b; }
inline struct ring_buffer *rb_owner(struct ring_buffer_per_cpu *b) { return b->buffer; }

/* --- events --- */

inline bool rb_null_event(const struct ring_buffer_event *event)
{
	// A padding with time_delta 0 has no length word. Paddings that do carry a length therefore
	// set time_delta to at least 1.
	return event->type_len == RINGBUF_TYPE_PADDING && !event->time_delta;
}

inline void rb_event_set_padding(struct ring_buffer_event *event)
{
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 0;
}

inline unsigned rb_event_data_length(const struct ring_buffer_event *event)
{
	// array[0] counts itself as well as the payload. A 200-byte payload is stored with 204 there,
	// and adding the header gives the 208 bytes that were reserved.
	unsigned length = event->type_len ? event->type_len * RB_ALIGNMENT : event->array[0];

	return length + RB_EVNT_HDR_SIZE;
}

/* Length of the record itself; a null padding has none (all ones). */
inline unsigned rb_event_length(const struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event))
			return ~0U;
		return event->array[0] + RB_EVNT_HDR_SIZE;
	case RINGBUF_TYPE_TIME_EXTEND:
		return RB_LEN_TIME_EXTEND;
	case RINGBUF_TYPE_TIME_STAMP:
		return RB_LEN_TIME_STAMP;
	default:
		return rb_event_data_length(event);
	}
}

inline struct ring_buffer_event *skip_time_extend(struct ring_buffer_event *event)
{
	return reinterpret_cast<struct ring_buffer_event *>(reinterpret_cast<char *>(event) +
							    RB_LEN_TIME_EXTEND);
}

/* A time extend and the event behind it together. */
inline unsigned rb_event_ts_length(struct ring_buffer_event *event)
{
	unsigned len = 0;

	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND) {
		len = RB_LEN_TIME_EXTEND;
		event = skip_time_extend(event);
	}
	return len + rb_event_length(event);
}

inline unsigned long rb_event_index(const struct ring_buffer_event *event)
{
	// Offset within the data area, so the page header is taken off. This holds only for events
	// still inside a data page.
	return ((unsigned long)event & PAGE_OFFSET_MASK) - BUF_PAGE_HDR_SIZE;
}

inline unsigned long rb_event_page(const struct ring_buffer_event *event)
{
	return (unsigned long)event & ~PAGE_OFFSET_MASK;
}

inline u64 rb_extend_delta(const struct ring_buffer_event *event)
{
	// Puts back what rb_add_time_stamp split. With array[0] = 1 and time_delta = 5 the delta is
	// 2^27 + 5.
	return ((u64)event->array[0] << TS_SHIFT) + event->time_delta;
}

// Turns a payload size into the size of the whole record. For 5 bytes: 5 + 4 is 9, aligned to 12,
// and then raised to 16 by the special case below.
unsigned long rb_calculate_event_length(unsigned long length)
{
	// An empty payload is treated as one byte, because type_len 0 already means that the length is
	// in array[0].
	if (!length)
		length++;
	if (length > RB_MAX_SMALL_DATA)
		length += sizeof(u32);
	length += RB_EVNT_HDR_SIZE;
	length = ALIGN(length, RB_ALIGNMENT);
	/* 12 would leave no room for a padding record behind a discard. */
	if (length == RB_LEN_TIME_EXTEND + RB_ALIGNMENT)
		length += RB_ALIGNMENT;
	return length;
}

/* --- pages and the circle --- */

inline long rb_page_write(struct buffer_page *bpage) { return local_read(&bpage->write) & RB_WRITE_MASK; }
inline long rb_page_entries(struct buffer_page *bpage) { return local_read(&bpage->entries) & RB_WRITE_MASK; }
inline unsigned long rb_page_commit(struct buffer_page *bpage) { return local_read(&bpage->page->commit); }
inline unsigned long rb_commit_index(struct ring_buffer_per_cpu *cpu_buffer)
{
	return rb_page_commit(cpu_buffer->commit_page);
}

inline struct ring_buffer_event *__rb_page_index(struct buffer_page *bpage, unsigned long index)
{
	// Only computes an address. The index has to be a record boundary below the page's written
	// data.
	return reinterpret_cast<struct ring_buffer_event *>(bpage->page->data + index);
}

inline struct ring_buffer_event *rb_reader_event(struct ring_buffer_per_cpu *cpu_buffer)
{
	return __rb_page_index(cpu_buffer->reader_page, cpu_buffer->reader_page->read);
}

inline struct list_head *rb_list_head(struct list_head *list)
{
	return reinterpret_cast<struct list_head *>((unsigned long)list & ~(unsigned long)RB_FLAG_MASK);
}

inline unsigned long *rb_link_word(struct list_head *list)
{
	return reinterpret_cast<unsigned long *>(&list->next);
}

inline struct buffer_page *rb_page_of(struct list_head *list)
{
	return container_of(rb_list_head(list), struct buffer_page, list);
}

inline void rb_inc_page(struct buffer_page **bpage)
{
	*bpage = rb_page_of((*bpage)->list.next);
}

/* How `list` (some page's next link) refers to `page`. */
int rb_is_head_page(struct buffer_page *page, struct list_head *list)
{
	// The link can change under a reader at any moment, so it is loaded once and both the target
	// and the flags are judged from that one value.
	unsigned long val = AtomicRef(*rb_link_word(list)).load(MemoryOrder::Relaxed);

	if ((val & ~(unsigned long)RB_FLAG_MASK) != (unsigned long)&page->list)
		return RB_PAGE_MOVED;
	return (int)(val & RB_FLAG_MASK);
}

/* A page that is not on the circle: its predecessor no longer points at it. */
bool rb_is_reader_page(struct buffer_page *page)
{
	struct list_head *list = page->list.prev->next;

	return rb_list_head(list) != &page->list;
}

void rb_set_list_to_head(struct list_head *list)
{
	unsigned long *ptr = rb_link_word(list);

	*ptr |= RB_PAGE_HEAD;
}

void rb_list_head_clear(struct list_head *list)
{
	unsigned long *ptr = rb_link_word(list);

	*ptr &= ~(unsigned long)RB_FLAG_MASK;
}

void rb_head_page_activate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *head = cpu_buffer->head_page;

	if (head)
		rb_set_list_to_head(head->list.prev);
}

// Strips the flags from each link of the circle, so that the plain list helpers can follow next.
// Nobody may swap or move the head meanwhile, since without a flag there is no head to be found.
void rb_head_page_deactivate(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *hd = cpu_buffer->pages;
	struct list_head *list = hd;

	rb_list_head_clear(hd);
	for (list = rb_list_head(hd->next); list != hd; list = rb_list_head(list->next))
		rb_list_head_clear(list);
}

/* Exchange the flag of prev's link to head from old_flag to new_flag. */
int rb_head_page_set(struct buffer_page *head, struct buffer_page *prev, int old_flag, int new_flag)
{
	unsigned long val = (unsigned long)&head->list;
	unsigned long expect = val | (unsigned long)old_flag;
	unsigned long *ptr = rb_link_word(&prev->list);

	AtomicRef(*ptr).compare_exchange(expect, val | (unsigned long)new_flag, MemoryOrder::SeqCst);
	/* expect now holds what the link held. */
	if ((expect & ~(unsigned long)RB_FLAG_MASK) != val)
		return RB_PAGE_MOVED;
	return (int)(expect & RB_FLAG_MASK);
}

inline int rb_head_page_set_update(struct buffer_page *head, struct buffer_page *prev, int old_flag)
{
	return rb_head_page_set(head, prev, old_flag, RB_PAGE_UPDATE);
}

inline int rb_head_page_set_head(struct buffer_page *head, struct buffer_page *prev, int old_flag)
{
	return rb_head_page_set(head, prev, old_flag, RB_PAGE_HEAD);
}

inline int rb_head_page_set_normal(struct buffer_page *head, struct buffer_page *prev, int old_flag)
{
	return rb_head_page_set(head, prev, old_flag, RB_PAGE_NORMAL);
}

// Finds the head by its flag, starting at the last known place, and stores it in head_page. A page
// marked RB_PAGE_UPDATE is accepted as well: a reader that then tries to swap it fails in the
// exchange and looks again.
struct buffer_page *rb_set_head_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *head, *page;

	if (RB_WARN_ON(cpu_buffer, !cpu_buffer->head_page))
		return nullptr;
	struct list_head *list = cpu_buffer->pages;
	if (RB_WARN_ON(cpu_buffer, rb_list_head(list->prev->next) != list))
		return nullptr;

	page = head = cpu_buffer->head_page;
	/* The writer may move the head behind us: go round up to three times. */
	for (int i = 0; i < 3; i++) {
		do {
			if (rb_is_head_page(page, page->list.prev)) {
				cpu_buffer->head_page = page;
				return page;
			}
			rb_inc_page(&page);
		} while (page != head);
	}
	RB_WARN_ON(cpu_buffer, 1);
	return nullptr;
}

/* Put new in old's place if old is still the head: true on success. */
bool rb_head_page_replace(struct buffer_page *old, struct buffer_page *newp)
{
	// The expected value is built with RB_PAGE_HEAD set, so the swap fails both when the head has
	// moved on and when a writer is just moving it.
	unsigned long *ptr = rb_link_word(old->list.prev);
	unsigned long val = (*ptr & ~(unsigned long)RB_FLAG_MASK) | RB_PAGE_HEAD;

	return AtomicRef(*ptr).compare_exchange(val, (unsigned long)&newp->list, MemoryOrder::SeqCst);
}

/* Check the links of the whole circle; the flags are set again when it is sound. */
int rb_check_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;
	struct list_head *list;

	// The flags are about to be removed, so the true head is noted first. Without this, the flag
	// would be put back at an outdated page.
	if (cpu_buffer->head_page)
		rb_set_head_page(cpu_buffer);
	rb_head_page_deactivate(cpu_buffer);

	if (RB_WARN_ON(cpu_buffer, head->next->prev != head))
		return -1;
	if (RB_WARN_ON(cpu_buffer, head->prev->next != head))
		return -1;
	for (list = head->next; list != head; list = list->next) {
		if (RB_WARN_ON(cpu_buffer, list->next->prev != list))
			return -1;
		if (RB_WARN_ON(cpu_buffer, list->prev->next != list))
			return -1;
	}
	rb_head_page_activate(cpu_buffer);
	return 0;
}

void free_buffer_page(struct buffer_page *bpage)
{
	free_page((unsigned long)bpage->page);
	kfree(bpage);
}

// Appends nr_pages fresh pages to the list, all or nothing: on failure everything on the list is
// freed and it is left empty. Memory comes from the CPU's own node, and __GFP_NORETRY makes a very
// large request fail early instead of straining the system.
int __rb_allocate_pages(long nr_pages, struct list_head *pages, int cpu)
{
	struct buffer_page *bpage, *tmp;
	gfp_t gfp = GFP_KERNEL | __GFP_NORETRY;

	for (long i = 0; i < nr_pages; i++) {
		bpage = static_cast<struct buffer_page *>(kzalloc_node(sizeof(*bpage), gfp, cpu_to_node(cpu)));
		if (!bpage)
			goto free_pages;
		// Linked in before its data page exists, so that the cleanup below finds it. That is why
		// the cleanup tests page for null.
		list_add(&bpage->list, pages);
		struct page *page = alloc_pages_node(cpu_to_node(cpu), gfp, 0);
		if (!page)
			goto free_pages;
		bpage->page = static_cast<struct buffer_data_page *>(page_address(page));
		local_set(&bpage->page->commit, 0);
	}
	return 0;

free_pages:
	list_for_each_entry_safe(bpage, tmp, pages, list) {
		list_del_init(&bpage->list);
		if (bpage->page)
			free_page((unsigned long)bpage->page);
		kfree(bpage);
	}
	return -ENOMEM;
}

int rb_allocate_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	LIST_HEAD(pages);

	WARN_ON(!nr_pages);
	if (__rb_allocate_pages((long)nr_pages, &pages, cpu_buffer->cpu))
		return -ENOMEM;
	/* The circle has no list head: drop it from the ring. */
	cpu_buffer->pages = pages.next;
	// The list head lives on this function's stack and must leave the ring before the function
	// returns.
	list_del(&pages);
	cpu_buffer->nr_pages = nr_pages;
	// head_page is still null for a new buffer, so this only verifies the links. The caller sets
	// the head flag afterwards.
	rb_check_pages(cpu_buffer);
	return 0;
}

// Runs from irq_work, in a context where wake-ups are allowed, some time after the commit that
// queued it.
void rb_wake_up_waiters(struct irq_work *work)
{
	struct rb_irq_work *rbwork = container_of(work, struct rb_irq_work, work);

	wake_up_all(&rbwork->waiters);
	if (rbwork->wakeup_full) {
		rbwork->wakeup_full = false;
		wake_up_all(&rbwork->full_waiters);
	}
}

void rb_init_irq_work(struct rb_irq_work *w)
{
	init_irq_work(&w->work, rb_wake_up_waiters);
	init_waitqueue_head(&w->waiters);
	init_waitqueue_head(&w->full_waiters);
}

void update_pages_handler(struct work_struct *work);

// Builds a CPU's circle plus the one extra page that serves as the reader page. On any failure all
// that was allocated is freed and null is returned.
struct ring_buffer_per_cpu *rb_allocate_cpu_buffer(struct ring_buffer *buffer, unsigned long nr_pages, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	struct buffer_page *bpage;
	struct page *page;
	int node = cpu_to_node(cpu);

	cpu_buffer = static_cast<struct ring_buffer_per_cpu *>(kzalloc_node(sizeof(*cpu_buffer), GFP_KERNEL, node));
	if (!cpu_buffer)
		return nullptr;
	cpu_buffer->cpu = cpu;
	cpu_buffer->buffer = buffer;
	raw_spin_lock_init(&cpu_buffer->reader_lock);
	cpu_buffer->lock = (arch_spinlock_t)__ARCH_SPIN_LOCK_UNLOCKED;
	INIT_WORK(&cpu_buffer->update_pages_work, update_pages_handler);
	init_completion(&cpu_buffer->update_done);
	rb_init_irq_work(&cpu_buffer->irq_work);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);

	bpage = static_cast<struct buffer_page *>(kzalloc_node(sizeof(*bpage), GFP_KERNEL, node));
	if (!bpage)
		goto fail_free_buffer;
	page = alloc_pages_node(node, GFP_KERNEL, 0);
	if (!page)
		goto fail_free_reader;
	bpage->page = static_cast<struct buffer_data_page *>(page_address(page));
	local_set(&bpage->page->commit, 0);
	// The reader page starts outside the circle, linked only to itself. The first swap gives it
	// real neighbours.
	INIT_LIST_HEAD(&bpage->list);
	cpu_buffer->reader_page = bpage;

	if (rb_allocate_pages(cpu_buffer, nr_pages) < 0)
		goto fail_free_reader;

	cpu_buffer->head_page = rb_page_of(cpu_buffer->pages);
	// Head, tail and commit begin on the same page: the buffer is empty when the commit page is
	// the head page with nothing unread on it.
	cpu_buffer->tail_page = cpu_buffer->commit_page = cpu_buffer->head_page;
	rb_head_page_activate(cpu_buffer);
	return cpu_buffer;

fail_free_reader:
	if (bpage->page)
		free_page((unsigned long)bpage->page);
	kfree(bpage);
fail_free_buffer:
	kfree(cpu_buffer);
	return nullptr;
}

void rb_free_cpu_buffer(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *head = cpu_buffer->pages;
	struct buffer_page *bpage, *tmp;

	free_buffer_page(cpu_buffer->reader_page);
	// The walk below uses next links directly, so the head flag has to be gone before it starts.
	rb_head_page_deactivate(cpu_buffer);
	if (head) {
		list_for_each_entry_safe(bpage, tmp, head, list) {
			list_del_init(&bpage->list);
			free_buffer_page(bpage);
		}
		// The loop treats this link as the list head and skips it, though it belongs to a page
		// like the others, so it is freed on its own.
		free_buffer_page(container_of(head, struct buffer_page, list));
	}
	kfree(cpu_buffer);
}

// Gives a CPU its buffer when it first comes up. A failed allocation does not stop the CPU from
// coming up: its bit stays clear and writes there are refused.
int rb_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	struct ring_buffer *buffer = container_of(self, struct ring_buffer, cpu_notify);
	long cpu = (long)hcpu;
	unsigned long nr_pages_same = 1, nr_pages = 0;
	int cpu_i;

	if ((action & ~CPU_TASKS_FROZEN) != CPU_UP_PREPARE)
		return NOTIFIER_OK;
	// The CPU was up before and still has its buffer, with any data in it.
	if (cpumask_test_cpu((int)cpu, &buffer->cpumask))
		return NOTIFIER_OK;
	// Takes the size the other CPUs share. If they differ, say 4 pages on one and 8 on another,
	// there is no common size to follow and the new CPU gets the minimum of 2.
	for_each_cpu(cpu_i, &buffer->cpumask) {
		if (!nr_pages) {
			nr_pages = buffer->buffers[cpu_i]->nr_pages;
		} else if (nr_pages != buffer->buffers[cpu_i]->nr_pages) {
			nr_pages_same = 0;
			break;
		}
	}
	if (!nr_pages_same || !nr_pages)
		nr_pages = 2;
	buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, nr_pages, (int)cpu);
	if (!buffer->buffers[cpu]) {
		WARN(1, "failed to allocate ring buffer on CPU %ld\n", cpu);
		return NOTIFIER_OK;
	}
	// The pointer must be visible before the mask bit, because rb_cpu_buffer and the writers test
	// the bit and then use the pointer without a further check.
	smp_wmb();
	cpumask_set_cpu((int)cpu, &buffer->cpumask);
	return NOTIFIER_OK;
}

/*
 * Pages per CPU for a size in bytes: rounded up, at least 2. Divided
 * without adding first, so that a size near the top of the range cannot
 * wrap round to a tiny page count.
 */
unsigned long rb_size_to_pages(unsigned long size)
{
	// For example, a size of 2 * BUF_PAGE_SIZE + 1 gives 2 + 1 = 3 pages, and a size of 1 gives 1,
	// which is then raised to 2.
	unsigned long nr_pages = size / BUF_PAGE_SIZE + (size % BUF_PAGE_SIZE != 0);

	return nr_pages < 2 ? 2 : nr_pages;
}

// The common check for CPU numbers that come from callers. Null stands for a number out of range
// or a CPU that never had a buffer.
inline struct ring_buffer_per_cpu *rb_cpu_buffer(struct ring_buffer *buffer, int cpu)
{
	if (cpu < 0 || cpu >= buffer->cpus || !cpumask_test_cpu(cpu, &buffer->cpumask))
		return nullptr;
	return buffer->buffers[cpu];
}

} // namespace

/* --- creation --- */

extern "C" struct ring_buffer *__ring_buffer_alloc(unsigned long size, unsigned flags, struct lock_class_key *key)
{
	struct ring_buffer *buffer;
	long nr_pages;
	int cpu;

	buffer = static_cast<struct ring_buffer *>(kzalloc(sizeof(*buffer), GFP_KERNEL));
	if (!buffer)
		return nullptr;
	buffer->flags = flags;
	buffer->reader_lock_key = key;
	buffer->clock = trace_clock_local;
	rb_init_irq_work(&buffer->irq_work);

	nr_pages = (long)rb_size_to_pages(size);

	cpu_maps_update_begin();
	cpumask_copy(&buffer->cpumask, cpu_online_mask);
	// The array has room for every possible CPU number, so a CPU that comes up later only fills
	// its slot.
	buffer->cpus = (int)nr_cpu_ids;
	buffer->buffers = static_cast<struct ring_buffer_per_cpu **>(
		kzalloc(ALIGN(sizeof(void *) * nr_cpu_ids, 64), GFP_KERNEL));
	if (!buffer->buffers)
		goto fail_free_buffer;

	for_each_cpu(cpu, &buffer->cpumask) {
		buffer->buffers[cpu] = rb_allocate_cpu_buffer(buffer, (unsigned long)nr_pages, cpu);
		if (!buffer->buffers[cpu])
			goto fail_free_buffers;
	}

	buffer->cpu_notify.notifier_call = rb_cpu_notify;
	buffer->cpu_notify.priority = 0;
	__register_cpu_notifier(&buffer->cpu_notify);
	cpu_maps_update_done();
	mutex_init(&buffer->mutex);
	return buffer;

// The array was allocated zeroed, so CPUs not reached by the loop have a null entry and are passed
// over.
fail_free_buffers:
	for_each_cpu(cpu, &buffer->cpumask)
		if (buffer->buffers[cpu])
			rb_free_cpu_buffer(buffer->buffers[cpu]);
	kfree(buffer->buffers);
fail_free_buffer:
	cpu_maps_update_done();
	kfree(buffer);
	return nullptr;
}
EXPORT_SYMBOL_GPL(__ring_buffer_alloc);

extern "C" void ring_buffer_free(struct ring_buffer *buffer)
{
	int cpu;

	cpu_maps_update_begin();
	// Unregistered before the buffers go, so that no CPU coming up adds a new one while they are
	// being freed.
	__unregister_cpu_notifier(&buffer->cpu_notify);
	for_each_cpu(cpu, &buffer->cpumask)
		rb_free_cpu_buffer(buffer->buffers[cpu]);
	cpu_maps_update_done();
	kfree(buffer->buffers);
	kfree(buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_free);

// Finds the payload behind an optional time extend. With type_len 0 the first array word holds the
// length, so the data begins at the second.
extern "C" void *ring_buffer_event_data(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	if (event->type_len)
		return &event->array[0];
	return &event->array[1];
}
EXPORT_SYMBOL_GPL(ring_buffer_event_data);

// Payload size as stored, which is the requested size rounded up: 5 bytes were reserved as a
// 16-byte record, so 16 - 4 = 12 is returned. Callers that need the exact size have to record it
// themselves.
extern "C" unsigned ring_buffer_event_length(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	unsigned length = rb_event_length(event);
	if (event->type_len > RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		return length;
	length -= RB_EVNT_HDR_SIZE;
	// Only a record with its length in array[0] can be this long, so that word is taken off as
	// well. For a payload of 200: 208 - 4 = 204, then 200.
	if (length > RB_MAX_SMALL_DATA + sizeof(event->array[0]))
		length -= sizeof(event->array[0]);
	return length;
}
EXPORT_SYMBOL_GPL(ring_buffer_event_length);

extern "C" size_t ring_buffer_page_len(void *page)
{
	struct buffer_data_page *bpage = static_cast<struct buffer_data_page *>(page);

	// The commit word of a page that was handed out can carry flags for missed events in its high
	// bits. They are masked off here, leaving the data length. A stored count of missed events is
	// not included in the result.
	return (local_read(&bpage->commit) & ~(long)RB_MISSED_FLAGS & 0x3fffffffL) + BUF_PAGE_HDR_SIZE;
}

// Describes the page layout as text for tools that parse raw pages. The result is 0 if the
// sequence ran out of room.
extern "C" int ring_buffer_print_page_header(struct trace_seq *s)
{
	trace_seq_printf(s, "\tfield: u64 timestamp;\toffset:0;\tsize:%u;\tsigned:%u;\n", 8U, 0U);
	trace_seq_printf(s, "\tfield: local_t commit;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 8U, 8U, 1U);
	trace_seq_printf(s, "\tfield: int overwrite;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 8U, 1U, 1U);
	trace_seq_printf(s, "\tfield: char data;\toffset:%u;\tsize:%u;\tsigned:%u;\n", 16U,
			 (unsigned)BUF_PAGE_SIZE, 1U);
	return !trace_seq_has_overflowed(s);
}

extern "C" int ring_buffer_print_entry_header(struct trace_seq *s)
{
	trace_seq_puts(s, "# compressed entry header\n");
	trace_seq_puts(s, "\ttype_len    :    5 bits\n");
	trace_seq_puts(s, "\ttime_delta  :   27 bits\n");
	trace_seq_puts(s, "\tarray       :   32 bits\n");
	trace_seq_putc(s, '\n');
	trace_seq_printf(s, "\tpadding     : type == %d\n", RINGBUF_TYPE_PADDING);
	trace_seq_printf(s, "\ttime_extend : type == %d\n", RINGBUF_TYPE_TIME_EXTEND);
	trace_seq_printf(s, "\tdata max type_len  == %d\n", RINGBUF_TYPE_DATA_TYPE_LEN_MAX);
	return !trace_seq_has_overflowed(s);
}

/* --- writing --- */

namespace {

// State of one reservation, passed from rb_reserve_next_event down to the tail move. length covers
// header and alignment, and also the time extend while add_timestamp is set.
struct rb_event_info {
	u64 ts;
	u64 delta;
	unsigned long length;
	struct buffer_page *tail_page;
	int add_timestamp;
};

inline int rb_context_bit(void)
{
	// Tested from the innermost context outwards, because an NMI that hits an interrupt handler
	// has the bits of both set.
	unsigned long pc = preempt_count();

	if (pc & NMI_MASK)
		return RB_CTX_NMI;
	if (pc & HARDIRQ_MASK)
		return RB_CTX_IRQ;
	if (pc & SOFTIRQ_MASK)
		return RB_CTX_SOFTIRQ;
	return RB_CTX_NORMAL;
}

// Returns true when this context is already writing to the buffer, for example when something
// called by the writer is traced itself. The write is then refused instead of nesting within one
// level.
inline bool trace_recursive_lock(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned int bit = 1U << rb_context_bit();

	if (unlikely(cpu_buffer->current_context & bit))
		return true;
	cpu_buffer->current_context |= bit;
	return false;
}

/* The innermost writer always has the lowest bit set. */
inline void trace_recursive_unlock(struct ring_buffer_per_cpu *cpu_buffer)
{
	// Clears the lowest set bit. A normal writer sets 8 and an interrupting one 2, together 10;
	// when the interrupt finishes, 10 & 9 leaves 8.
	cpu_buffer->current_context &= cpu_buffer->current_context - 1;
}

/* Does the event start exactly where the committed data of the commit page ends? */
inline bool rb_event_is_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	return (unsigned long)cpu_buffer->commit_page->page == rb_event_page(event) &&
	       rb_commit_index(cpu_buffer) == rb_event_index(event);
}

// Fills in the extend record and returns the event behind it. A delta of 2^27 + 5 is split into
// time_delta 5 and array[0] 1.
struct ring_buffer_event *rb_add_time_stamp(struct ring_buffer_event *event, u64 delta)
{
	event->type_len = RINGBUF_TYPE_TIME_EXTEND;
	/* The first record of a page takes the page's time. */
	if (rb_event_index(event)) {
		event->time_delta = (u32)(delta & TS_MASK);
		event->array[0] = (u32)(delta >> TS_SHIFT);
	} else {
		event->time_delta = 0;
		event->array[0] = 0;
	}
	return skip_time_extend(event);
}

void rb_update_event(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event,
		     struct rb_event_info *info)
{
	unsigned long length = info->length;
	u64 delta = info->delta;

	/* An outer writer's event is still open: ours takes its time. */
	if (unlikely(!rb_event_is_commit(cpu_buffer, event)))
		delta = 0;
	if (unlikely(info->add_timestamp)) {
		event = rb_add_time_stamp(event, delta);
		length -= RB_LEN_TIME_EXTEND;
		delta = 0;
	}
	event->time_delta = (u32)delta;
	length -= RB_EVNT_HDR_SIZE;
	// What is left of length is payload with its padding, plus the length word if there is one. A
	// 5-byte payload arrives as 12 and gives type_len 3.
	if (length > RB_MAX_SMALL_DATA) {
		event->type_len = 0;
		event->array[0] = (u32)length;
	} else {
		event->type_len = (u32)DIV_ROUND_UP(length, RB_ALIGNMENT);
	}
}

void rb_update_write_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	// Only the event at the commit position moves the stamp. Nested events lie beyond it and were
	// given a delta of 0, so they share the outer event's time.
	if (!rb_event_is_commit(cpu_buffer, event))
		return;
	if (!rb_event_index(event))
		cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
	else if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		cpu_buffer->write_stamp += rb_extend_delta(event);
	else
		cpu_buffer->write_stamp += event->time_delta;
}

// Publishes all that has been written: it walks the commit page up to the tail page, closing each
// page on the way, then raises the last page's commit to its write offset. Only the outermost
// writer gets here, so no reservation below it is still open.
void rb_set_commit_to_write(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long max_count;

again:
	// Far more steps than the walk can need. Running out of them means that the links or the tail
	// are damaged.
	max_count = cpu_buffer->nr_pages * 100;
	while (cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)) {
		if (RB_WARN_ON(cpu_buffer, !(--max_count)))
			return;
		if (RB_WARN_ON(cpu_buffer, rb_is_reader_page(cpu_buffer->tail_page)))
			return;
		// The page's commit is stored before commit_page moves on. rb_get_reader_page relies on
		// this order when it takes the commit of a page the writer has left as final.
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		rb_inc_page(&cpu_buffer->commit_page);
		// A page without any event has no valid time stamp yet, so the write stamp is left alone.
		if (rb_page_write(cpu_buffer->commit_page))
			cpu_buffer->write_stamp = cpu_buffer->commit_page->page->time_stamp;
		barrier();
	}
	// Repeated because an interrupt can reserve and finish an event between the reading of write
	// and the storing of commit.
	while (rb_commit_index(cpu_buffer) != (unsigned long)rb_page_write(cpu_buffer->commit_page)) {
		local_set(&cpu_buffer->commit_page->page->commit, rb_page_write(cpu_buffer->commit_page));
		RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->commit_page->page->commit) & ~RB_WRITE_MASK);
		barrier();
	}
	barrier();
	/* An interrupt may have moved the tail meanwhile. */
	if (unlikely(cpu_buffer->commit_page != READ_ONCE(cpu_buffer->tail_page)))
		goto again;
}

// Closes one reservation. When an interrupt writes inside a normal writer, committing is 2: the
// interrupt's call only lowers it to 1, and the outer writer's call finds 1 and publishes both
// events.
void rb_end_commit(struct ring_buffer_per_cpu *cpu_buffer)
{
	long commits;

	if (RB_WARN_ON(cpu_buffer, !local_read(&cpu_buffer->committing)))
		return;
again:
	commits = local_read(&cpu_buffer->commits);
	barrier();
	if (local_read(&cpu_buffer->committing) == 1)
		rb_set_commit_to_write(cpu_buffer);
	local_dec(&cpu_buffer->committing);
	barrier();
	/* A writer slipped in between the publish and the decrement. */
	if (unlikely(local_read(&cpu_buffer->commits) != commits) && !local_read(&cpu_buffer->committing)) {
		local_inc(&cpu_buffer->committing);
		goto again;
	}
}

// Undoes a reservation that ran past the end of the page and closes the page behind the last
// event, so that a reader does not take the unused bytes for records.
void rb_reset_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long tail, struct rb_event_info *info)
{
	struct buffer_page *tail_page = info->tail_page;
	unsigned long length = info->length;
	struct ring_buffer_event *event;

	if (tail >= BUF_PAGE_SIZE) {
		/* Another writer closed the page already. */
		if (tail == BUF_PAGE_SIZE)
			tail_page->real_end = 0;
		local_sub((long)length, &tail_page->write);
		return;
	}
	event = __rb_page_index(tail_page, tail);
	// The unused rest counts as used, so a closed page accounts for exactly BUF_PAGE_SIZE bytes,
	// the amount subtracted when the page is overwritten.
	local_add((long)(BUF_PAGE_SIZE - tail), &cpu_buffer->entries_bytes);
	tail_page->real_end = tail;
	if (tail > BUF_PAGE_SIZE - RB_EVNT_MIN_SIZE) {
		/* No room for a padding record with its length word. */
		rb_event_set_padding(event);
		local_sub((long)length, &tail_page->write);
		return;
	}
	// With 20 bytes left and a reservation of 32, array[0] becomes 16 and write stands 12 past the
	// end. Those 12 are subtracted below, so write ends at exactly BUF_PAGE_SIZE.
	event->array[0] = (u32)(BUF_PAGE_SIZE - tail - RB_EVNT_HDR_SIZE);
	event->type_len = RINGBUF_TYPE_PADDING;
	event->time_delta = 1;
	local_sub((long)(tail + length - BUF_PAGE_SIZE), &tail_page->write);
}

/* < 0 failure, 0 the head moved and the tail may follow, 1 someone else moved it. */
int rb_handle_head_page(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			struct buffer_page *next_page)
{
	struct buffer_page *new_head;
	// Read before the flag changes, as the number of events about to be lost.
	long entries = rb_page_entries(next_page);
	int type, ret;

	type = rb_head_page_set_update(next_page, tail_page, RB_PAGE_HEAD);
	switch (type) {
	case RB_PAGE_HEAD:
		// Counted only by the writer that changed HEAD to UPDATE, so nested writers that help with
		// the same move do not count the page twice.
		local_add(entries, &cpu_buffer->overrun);
		local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		break;
	case RB_PAGE_UPDATE:
		/* We interrupted a writer in the middle of this move. */
		break;
	case RB_PAGE_NORMAL:
	case RB_PAGE_MOVED:
		// Somebody has already finished the move: a nested writer, or a reader that took the page.
		// The caller has to look at the tail afresh.
		return 1;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}

	new_head = next_page;
	rb_inc_page(&new_head);
	ret = rb_head_page_set_head(new_head, next_page, RB_PAGE_NORMAL);
	switch (ret) {
	case RB_PAGE_HEAD:
	case RB_PAGE_NORMAL:
		break;
	default:
		RB_WARN_ON(cpu_buffer, 1);
		return -1;
	}
	if (ret == RB_PAGE_NORMAL) {
		/* Interrupting writers moved the tail past: our flag is stale. */
		struct buffer_page *buffer_tail_page = READ_ONCE(cpu_buffer->tail_page);

		if (buffer_tail_page != tail_page && buffer_tail_page != next_page)
			rb_head_page_set_normal(new_head, next_page, RB_PAGE_HEAD);
	}
	// Only the writer that set UPDATE clears it. A nested writer that found it already set leaves
	// this to the writer it interrupted.
	if (type == RB_PAGE_HEAD) {
		ret = rb_head_page_set_normal(next_page, tail_page, RB_PAGE_UPDATE);
		if (RB_WARN_ON(cpu_buffer, ret != RB_PAGE_UPDATE))
			return -1;
	}
	return 0;
}

// Moves the tail to next_page and empties that page, unless an interrupting writer has done so
// already. Each attempt raises the counter in the high bits, so an outer writer's exchanges fail
// if someone came after it and put new data on the page.
void rb_tail_page_update(struct ring_buffer_per_cpu *cpu_buffer, struct buffer_page *tail_page,
			 struct buffer_page *next_page)
{
	long old_write = local_add_return(RB_WRITE_INTCNT, &next_page->write);
	long old_entries = local_add_return(RB_WRITE_INTCNT, &next_page->entries);

	barrier();
	// If the tail has moved, a nested writer has reset the page and may have written to it, so
	// nothing here may be touched.
	if (tail_page == READ_ONCE(cpu_buffer->tail_page)) {
		local_cmpxchg(&next_page->write, old_write, old_write & ~RB_WRITE_MASK);
		local_cmpxchg(&next_page->entries, old_entries, old_entries & ~RB_WRITE_MASK);
		local_set(&next_page->page->commit, 0);
		struct buffer_page *expect = tail_page;
		// An exchange and not a store: a nested writer may have moved the tail further since the
		// test, and a store would set it back.
		AtomicRef(cpu_buffer->tail_page).compare_exchange(expect, next_page, MemoryOrder::SeqCst);
	}
}

// Tells "the page was full, try again" apart from a null result, which means that the event is
// refused.
struct ring_buffer_event *const RB_RETRY = reinterpret_cast<struct ring_buffer_event *>(-EAGAIN);

// Called when a reservation crosses the end of the tail page. It moves the tail if the next page
// may be used and closes the old page in either case.
struct ring_buffer_event *rb_move_tail(struct ring_buffer_per_cpu *cpu_buffer, unsigned long tail,
				       struct rb_event_info *info)
{
	struct buffer_page *tail_page = info->tail_page;
	struct buffer_page *commit_page = cpu_buffer->commit_page;
	struct ring_buffer *buffer = cpu_buffer->buffer;
	struct buffer_page *next_page = tail_page;
	int ret;

	rb_inc_page(&next_page);
	// The tail has gone right round to data that is not yet committed, as when interrupts fill the
	// whole buffer under one open event. The event is dropped even in overwrite mode, since the
	// open event must not be lost.
	if (unlikely(next_page == commit_page)) {
		local_inc(&cpu_buffer->commit_overrun);
		goto out_reset;
	}
	// The next page is the oldest, so going on means losing its events. Without RB_FL_OVERWRITE
	// the new event is dropped instead and the old ones stay.
	if (rb_is_head_page(next_page, &tail_page->list)) {
		if (!rb_is_reader_page(cpu_buffer->commit_page)) {
			if (!(buffer->flags & RB_FL_OVERWRITE)) {
				local_inc(&cpu_buffer->dropped_events);
				goto out_reset;
			}
			ret = rb_handle_head_page(cpu_buffer, tail_page, next_page);
			if (ret < 0)
				goto out_reset;
			if (ret)
				goto out_again;
		} else if (unlikely(cpu_buffer->commit_page != cpu_buffer->tail_page)) {
			local_inc(&cpu_buffer->commit_overrun);
			goto out_reset;
		}
	}
	rb_tail_page_update(cpu_buffer, tail_page, next_page);
out_again:
	rb_reset_tail(cpu_buffer, tail, info);
	/* Publish what we own and start the reservation afresh. */
	rb_end_commit(cpu_buffer);
	// rb_end_commit gave up this writer's hold. It is taken again because the caller goes on with
	// the same reservation and will end it only once.
	local_inc(&cpu_buffer->committing);
	return RB_RETRY;
out_reset:
	rb_reset_tail(cpu_buffer, tail, info);
	return nullptr;
}

// Reserves space with a single add on the tail page's write offset. An interrupt before or after
// the add simply gets a neighbouring piece, so no lock is needed.
struct ring_buffer_event *__rb_reserve_next(struct ring_buffer_per_cpu *cpu_buffer, struct rb_event_info *info)
{
	struct ring_buffer_event *event;
	struct buffer_page *tail_page;
	unsigned long tail, write;

	if (unlikely(info->add_timestamp))
		info->length += RB_LEN_TIME_EXTEND;
	tail_page = info->tail_page = READ_ONCE(cpu_buffer->tail_page);
	// With write at 100 and a length of 16 this gives 116, and the event begins at tail = 116 - 16
	// = 100.
	write = (unsigned long)local_add_return((long)info->length, &tail_page->write) & RB_WRITE_MASK;
	tail = write - info->length;
	// The first record on a page takes its time from the page's time stamp, set below, so its own
	// delta is 0.
	if (!tail)
		info->delta = 0;
	if (unlikely(write > BUF_PAGE_SIZE))
		return rb_move_tail(cpu_buffer, tail, info);

	event = __rb_page_index(tail_page, tail);
	rb_update_event(cpu_buffer, event, info);
	local_inc(&tail_page->entries);
	if (!tail)
		tail_page->page->time_stamp = info->ts;
	local_add((long)info->length, &cpu_buffer->entries_bytes);
	return event;
}

constinit bool delta_warned;

// Takes a time stamp and tries to reserve until it succeeds or is refused. On success committing
// stays raised, and the commit or discard has to lower it.
struct ring_buffer_event *rb_reserve_next_event(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer,
						unsigned long length)
{
	struct ring_buffer_event *event;
	struct rb_event_info info;
	int nr_loops = 0;

	local_inc(&cpu_buffer->committing);
	local_inc(&cpu_buffer->commits);
	info.length = rb_calculate_event_length(length);
again:
	info.add_timestamp = 0;
	info.delta = 0;
	// Each retry means that a page was closed or another writer interfered. So many in a row point
	// to a fault, so the event is given up.
	if (RB_WARN_ON(cpu_buffer, ++nr_loops > 1000))
		goto out_fail;
	info.ts = buffer->clock();
	// If the clock reads earlier than the last committed event, the delta stays 0 and the event
	// gets that event's time, so time on the page does not run backwards.
	if (likely(info.ts >= cpu_buffer->write_stamp)) {
		info.delta = info.ts - cpu_buffer->write_stamp;
		if (unlikely(info.delta & TS_DELTA_TEST)) {
			// An extend can hold 27 + 32 = 59 bits. The warning is given once, whichever ring
			// buffer sees the jump first.
			if (info.delta > (1ULL << 59) && !delta_warned) {
				delta_warned = true;
				pr_warn("Delta way too big! %llu ts=%llu write stamp = %llu\n%s",
					(unsigned long long)info.delta, (unsigned long long)info.ts,
					(unsigned long long)cpu_buffer->write_stamp,
					sched_clock_stable() ? "" :
					"If you just came from a suspend/resume,\n"
					"please switch to the trace global clock:\n"
					"  echo global > /sys/kernel/debug/tracing/trace_clock\n");
			}
			/*
			 * A record too long to fit a page behind an extend
			 * can only start a page, where the page time applies
			 * and the extend would carry 0: leave it out, or the
			 * reservation would never fit and each attempt would
			 * close another page.
			 */
			info.add_timestamp = info.length + RB_LEN_TIME_EXTEND <= BUF_PAGE_SIZE;
		}
	}
	event = __rb_reserve_next(cpu_buffer, &info);
	if (unlikely(event == RB_RETRY)) {
		// __rb_reserve_next added the extend to length. It is removed here because the next round
		// decides anew whether one is needed.
		if (info.add_timestamp)
			info.length -= RB_LEN_TIME_EXTEND;
		goto again;
	}
	if (!event)
		goto out_fail;
	return event;
out_fail:
	rb_end_commit(cpu_buffer);
	return nullptr;
}

// Each pending flag is cleared before its work is queued, so one sleeping period costs one wakeup,
// however many events follow.
void rb_wakeups(struct ring_buffer *buffer, struct ring_buffer_per_cpu *cpu_buffer)
{
	if (buffer->irq_work.waiters_pending) {
		buffer->irq_work.waiters_pending = false;
		irq_work_queue(&buffer->irq_work.work);
	}
	if (cpu_buffer->irq_work.waiters_pending) {
		cpu_buffer->irq_work.waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
	// Readers that want a full page are woken only once the writer has left the reader page, so
	// that the page can be taken whole.
	if (cpu_buffer->reader_page != cpu_buffer->commit_page && cpu_buffer->irq_work.full_waiters_pending) {
		cpu_buffer->irq_work.wakeup_full = true;
		cpu_buffer->irq_work.full_waiters_pending = false;
		irq_work_queue(&cpu_buffer->irq_work.work);
	}
}

void rb_commit(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	// Counted at commit, so discarded events do not appear in entries.
	local_inc(&cpu_buffer->entries);
	// Must come before rb_end_commit: that call advances the commit position, after which the
	// event would no longer be recognized as the one at it.
	rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
}

/* The checks every write passes; the CPU buffer, or none for a refusal. */
struct ring_buffer_per_cpu *rb_writer_enter(struct ring_buffer *buffer, unsigned long length)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	int cpu;

	if (unlikely(atomic_read(&buffer->record_disabled)))
		return nullptr;
	cpu = raw_smp_processor_id();
	if (unlikely(!cpumask_test_cpu(cpu, &buffer->cpumask)))
		return nullptr;
	cpu_buffer = buffer->buffers[cpu];
	if (unlikely(atomic_read(&cpu_buffer->record_disabled)))
		return nullptr;
	if (unlikely(length > BUF_MAX_DATA_SIZE))
		return nullptr;
	if (unlikely(trace_recursive_lock(cpu_buffer)))
		return nullptr;
	return cpu_buffer;
}

/*
 * Reserves on this CPU (preemption disabled by the caller); on success the
 * writer's recursion bit stays set until the commit or discard.
 */
struct ring_buffer_event *rb_reserve_here(struct ring_buffer *buffer, unsigned long length,
					  struct ring_buffer_per_cpu **cpu_bufferp)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_writer_enter(buffer, length);
	struct ring_buffer_event *event;

	*cpu_bufferp = cpu_buffer;
	if (!cpu_buffer)
		return nullptr;
	event = rb_reserve_next_event(buffer, cpu_buffer, length);
	if (!event)
		trace_recursive_unlock(cpu_buffer);
	return event;
}

} // namespace

// On success returns with preemption off and the recursion bit set. Exactly one
// ring_buffer_unlock_commit or ring_buffer_discard_commit must follow on the same CPU; a null
// result needs no further call.
extern "C" struct ring_buffer_event *ring_buffer_lock_reserve(struct ring_buffer *buffer, unsigned long length)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	struct ring_buffer_event *event;

	preempt_disable_notrace();
	event = rb_reserve_here(buffer, length, &cpu_buffer);
	if (event)
		return event;
	preempt_enable_notrace();
	return nullptr;
}
EXPORT_SYMBOL_GPL(ring_buffer_lock_reserve);

extern "C" int ring_buffer_unlock_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	// Still the CPU of the reservation, as preemption has been off since then.
	struct ring_buffer_per_cpu *cpu_buffer = buffer->buffers[raw_smp_processor_id()];

	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	// Released only after the wakeups, so that an event traced from within them in the same
	// context is refused and does not recurse.
	trace_recursive_unlock(cpu_buffer);
	preempt_enable_notrace();
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_unlock_commit);

namespace {

// Turns the event into padding of the same length, so that readers can step over it if its space
// cannot be given back. A time extend in front stays, as later events still need its delta.
void rb_event_discard(struct ring_buffer_event *event)
{
	if (event->type_len == RINGBUF_TYPE_TIME_EXTEND)
		event = skip_time_extend(event);
	event->array[0] = rb_event_data_length(event) - RB_EVNT_HDR_SIZE;
	event->type_len = RINGBUF_TYPE_PADDING;
	// A delta of 0 would make it a null padding, which has no length to step over.
	if (!event->time_delta)
		event->time_delta = 1;
}

void rb_decrement_entry(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	unsigned long addr = rb_event_page(event);
	// The event is usually on the commit page. If outer writers are still open it may lie further
	// on, so the pages after it are searched.
	struct buffer_page *bpage = cpu_buffer->commit_page;
	struct buffer_page *start_page = bpage;

	if (likely((unsigned long)bpage->page == addr)) {
		local_dec(&bpage->entries);
		return;
	}
	rb_inc_page(&bpage);
	do {
		if ((unsigned long)bpage->page == addr) {
			local_dec(&bpage->entries);
			return;
		}
		rb_inc_page(&bpage);
	} while (bpage != start_page);
	RB_WARN_ON(cpu_buffer, 1);
}

/* Give the space back when the event is the last thing reserved on the tail page. */
bool rb_try_to_discard(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	unsigned long addr = rb_event_page(event);
	struct buffer_page *bpage = READ_ONCE(cpu_buffer->tail_page);

	if ((unsigned long)bpage->page != addr)
		return false;
	long write_mask = local_read(&bpage->write) & ~RB_WRITE_MASK;
	long new_index = (long)rb_event_index(event) + write_mask;
	unsigned event_length = rb_event_ts_length(event);
	long old_index = new_index + event_length;

	// For an event at 100 with 16 bytes, write goes from 116 back to 100. If anything was reserved
	// behind the event, or the tail came round in between, the whole word differs and the space
	// stays as padding.
	if (local_cmpxchg(&bpage->write, old_index, new_index) != old_index)
		return false;
	/* Both records leave the page: a time extend in front goes with its event. */
	local_sub(event_length, &cpu_buffer->entries_bytes);
	return true;
}

} // namespace

extern "C" void ring_buffer_discard_commit(struct ring_buffer *buffer, struct ring_buffer_event *event)
{
	struct ring_buffer_per_cpu *cpu_buffer;

	rb_event_discard(event);
	cpu_buffer = buffer->buffers[raw_smp_processor_id()];
	RB_WARN_ON(buffer, !local_read(&cpu_buffer->committing));
	rb_decrement_entry(cpu_buffer, event);
	// When the padding remains, later deltas are counted across it, so the write stamp must
	// include its time. When the space is given back, the stamp must not move.
	if (!rb_try_to_discard(cpu_buffer, event))
		rb_update_write_stamp(cpu_buffer, event);
	rb_end_commit(cpu_buffer);
	trace_recursive_unlock(cpu_buffer);
	preempt_enable_notrace();
}
EXPORT_SYMBOL_GPL(ring_buffer_discard_commit);

// Reserve, copy and commit in one call, for data that is already complete. Returns 0, or -EBUSY
// when the write was refused for whatever reason.
extern "C" int ring_buffer_write(struct ring_buffer *buffer, unsigned long length, void *data)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	struct ring_buffer_event *event;
	int ret = -EBUSY;

	preempt_disable_notrace();
	event = rb_reserve_here(buffer, length, &cpu_buffer);
	if (!event)
		goto out;
	memcpy(ring_buffer_event_data(event), data, length);
	rb_commit(cpu_buffer, event);
	rb_wakeups(buffer, cpu_buffer);
	trace_recursive_unlock(cpu_buffer);
	ret = 0;
out:
	preempt_enable_notrace();
	return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_write);

/* --- reading --- */

namespace {

inline unsigned long rb_num_of_entries(struct ring_buffer_per_cpu *cpu_buffer)
{
	// Committed events less those overwritten and those read. The three are read one after another
	// without a lock, so the result is a snapshot while a writer is active.
	return (unsigned long)local_read(&cpu_buffer->entries) -
	       ((unsigned long)local_read(&cpu_buffer->overrun) + cpu_buffer->read);
}

/*
 * Readers in NMI context only try the lock; one that fails refuses the
 * CPU's writers for good and reads without it. The lock is taken here and
 * dropped by rb_reader_unlock, so no guard.
 */
bool rb_reader_lock(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (likely(!in_nmi())) {
		raw_spin_lock(&cpu_buffer->reader_lock);
		return true;
	}
	if (raw_spin_trylock(&cpu_buffer->reader_lock))
		return true;
	atomic_inc(&cpu_buffer->record_disabled);
	return false;
}

void rb_reader_unlock(struct ring_buffer_per_cpu *cpu_buffer, bool locked)
{
	if (locked)
		raw_spin_unlock(&cpu_buffer->reader_lock);
}

/* Under reader_lock with interrupts off; the inner lock is released on every exit path at "out". */
struct buffer_page *rb_get_reader_page(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = nullptr;
	unsigned long overwrite;
	int nr_loops = 0;

	arch_spin_lock(&cpu_buffer->lock);
again:
	// One pass to find the page used up and swap it, and one to find data on the new page, are the
	// normal case.
	if (RB_WARN_ON(cpu_buffer, ++nr_loops > 3)) {
		reader = nullptr;
		goto out;
	}
	reader = cpu_buffer->reader_page;
	if (reader->read < rb_page_commit(reader))
		goto out;
	if (RB_WARN_ON(cpu_buffer, reader->read > rb_page_commit(reader)))
		goto out;
	reader = nullptr;
	// The writer is still on this page, so there is nothing further on the circle yet, and the
	// page must not be put back while it is in use.
	if (READ_ONCE(cpu_buffer->commit_page) == cpu_buffer->reader_page)
		goto out;
	if (rb_num_of_entries(cpu_buffer) == 0)
		goto out;
	/*
	 * A writer on another processor may have gone on filling the reader
	 * page after its commit was read above and then left it. The writer
	 * stores a page's commit before it moves the commit page on, so the
	 * commit read now is final: records behind it would otherwise be
	 * emptied away below, neither read nor counted as overwritten.
	 */
	smp_rmb();
	if (cpu_buffer->reader_page->read < rb_page_commit(cpu_buffer->reader_page)) {
		reader = cpu_buffer->reader_page;
		goto out;
	}

	local_set(&cpu_buffer->reader_page->write, 0);
	local_set(&cpu_buffer->reader_page->entries, 0);
	local_set(&cpu_buffer->reader_page->page->commit, 0);
	cpu_buffer->reader_page->real_end = 0;
spin:
	reader = rb_set_head_page(cpu_buffer);
	if (!reader)
		goto out;
	// The spare page gets both its links before the exchange, because a writer may walk through it
	// as soon as the exchange succeeds.
	cpu_buffer->reader_page->list.next = rb_list_head(reader->list.next);
	cpu_buffer->reader_page->list.prev = reader->list.prev;
	cpu_buffer->pages = reader->list.prev;
	/* The page after the old head becomes the head once the swap holds. */
	rb_set_list_to_head(&cpu_buffer->reader_page->list);
	// The spare page's contents and links must be visible before overrun is read and before the
	// exchange makes the page reachable.
	smp_mb();
	overwrite = (unsigned long)local_read(&cpu_buffer->overrun);
	// A writer moved the head first. The links prepared above belong to the old head and are made
	// anew.
	if (!rb_head_page_replace(reader, cpu_buffer->reader_page))
		goto spin;

	// Only this back link is still missing after the exchange. Writers go forward along next, so
	// they can pass in the meantime.
	rb_list_head(reader->list.next)->prev = &cpu_buffer->reader_page->list;
	rb_inc_page(&cpu_buffer->head_page);
	cpu_buffer->reader_page = reader;
	cpu_buffer->reader_page->read = 0;
	// The events overwritten since the last comparison lie directly before the page just taken, so
	// a reader learns of the gap at the right place.
	if (overwrite != cpu_buffer->last_overrun) {
		cpu_buffer->lost_events = overwrite - cpu_buffer->last_overrun;
		cpu_buffer->last_overrun = overwrite;
	}
	goto again;
out:
	// On a page not yet read, time starts from the page's own stamp.
	if (reader && reader->read == 0)
		cpu_buffer->read_stamp = reader->page->time_stamp;
	arch_spin_unlock(&cpu_buffer->lock);
	return reader;
}

/* What a record adds to a reader's time: padding and time stamps add nothing. */
u64 rb_read_delta(const struct ring_buffer_event *event)
{
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
	case RINGBUF_TYPE_TIME_STAMP:
		return 0;
	case RINGBUF_TYPE_TIME_EXTEND:
		return rb_extend_delta(event);
	default:
		return event->time_delta;
	}
}

void rb_update_read_stamp(struct ring_buffer_per_cpu *cpu_buffer, struct ring_buffer_event *event)
{
	cpu_buffer->read_stamp += rb_read_delta(event);
}

// Steps over one record, adding its delta to the read stamp. The page is not given back here even
// if it is now used up, so the event just passed stays in place until a later read swaps the page.
void rb_advance_reader(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = rb_get_reader_page(cpu_buffer);
	struct ring_buffer_event *event;

	if (RB_WARN_ON(cpu_buffer, !reader))
		return;
	event = rb_reader_event(cpu_buffer);
	// Paddings and time records are not events and do not count as read.
	if (event->type_len <= RINGBUF_TYPE_DATA_TYPE_LEN_MAX)
		cpu_buffer->read++;
	rb_update_read_stamp(cpu_buffer, event);
	cpu_buffer->reader_page->read += rb_event_length(event);
}

// Returns the next event without consuming it. Time extends are stepped over on the way, while
// paddings are returned so that the caller can step over them and drop the lock between rounds.
struct ring_buffer_event *rb_buffer_peek(struct ring_buffer_per_cpu *cpu_buffer, u64 *ts,
					 unsigned long *lost_events)
{
	struct ring_buffer_event *event;
	int nr_loops = 0;

again:
	// A time extend followed by its event takes two rounds. More would mean two time records in a
	// row.
	if (RB_WARN_ON(cpu_buffer, ++nr_loops > 2))
		return nullptr;
	if (!rb_get_reader_page(cpu_buffer))
		return nullptr;
	event = rb_reader_event(cpu_buffer);
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		RB_WARN_ON(cpu_buffer, rb_null_event(event));
		return event;
	case RINGBUF_TYPE_TIME_EXTEND:
	case RINGBUF_TYPE_TIME_STAMP:
		rb_advance_reader(cpu_buffer);
		goto again;
	default:
		// The time is the stamp reached so far plus the event's own delta, which is not yet part
		// of read_stamp.
		if (ts)
			*ts = cpu_buffer->read_stamp + event->time_delta;
		if (lost_events)
			*lost_events = (unsigned long)(long)(int)cpu_buffer->lost_events;
		return event;
	}
}

} // namespace

// Shows the next event and leaves it in place. The count of lost events is not cleared either, so
// a second call reports the same number.
extern "C" struct ring_buffer_event *ring_buffer_peek(struct ring_buffer *buffer, int cpu, u64 *ts,
						      unsigned long *lost_events)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);
	struct ring_buffer_event *event;
	unsigned long flags;
	bool locked;

	if (!cpu_buffer)
		return nullptr;
	do {
		local_irq_save(flags);
		locked = rb_reader_lock(cpu_buffer);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		// Discarded events are consumed for good even though this is only a look, so the next call
		// does not meet them again.
		if (event && event->type_len == RINGBUF_TYPE_PADDING)
			rb_advance_reader(cpu_buffer);
		rb_reader_unlock(cpu_buffer, locked);
		local_irq_restore(flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_peek);

// Like the peek, but moves past the event and clears the lost count, so each gap is reported once.
// The returned pointer leads into the reader page, which a later read may give back to the writer.
extern "C" struct ring_buffer_event *ring_buffer_consume(struct ring_buffer *buffer, int cpu, u64 *ts,
							 unsigned long *lost_events)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	struct ring_buffer_event *event = nullptr;
	unsigned long flags;
	bool locked;

	preempt_disable();
	cpu_buffer = rb_cpu_buffer(buffer, cpu);
	if (!cpu_buffer)
		goto out;
	do {
		local_irq_save(flags);
		locked = rb_reader_lock(cpu_buffer);
		event = rb_buffer_peek(cpu_buffer, ts, lost_events);
		if (event) {
			cpu_buffer->lost_events = 0;
			rb_advance_reader(cpu_buffer);
		}
		rb_reader_unlock(cpu_buffer, locked);
		local_irq_restore(flags);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
out:
	preempt_enable();
	return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_consume);

/* --- iterators --- */

namespace {

/*
 * Refuses resizes from now on: a resize already past its test (it holds
 * the mutex) finishes first, one that comes later sees the count.
 */
void rb_disable_resize(struct ring_buffer *buffer)
{
	MutexGuard guard(buffer->mutex);

	atomic_inc(&buffer->resize_disabled);
}

// Puts the iterator where the consuming reader now stands and notes that state for the check in
// rb_iter_peek. If part of the page has been read, the time reached so far is taken over;
// otherwise the page's stamp is used.
void rb_iter_reset(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	iter->head_page = cpu_buffer->reader_page;
	iter->head = cpu_buffer->reader_page->read;
	iter->cache_reader_page = iter->head_page;
	iter->cache_read = cpu_buffer->read;
	if (iter->head)
		iter->read_stamp = cpu_buffer->read_stamp;
	else
		iter->read_stamp = iter->head_page->page->time_stamp;
}

// Empty means that the reader page is used up and the commit is either on that page or on the head
// page with nothing unread there. rb_set_head_page updates head_page, so the caller should hold
// reader_lock.
bool rb_per_cpu_empty(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head = rb_set_head_page(cpu_buffer);
	struct buffer_page *commit = cpu_buffer->commit_page;

	if (unlikely(!head))
		return true;
	return reader->read == rb_page_commit(reader) &&
	       (commit == reader || (commit == head && head->read == rb_page_commit(commit)));
}

inline struct ring_buffer_event *rb_iter_head_event(struct ring_buffer_iter *iter)
{
	return __rb_page_index(iter->head_page, iter->head);
}

void rb_inc_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	// The reader page is not on the circle, so its successor is the head page and is found by the
	// flag. From there on the links are followed.
	if (iter->head_page == cpu_buffer->reader_page) {
		struct buffer_page *head = rb_set_head_page(cpu_buffer);

		if (!head)
			return;
		iter->head_page = head;
	} else {
		rb_inc_page(&iter->head_page);
	}
	iter->read_stamp = iter->head_page->page->time_stamp;
	iter->head = 0;
}

void rb_update_iter_read_stamp(struct ring_buffer_iter *iter, struct ring_buffer_event *event)
{
	iter->read_stamp += rb_read_delta(event);
}

void rb_advance_iter(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	unsigned length;

	if (iter->head >= rb_page_commit(iter->head_page)) {
		/* Discards may leave the commit page empty. */
		if (iter->head_page == cpu_buffer->commit_page)
			return;
		rb_inc_iter(iter);
		return;
	}
	// Moves over one record and goes on to the next page at the end of this one, except on the
	// commit page, where there is no later data.
	event = rb_iter_head_event(iter);
	length = rb_event_length(event);
	if (RB_WARN_ON(cpu_buffer, iter->head_page == cpu_buffer->commit_page &&
					   iter->head + length > rb_commit_index(cpu_buffer)))
		return;
	rb_update_iter_read_stamp(iter, event);
	iter->head += length;
	if (iter->head >= rb_page_commit(iter->head_page) && iter->head_page != cpu_buffer->commit_page)
		rb_inc_iter(iter);
}

int rb_iter_empty(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct buffer_page *reader = cpu_buffer->reader_page;
	struct buffer_page *head_page = cpu_buffer->head_page;
	struct buffer_page *commit_page = cpu_buffer->commit_page;
	unsigned long commit = rb_page_commit(commit_page);

	// At the end of the committed data, or at the end of the reader page while the commit page is
	// the head and holds nothing unread.
	return (iter->head_page == commit_page && iter->head == commit) ||
	       (iter->head_page == reader && commit_page == head_page && head_page->read == commit &&
		iter->head == rb_page_commit(reader));
}

// The iterator's form of rb_buffer_peek: it skips time records and returns paddings to the caller,
// but moves only the iterator, so the events remain for other readers.
struct ring_buffer_event *rb_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;
	int nr_loops = 0;

	/* A consuming read since the last look: start at the reader's position. */
	if (unlikely(iter->cache_read != cpu_buffer->read || iter->cache_reader_page != cpu_buffer->reader_page))
		rb_iter_reset(iter);
again:
	if (rb_iter_empty(iter))
		return nullptr;
	if (RB_WARN_ON(cpu_buffer, ++nr_loops > 3))
		return nullptr;
	if (rb_per_cpu_empty(cpu_buffer))
		return nullptr;
	if (iter->head >= rb_page_commit(iter->head_page)) {
		rb_inc_iter(iter);
		goto again;
	}
	event = rb_iter_head_event(iter);
	switch (event->type_len) {
	case RINGBUF_TYPE_PADDING:
		if (rb_null_event(event)) {
			// A null padding has no length, so the rest of the page cannot be stepped over by size
			// and the next page is taken.
			rb_inc_iter(iter);
			goto again;
		}
		rb_advance_iter(iter);
		return event;
	case RINGBUF_TYPE_TIME_EXTEND:
	case RINGBUF_TYPE_TIME_STAMP:
		rb_advance_iter(iter);
		goto again;
	default:
		if (ts)
			*ts = iter->read_stamp + event->time_delta;
		return event;
	}
}

} // namespace

// First of three calls: prepare, then ring_buffer_read_prepare_sync, then ring_buffer_read_start.
// Split this way, a caller can prepare many CPUs and pay for the wait only once.
extern "C" struct ring_buffer_iter *ring_buffer_read_prepare(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);
	struct ring_buffer_iter *iter;

	if (!cpu_buffer)
		return nullptr;
	iter = static_cast<struct ring_buffer_iter *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	if (!iter)
		return nullptr;
	iter->cpu_buffer = cpu_buffer;
	rb_disable_resize(buffer);
	// Stops new writers only. One that had passed the test may still be writing, which is what the
	// sync call waits for.
	atomic_inc(&cpu_buffer->record_disabled);
	return iter;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare);

extern "C" void ring_buffer_read_prepare_sync(void)
{
	// Writers run with preemption disabled, so once each CPU has left such sections, those that
	// missed the raised count are done.
	synchronize_sched();
}
EXPORT_SYMBOL_GPL(ring_buffer_read_prepare_sync);

extern "C" void ring_buffer_read_start(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);

	arch_spin_lock(&cpu_buffer->lock);
	rb_iter_reset(iter);
	arch_spin_unlock(&cpu_buffer->lock);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_start);

extern "C" void ring_buffer_iter_reset(struct ring_buffer_iter *iter)
{
	if (!iter)
		return;
	RawSpinLockIrqSave guard(iter->cpu_buffer->reader_lock);

	rb_iter_reset(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_reset);

extern "C" int ring_buffer_iter_empty(struct ring_buffer_iter *iter)
{
	return rb_iter_empty(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_empty);

extern "C" void ring_buffer_read_finish(struct ring_buffer_iter *iter)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;

	{
		RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
		// The circle cannot have a writer here, as record_disabled is still raised, so the flags
		// may be removed for the check.
		rb_check_pages(cpu_buffer);
	}
	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&cpu_buffer->buffer->resize_disabled);
	kfree(iter);
}
EXPORT_SYMBOL_GPL(ring_buffer_read_finish);

extern "C" struct ring_buffer_event *ring_buffer_iter_peek(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	struct ring_buffer_event *event;

	// The lock is dropped and taken again for each padding, so a long run of discarded events does
	// not keep interrupts off throughout.
	do {
		RawSpinLockIrqSave guard(cpu_buffer->reader_lock);

		event = rb_iter_peek(iter, ts);
	} while (event && event->type_len == RINGBUF_TYPE_PADDING);
	return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_iter_peek);

// Returns the event and moves the iterator past it. Peek and advance share one hold of the lock,
// so no consuming read can come between them.
extern "C" struct ring_buffer_event *ring_buffer_read(struct ring_buffer_iter *iter, u64 *ts)
{
	struct ring_buffer_per_cpu *cpu_buffer = iter->cpu_buffer;
	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
	struct ring_buffer_event *event;

	do
		event = rb_iter_peek(iter, ts);
	while (event && event->type_len == RINGBUF_TYPE_PADDING);
	if (event)
		rb_advance_iter(iter);
	return event;
}
EXPORT_SYMBOL_GPL(ring_buffer_read);

/* --- whole pages --- */

extern "C" void *ring_buffer_alloc_read_page(struct ring_buffer *buffer, int cpu)
{
	struct page *page = alloc_pages_node(cpu_to_node(cpu), GFP_KERNEL | __GFP_NORETRY, 0);
	struct buffer_data_page *bpage;

	if (!page)
		return nullptr;
	(void)buffer;
	bpage = static_cast<struct buffer_data_page *>(page_address(page));
	bpage->time_stamp = 0;
	local_set(&bpage->commit, 0);
	return bpage;
}
EXPORT_SYMBOL_GPL(ring_buffer_alloc_read_page);

extern "C" void ring_buffer_free_read_page(struct ring_buffer *buffer, void *data)
{
	(void)buffer;
	free_page((unsigned long)data);
}
EXPORT_SYMBOL_GPL(ring_buffer_free_read_page);

// Hands out up to a page of raw data. An untouched page the writer has left is swapped for the
// caller's page without copying; otherwise whole records are copied. *data_page may name a
// different page afterwards, and that one belongs to the caller. Returns 0, or -1 when there is
// nothing to give.
extern "C" int ring_buffer_read_page(struct ring_buffer *buffer, void **data_page, size_t len, int cpu, int full)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);
	struct ring_buffer_event *event;
	struct buffer_data_page *bpage;
	struct buffer_page *reader;
	unsigned long missed_events;
	unsigned int commit, read;
	u64 save_timestamp;

	if (!cpu_buffer || !data_page || !*data_page || len <= BUF_PAGE_HDR_SIZE)
		return -1;
	len -= BUF_PAGE_HDR_SIZE;
	bpage = static_cast<struct buffer_data_page *>(*data_page);

	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
	reader = rb_get_reader_page(cpu_buffer);
	if (!reader)
		return -1;
	event = rb_reader_event(cpu_buffer);
	read = reader->read;
	commit = (unsigned int)rb_page_commit(reader);
	missed_events = cpu_buffer->lost_events;

	// A swap needs all three: nothing read from the page yet, room for all its data, and a writer
	// that is done with it. A page still being written must not leave the buffer.
	if (read || len < commit - read || cpu_buffer->reader_page == cpu_buffer->commit_page) {
		/* Copy what is committed, record by record. */
		unsigned int rpos = read;
		unsigned int pos = 0;
		unsigned int size;

		// The caller accepts only a whole page, and this one cannot be swapped.
		if (full)
			return -1;
		if (len > commit - read)
			len = commit - read;
		// A time extend must not be separated from its event, so both have to fit before the
		// extend is copied.
		size = rb_event_ts_length(event);
		if (len < size)
			return -1;
		// The time before the first copied record. As the page stamp of the copy, it makes the
		// copied deltas add up to the right times.
		save_timestamp = cpu_buffer->read_stamp;
		do {
			size = rb_event_length(event);
			memcpy(bpage->data + pos, reader->page->data + rpos, size);
			len -= size;
			rb_advance_reader(cpu_buffer);
			rpos = reader->read;
			pos += size;
			// Tested before the next event is looked at: behind the commit noted at the start
			// there may be no valid record.
			if (rpos >= commit)
				break;
			event = rb_reader_event(cpu_buffer);
			size = rb_event_ts_length(event);
		} while (len >= size);
		local_set(&bpage->commit, pos);
		bpage->time_stamp = save_timestamp;
		read = 0;
	} else {
		/* Swap the whole page out. */
		cpu_buffer->read += (unsigned long)rb_page_entries(reader);
		cpu_buffer->read_bytes += BUF_PAGE_SIZE;
		local_set(&bpage->commit, 0);
		struct buffer_data_page *old = reader->page;
		reader->page = bpage;
		local_set(&reader->write, 0);
		local_set(&reader->entries, 0);
		reader->read = 0;
		*data_page = old;
		bpage = old;
		if (reader->real_end)
			local_set(&bpage->commit, (long)reader->real_end);
	}
	cpu_buffer->lost_events = 0;
	commit = (unsigned int)local_read(&bpage->commit);
	// Events lost before this page are reported in its commit word. If 8 bytes are free behind the
	// data, the count is stored there and RB_MISSED_STORED says so; otherwise only the fact of a
	// loss is passed on.
	if (missed_events) {
		if (BUF_PAGE_SIZE - commit >= sizeof(missed_events)) {
			memcpy(&bpage->data[commit], &missed_events, sizeof(missed_events));
			local_add((long)RB_MISSED_STORED, &bpage->commit);
			commit += sizeof(missed_events);
		}
		local_add((long)0xFFFFFFFF80000000UL, &bpage->commit);
	}
	// The rest of the page may hold old records, which must not reach the caller.
	if (commit < BUF_PAGE_SIZE)
		memset(&bpage->data[commit], 0, BUF_PAGE_SIZE - commit);
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_read_page);

/* --- statistics --- */

#define RB_CPU_STAT(name, expr)                                                     \
	extern "C" unsigned long name(struct ring_buffer *buffer, int cpu)             \
	{                                                                           \
		struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu); \
		if (!cpu_buffer)                                                    \
			return 0;                                                   \
		return (expr);                                                      \
	}                                                                           \
	EXPORT_SYMBOL_GPL(name);

// Each expression runs with cpu_buffer checked by the macro; a CPU without a buffer reports 0. No
// lock is taken, so the numbers may be slightly out of step with a running writer.
RB_CPU_STAT(ring_buffer_entries_cpu, rb_num_of_entries(cpu_buffer))
RB_CPU_STAT(ring_buffer_overrun_cpu, (unsigned long)local_read(&cpu_buffer->overrun))
RB_CPU_STAT(ring_buffer_commit_overrun_cpu, (unsigned long)local_read(&cpu_buffer->commit_overrun))
RB_CPU_STAT(ring_buffer_dropped_events_cpu, (unsigned long)local_read(&cpu_buffer->dropped_events))
RB_CPU_STAT(ring_buffer_read_events_cpu, cpu_buffer->read)
RB_CPU_STAT(ring_buffer_bytes_cpu, (unsigned long)local_read(&cpu_buffer->entries_bytes) - cpu_buffer->read_bytes)

extern "C" unsigned long ring_buffer_entries(struct ring_buffer *buffer)
{
	unsigned long entries = 0;
	int cpu;

	for_each_cpu(cpu, &buffer->cpumask)
		entries += rb_num_of_entries(buffer->buffers[cpu]);
	return entries;
}
EXPORT_SYMBOL_GPL(ring_buffer_entries);

extern "C" unsigned long ring_buffer_overruns(struct ring_buffer *buffer)
{
	unsigned long overruns = 0;
	int cpu;

	for_each_cpu(cpu, &buffer->cpumask)
		overruns += (unsigned long)local_read(&buffer->buffers[cpu]->overrun);
	return overruns;
}
EXPORT_SYMBOL_GPL(ring_buffer_overruns);

extern "C" u64 ring_buffer_oldest_event_ts(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);
	struct buffer_page *bpage;
	u64 ret = 0;

	if (!cpu_buffer)
		return 0;
	// Needed because rb_set_head_page stores head_page, and because a page must not be swapped out
	// while its stamp is read.
	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
	if (cpu_buffer->tail_page == cpu_buffer->reader_page)
		bpage = cpu_buffer->reader_page;
	else
		bpage = rb_set_head_page(cpu_buffer);
	if (bpage)
		ret = bpage->page->time_stamp;
	return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_oldest_event_ts);

namespace {

bool rb_cpu_empty_locked(struct ring_buffer_per_cpu *cpu_buffer)
{
	unsigned long flags;
	bool locked, ret;

	local_irq_save(flags);
	locked = rb_reader_lock(cpu_buffer);
	ret = rb_per_cpu_empty(cpu_buffer);
	rb_reader_unlock(cpu_buffer, locked);
	local_irq_restore(flags);
	return ret;
}

} // namespace

extern "C" bool ring_buffer_empty(struct ring_buffer *buffer)
{
	int cpu;

	// Stops at the first CPU with data. CPUs are looked at in turn, so an event may arrive on one
	// already passed.
	for_each_cpu(cpu, &buffer->cpumask)
		if (!rb_cpu_empty_locked(buffer->buffers[cpu]))
			return false;
	return true;
}
EXPORT_SYMBOL_GPL(ring_buffer_empty);

extern "C" bool ring_buffer_empty_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

	return !cpu_buffer || rb_cpu_empty_locked(cpu_buffer);
}
EXPORT_SYMBOL_GPL(ring_buffer_empty_cpu);

/* --- waiting --- */

extern "C" int ring_buffer_wait(struct ring_buffer *buffer, int cpu, bool full)
{
	struct ring_buffer_per_cpu *cpu_buffer = nullptr;
	struct rb_irq_work *work;
	DEFINE_WAIT(wait);
	int ret = 0;

	if (cpu == -1) {
		work = &buffer->irq_work;
		full = false;
	} else {
		cpu_buffer = rb_cpu_buffer(buffer, cpu);
		if (!cpu_buffer)
			return -ENODEV;
		work = &cpu_buffer->irq_work;
	}
	// Queue up, raise the pending flag, then test, in that order. A commit before the test is seen
	// by the test, and a later one finds the flag and wakes the queue.
	for (;;) {
		if (full)
			prepare_to_wait(&work->full_waiters, &wait, TASK_INTERRUPTIBLE);
		else
			prepare_to_wait(&work->waiters, &wait, TASK_INTERRUPTIBLE);
		/* Set after queueing, so the next commit that sees it wakes us. */
		if (full)
			work->full_waiters_pending = true;
		else
			work->waiters_pending = true;
		smp_mb();
		if (signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		if (cpu == -1 && !ring_buffer_empty(buffer))
			break;
		if (cpu != -1) {
			if (!full && !ring_buffer_empty_cpu(buffer, cpu))
				break;
			if (full) {
				bool pagebusy;

				{
					RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
					pagebusy = cpu_buffer->reader_page == cpu_buffer->commit_page;
				}
				if (!pagebusy)
					break;
			}
		}
		schedule();
	}
	if (full)
		finish_wait(&work->full_waiters, &wait);
	else
		finish_wait(&work->waiters, &wait);
	return ret;
}
EXPORT_SYMBOL_GPL(ring_buffer_wait);

extern "C" int ring_buffer_poll_wait(struct ring_buffer *buffer, int cpu, struct file *filp,
				     struct poll_table_struct *poll_table)
{
	struct rb_irq_work *work;

	if (cpu == -1) {
		work = &buffer->irq_work;
	} else {
		struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

		if (!cpu_buffer)
			return -EINVAL;
		work = &cpu_buffer->irq_work;
	}
	poll_wait(filp, &work->waiters, poll_table);
	// Raised on each call, because the commit that wakes the waiters clears it. The test below
	// comes after it, so data arriving in between is not missed.
	work->waiters_pending = true;
	smp_mb();
	if ((cpu == -1 && !ring_buffer_empty(buffer)) || (cpu != -1 && !ring_buffer_empty_cpu(buffer, cpu)))
		return POLLIN | POLLRDNORM;
	return 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_poll_wait);

/* --- resizing and control --- */

namespace {

// Links the prepared pages in just before the head page with one exchange. They come behind the
// newest data, so the order of events is kept and the tail reaches them before it has to overwrite
// the head.
bool rb_insert_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct list_head *pages = &cpu_buffer->new_pages;
	bool success = false;
	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);

	for (int retries = 10; retries > 0; retries--) {
		struct buffer_page *head = rb_set_head_page(cpu_buffer);

		if (!head)
			break;
		struct list_head *prev = head->list.prev;
		struct list_head *first = pages->next, *last = pages->prev;
		unsigned long head_link = (unsigned long)&head->list;

		// The last new page gets the flagged link to the head in advance. When the exchange
		// succeeds, the plain link replaces the flagged one and the head stays marked throughout.
		last->next = reinterpret_cast<struct list_head *>(head_link | RB_PAGE_HEAD);
		first->prev = prev;
		unsigned long expect = head_link | RB_PAGE_HEAD;
		if (AtomicRef(*rb_link_word(prev)).compare_exchange(expect, (unsigned long)first, MemoryOrder::SeqCst)) {
			head->list.prev = last;
			INIT_LIST_HEAD(pages);
			success = true;
			break;
		}
	}
	guard.unlock();
	if (!success) {
		struct buffer_page *bpage, *tmp;

		RB_WARN_ON(cpu_buffer, 1);
		list_for_each_entry_safe(bpage, tmp, pages, list) {
			list_del_init(&bpage->list);
			free_buffer_page(bpage);
		}
	}
	return success;
}

// Cuts nr_pages pages out behind the tail page, where the oldest data lies. With tail T, pages A,
// B and C behind it and nr_pages 2, T is linked to C while A and B are freed.
bool rb_remove_pages(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	struct list_head *tail_page, *to_remove, *next_page;
	struct buffer_page *to_remove_page, *tmp_iter_page, *last_page, *first_page;
	unsigned long nr_removed = 0;
	unsigned long head_bit = 0;
	RawSpinLockIrqSave guard(cpu_buffer->reader_lock);

	// Interrupts are off, yet an NMI could still write. It must not use the links while they
	// change.
	atomic_inc(&cpu_buffer->record_disabled);

	tail_page = &cpu_buffer->tail_page->list;
	// The reader page is off the circle, so changing its next link would not cut anything. The
	// page behind it is the place to cut.
	if (cpu_buffer->tail_page == cpu_buffer->reader_page)
		tail_page = rb_list_head(tail_page->next);
	to_remove = tail_page;

	first_page = rb_page_of(rb_list_head(tail_page->next));
	for (unsigned long i = 0; i < nr_pages; i++) {
		to_remove = rb_list_head(to_remove)->next;
		head_bit |= (unsigned long)to_remove & RB_PAGE_HEAD;
	}
	// The flags in this link are kept on purpose: if the head is the page right after the removed
	// ones, the mark is here.
	next_page = rb_list_head(to_remove)->next;
	/* Keep the link's flags and add the head flag if the head went. */
	tail_page->next = reinterpret_cast<struct list_head *>((unsigned long)next_page | head_bit);
	next_page = rb_list_head(next_page);
	next_page->prev = tail_page;
	cpu_buffer->pages = next_page;
	if (head_bit)
		cpu_buffer->head_page = rb_page_of(next_page);
	/*
	 * `read` stays: it counts events already consumed, which the visible
	 * count subtracts. No iterator can be open here (it holds
	 * resize_disabled), so none needs telling that the circle changed.
	 */
	atomic_dec(&cpu_buffer->record_disabled);
	/* The removed pages are freed without the lock. */
	guard.unlock();

	RB_WARN_ON(cpu_buffer, list_empty(cpu_buffer->pages));

	last_page = rb_page_of(rb_list_head(to_remove));
	tmp_iter_page = first_page;
	do {
		to_remove_page = tmp_iter_page;
		rb_inc_page(&tmp_iter_page);
		long page_entries = rb_page_entries(to_remove_page);
		// Unread events on a removed page count as overwritten, which keeps the number of unread
		// events right.
		if (page_entries) {
			local_add(page_entries, &cpu_buffer->overrun);
			local_sub(BUF_PAGE_SIZE, &cpu_buffer->entries_bytes);
		}
		free_buffer_page(to_remove_page);
		// The successor was taken before the page is freed, so the walk does not touch freed
		// memory.
		nr_removed++;
	} while (to_remove_page != last_page);

	return !RB_WARN_ON(cpu_buffer, nr_removed != nr_pages);
}

void rb_update_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	bool success;

	if (cpu_buffer->nr_pages_to_update > 0)
		success = rb_insert_pages(cpu_buffer);
	else
		success = rb_remove_pages(cpu_buffer, (unsigned long)-cpu_buffer->nr_pages_to_update);
	// nr_pages changes only when the circle did, so a failed update leaves the old size in force.
	if (success)
		cpu_buffer->nr_pages += (unsigned long)cpu_buffer->nr_pages_to_update;
}

void update_pages_handler(struct work_struct *work)
{
	struct ring_buffer_per_cpu *cpu_buffer =
		container_of(work, struct ring_buffer_per_cpu, update_pages_work);

	rb_update_pages(cpu_buffer);
	complete(&cpu_buffer->update_done);
}

// Drops what was prepared when a resize is called off. CPUs that had nothing prepared have an
// empty list.
void rb_free_new_pages(struct ring_buffer_per_cpu *cpu_buffer)
{
	struct buffer_page *bpage, *tmp;

	cpu_buffer->nr_pages_to_update = 0;
	list_for_each_entry_safe(bpage, tmp, &cpu_buffer->new_pages, list) {
		list_del_init(&bpage->list);
		free_buffer_page(bpage);
	}
}

/* Prepare one CPU's pending change: 0, or -ENOMEM. */
int rb_prepare_resize(struct ring_buffer_per_cpu *cpu_buffer, unsigned long nr_pages)
{
	cpu_buffer->nr_pages_to_update = (long)nr_pages - (long)cpu_buffer->nr_pages;
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	if (cpu_buffer->nr_pages_to_update > 0 &&
	    __rb_allocate_pages(cpu_buffer->nr_pages_to_update, &cpu_buffer->new_pages, cpu_buffer->cpu))
		return -ENOMEM;
	return 0;
}

/* Apply a prepared change on its CPU, or here when the CPU is offline. */
void rb_start_resize(struct ring_buffer_per_cpu *cpu_buffer)
{
	if (!cpu_online(cpu_buffer->cpu)) {
		rb_update_pages(cpu_buffer);
		// Tells the caller that nothing is left to wait for.
		cpu_buffer->nr_pages_to_update = 0;
	} else {
		// A completion left over from an earlier resize would end the wait at once.
		reinit_completion(&cpu_buffer->update_done);
		schedule_work_on(cpu_buffer->cpu, &cpu_buffer->update_pages_work);
	}
}

} // namespace

// Changes the size of one CPU's buffer, or of all for cpu_id -1, in two phases: allocate for each
// CPU, then apply. Returns the size in bytes after rounding to whole pages, -EBUSY while iterators
// or resets are active, or -ENOMEM. A missing buffer or CPU is not an error and gives back the
// size as asked.
extern "C" int ring_buffer_resize(struct ring_buffer *buffer, unsigned long size, int cpu_id)
{
	struct ring_buffer_per_cpu *cpu_buffer;
	unsigned long nr_pages;
	int cpu;

	if (!buffer)
		return (int)size;
	if (cpu_id != -1 && !rb_cpu_buffer(buffer, cpu_id))
		return (int)size;
	nr_pages = rb_size_to_pages(size);
	/* The new size is returned as an int: a size beyond it cannot be had. */
	if (nr_pages > (unsigned long)INT_MAX / BUF_PAGE_SIZE)
		return -ENOMEM;
	size = nr_pages * BUF_PAGE_SIZE;

	/*
	 * Iterators and resets raise resize_disabled under the mutex, so the
	 * test here cannot pass just before one starts and then change the
	 * circle under it.
	 */
	MutexGuard guard(buffer->mutex);
	if (atomic_read(&buffer->resize_disabled))
		return -EBUSY;
	if (cpu_id == -1) {
		for_each_cpu(cpu, &buffer->cpumask)
			if (rb_prepare_resize(buffer->buffers[cpu], nr_pages))
				goto out_err;
		// CPUs may not come or go between the choice of where to run the update and the wait for
		// it, or the work could be left unfinished.
		get_online_cpus();
		for_each_cpu(cpu, &buffer->cpumask)
			if (buffer->buffers[cpu]->nr_pages_to_update)
				rb_start_resize(buffer->buffers[cpu]);
		// Waiting comes in a second loop, so that the CPUs make their changes in parallel.
		for_each_cpu(cpu, &buffer->cpumask) {
			cpu_buffer = buffer->buffers[cpu];
			if (!cpu_buffer->nr_pages_to_update)
				continue;
			if (cpu_online(cpu))
				wait_for_completion(&cpu_buffer->update_done);
			cpu_buffer->nr_pages_to_update = 0;
		}
		put_online_cpus();
	} else {
		cpu_buffer = buffer->buffers[cpu_id];
		if (nr_pages != cpu_buffer->nr_pages) {
			if (rb_prepare_resize(cpu_buffer, nr_pages))
				goto out_err;
			get_online_cpus();
			rb_start_resize(cpu_buffer);
			if (cpu_buffer->nr_pages_to_update)
				wait_for_completion(&cpu_buffer->update_done);
			cpu_buffer->nr_pages_to_update = 0;
			put_online_cpus();
		}
	}

	// The check removes the head flags for a while, which no writer may meet, so it is done only
	// when recording is off anyway.
	if (atomic_read(&buffer->record_disabled)) {
		// An extra count of our own, so that recording stays off until the check is done even if
		// someone enables it meanwhile.
		atomic_inc(&buffer->record_disabled);
		synchronize_sched();
		for_each_cpu(cpu, &buffer->cpumask) {
			cpu_buffer = buffer->buffers[cpu];
			RawSpinLockIrqSave guard(cpu_buffer->reader_lock);
			rb_check_pages(cpu_buffer);
		}
		atomic_dec(&buffer->record_disabled);
	}
	return (int)size;

out_err:
	for_each_cpu(cpu, &buffer->cpumask)
		rb_free_new_pages(buffer->buffers[cpu]);
	return -ENOMEM;
}
EXPORT_SYMBOL_GPL(ring_buffer_resize);

extern "C" unsigned long ring_buffer_size(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

	return cpu_buffer ? BUF_PAGE_SIZE * cpu_buffer->nr_pages : 0;
}
EXPORT_SYMBOL_GPL(ring_buffer_size);

namespace {

// Back to the empty state. The caller must have stopped the writers and hold both locks, since the
// fields are set one by one.
void rb_reset_cpu(struct ring_buffer_per_cpu *cpu_buffer)
{
	rb_head_page_deactivate(cpu_buffer);
	cpu_buffer->head_page = rb_page_of(cpu_buffer->pages);
	// Only the first page is cleared. The others keep old counts until rb_tail_page_update clears
	// each as the tail enters it.
	local_set(&cpu_buffer->head_page->write, 0);
	local_set(&cpu_buffer->head_page->entries, 0);
	local_set(&cpu_buffer->head_page->page->commit, 0);
	cpu_buffer->head_page->read = 0;
	cpu_buffer->tail_page = cpu_buffer->head_page;
	cpu_buffer->commit_page = cpu_buffer->head_page;

	INIT_LIST_HEAD(&cpu_buffer->reader_page->list);
	INIT_LIST_HEAD(&cpu_buffer->new_pages);
	local_set(&cpu_buffer->reader_page->write, 0);
	local_set(&cpu_buffer->reader_page->entries, 0);
	local_set(&cpu_buffer->reader_page->page->commit, 0);
	cpu_buffer->reader_page->read = 0;

	local_set(&cpu_buffer->entries_bytes, 0);
	local_set(&cpu_buffer->overrun, 0);
	local_set(&cpu_buffer->commit_overrun, 0);
	local_set(&cpu_buffer->dropped_events, 0);
	local_set(&cpu_buffer->entries, 0);
	local_set(&cpu_buffer->committing, 0);
	local_set(&cpu_buffer->commits, 0);
	cpu_buffer->read = 0;
	cpu_buffer->read_bytes = 0;
	cpu_buffer->write_stamp = 0;
	cpu_buffer->read_stamp = 0;
	cpu_buffer->lost_events = 0;
	cpu_buffer->last_overrun = 0;
	// The flag goes to the new head only after all positions are set.
	rb_head_page_activate(cpu_buffer);
}

} // namespace

extern "C" void ring_buffer_reset_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

	if (!cpu_buffer)
		return;
	rb_disable_resize(buffer);
	atomic_inc(&cpu_buffer->record_disabled);
	/* Every writer that had started has committed. */
	synchronize_sched();

	{
		RawSpinLockIrqSave guard(cpu_buffer->reader_lock);

		// A reservation still open after the wait means that a writer is out of step. Resetting
		// under it would corrupt the buffer, so it is left as it is.
		if (!RB_WARN_ON(cpu_buffer, local_read(&cpu_buffer->committing))) {
			arch_spin_lock(&cpu_buffer->lock);
			rb_reset_cpu(cpu_buffer);
			arch_spin_unlock(&cpu_buffer->lock);
		}
	}

	atomic_dec(&cpu_buffer->record_disabled);
	atomic_dec(&buffer->resize_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset_cpu);

extern "C" void ring_buffer_reset(struct ring_buffer *buffer)
{
	int cpu;

	// One CPU after the other, each with its own wait for writers. The buffers are not emptied at
	// the same instant.
	for_each_cpu(cpu, &buffer->cpumask)
		ring_buffer_reset_cpu(buffer, cpu);
}
EXPORT_SYMBOL_GPL(ring_buffer_reset);

// Counted, so each call needs its own ring_buffer_record_enable. It does not wait for writers
// already past the test.
extern "C" void ring_buffer_record_disable(struct ring_buffer *buffer)
{
	atomic_inc(&buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_disable);

extern "C" void ring_buffer_record_enable(struct ring_buffer *buffer)
{
	atomic_dec(&buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_enable);

// A switch and not a count: calling it twice is the same as once. The exchange is repeated if
// another caller changed the count in between, so no disable or enable is lost.
extern "C" void ring_buffer_record_off(struct ring_buffer *buffer)
{
	int rd, new_rd;

	do {
		rd = atomic_read(&buffer->record_disabled);
		new_rd = rd | RB_BUFFER_OFF;
	} while (atomic_cmpxchg(&buffer->record_disabled, rd, new_rd) != rd);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_off);

// Clears only the switch. If disable calls are still outstanding, recording stays off.
extern "C" void ring_buffer_record_on(struct ring_buffer *buffer)
{
	int rd, new_rd;

	do {
		rd = atomic_read(&buffer->record_disabled);
		new_rd = rd & ~RB_BUFFER_OFF;
	} while (atomic_cmpxchg(&buffer->record_disabled, rd, new_rd) != rd);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_on);

extern "C" int ring_buffer_record_is_on(struct ring_buffer *buffer)
{
	// True only when the switch is on and no disable is outstanding. Counts held on single CPUs
	// are not looked at.
	return !atomic_read(&buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_is_on);

extern "C" void ring_buffer_record_disable_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

	if (cpu_buffer)
		atomic_inc(&cpu_buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_disable_cpu);

extern "C" void ring_buffer_record_enable_cpu(struct ring_buffer *buffer, int cpu)
{
	struct ring_buffer_per_cpu *cpu_buffer = rb_cpu_buffer(buffer, cpu);

	if (cpu_buffer)
		atomic_dec(&cpu_buffer->record_disabled);
}
EXPORT_SYMBOL_GPL(ring_buffer_record_enable_cpu);

extern "C" void ring_buffer_change_overwrite(struct ring_buffer *buffer, int val)
{
	// Guards the change of flags against another caller. Writers read the flag without the mutex,
	// so one that is just moving the tail may still follow the old setting.
	MutexGuard guard(buffer->mutex);

	if (val)
		buffer->flags |= RB_FL_OVERWRITE;
	else
		buffer->flags &= ~RB_FL_OVERWRITE;
}
EXPORT_SYMBOL_GPL(ring_buffer_change_overwrite);

extern "C" void ring_buffer_set_clock(struct ring_buffer *buffer, u64 (*clock)(void))
{
	// Events already stored keep times of the old clock. If the new one reads lower than the last
	// event, new events get a delta of 0 until it has caught up or a new page begins.
	buffer->clock = clock;
}
EXPORT_SYMBOL_GPL(ring_buffer_set_clock);

extern "C" u64 ring_buffer_time_stamp(struct ring_buffer *buffer, int cpu)
{
	u64 time;

	(void)cpu;
	preempt_disable_notrace();
	time = buffer->clock();
	preempt_enable_no_resched_notrace();
	return time;
}
EXPORT_SYMBOL_GPL(ring_buffer_time_stamp);

// Nothing to convert: events are stamped with the clock's value as it is.
extern "C" void ring_buffer_normalize_time_stamp(struct ring_buffer *buffer, int cpu, u64 *ts)
{
	(void)buffer;
	(void)cpu;
	(void)ts;
}
EXPORT_SYMBOL_GPL(ring_buffer_normalize_time_stamp);
