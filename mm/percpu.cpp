/*
 * Dynamic per-CPU memory.
 *
 * Memory comes in chunks; a chunk holds one unit per possible CPU, all
 * units share one layout, and one allocation takes the same offset in every
 * unit, so one per-CPU pointer plus a CPU's offset finds that CPU's copy.
 * Each chunk keeps an area map: the start offset of every area, bit 0 set
 * while it is in use, and an end marker. Chunks sit on slot lists by their
 * free space.
 *
 * The first chunk is built at boot from the image's layout: the static
 * per-CPU data, a reserved region for modules' static data (served as its
 * own chunk) and the first dynamic region. Further chunks live in
 * congruent vmalloc areas (percpu-vm.cpp) and get their pages on demand.
 * Allocations that must not sleep use populated pages only; the balance
 * work keeps a few empty populated pages ready and frees surplus chunks.
 */
#define pr_fmt(fmt) "percpu: " fmt

#include <varno/bitmap.h>
#include <varno/bitops.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

#include "percpu-internal.h"

extern "C" {
// Plans the units at boot, then hands out and takes back offsets in chunks that share this layout.
// pcpu_build_alloc_info() makes the plan, pcpu_embed_first_chunk() or pcpu_page_first_chunk()
// provides the memory, and pcpu_setup_first_chunk() fills the globals below, which must happen
// before the first allocation. From then on pcpu_alloc() picks a chunk, and pcpu_alloc_area() and
// pcpu_free_area() edit its map under pcpu_lock. pcpu_alloc_mutex, taken before that lock,
// serialises the steps that may sleep. percpu_init_late() has to replace the boot maps before one
// of them is extended.
extern char __per_cpu_start[], __per_cpu_end[], __per_cpu_load[];

int pcpu_unit_pages;
int pcpu_unit_size;
int pcpu_nr_units;
int pcpu_atom_size;
int pcpu_nr_slots;
size_t pcpu_chunk_struct_size;
// CPU numbers, not addresses: the CPUs whose units lie lowest and highest. They bound the range of
// a chunk for TLB flushes and address tests.
unsigned int pcpu_low_unit_cpu;
unsigned int pcpu_high_unit_cpu;
void *pcpu_base_addr;
const int *pcpu_unit_map;
const unsigned long *pcpu_unit_offsets;
int pcpu_nr_groups;
const unsigned long *pcpu_group_offsets;
const size_t *pcpu_group_sizes;
struct pcpu_chunk *pcpu_first_chunk;
struct pcpu_chunk *pcpu_reserved_chunk;
// End of the reserved region as an offset in the unit, static data included. It is also where the
// first dynamic area starts, and it stays 0 without a reserved region.
int pcpu_reserved_chunk_limit;
// Slot 0 holds chunks with nothing usable left and the last slot holds entirely free ones. The
// reserved chunk is on no slot list.
struct list_head *pcpu_slot;
// Populated pages that no allocation touches, over all chunks but the reserved one. Updated under
// pcpu_lock.
int pcpu_nr_empty_pop_pages;
bool pcpu_async_enabled;
bool pcpu_atomic_alloc_failed;
// Held by sleeping allocations and by the balance work while they create, populate or destroy
// chunks. Always taken before pcpu_lock.
DEFINE_MUTEX(pcpu_alloc_mutex);
// Guards the area maps, slot lists, populated bitmaps and page counts. It must be dropped around
// anything that can sleep.
DEFINE_SPINLOCK(pcpu_lock);
LIST_HEAD(pcpu_map_extend_chunks);
struct work_struct pcpu_balance_work = __WORK_INITIALIZER(pcpu_balance_work, pcpu_balance_workfn);

const char *const pcpu_fc_names[PCPU_FC_NR] = { "auto", "embed", "page" };
enum pcpu_fc pcpu_chosen_fc = PCPU_FC_AUTO;
}
EXPORT_SYMBOL(pcpu_base_addr);

/*
 * Per-CPU pointers are addresses in the image's per-CPU template: the copy
 * of a CPU is at pointer + __per_cpu_offset[cpu], and the template's start
 * corresponds to pcpu_base_addr.
 */
static void *addr_to_pcpu_ptr(void *addr)
{
	// With pcpu_base_addr 0x10000 and the template at 0x4000, address 0x10020 becomes pointer
	// 0x4020. The sum is done on unsigned integers, so it also holds when addr lies below
	// pcpu_base_addr.
	return (void *)((unsigned long)addr - (unsigned long)pcpu_base_addr +
			(unsigned long)__per_cpu_start);
}

static void *pcpu_ptr_to_addr(void *ptr)
{
	// Undoes addr_to_pcpu_ptr(). The result is chunk base plus offset, without any CPU's unit
	// offset, so for a dynamic chunk it need not be a mapped address.
	return (void *)((unsigned long)ptr + (unsigned long)pcpu_base_addr -
			(unsigned long)__per_cpu_start);
}

/* ---- slots ------------------------------------------------------------ */

static int __pcpu_size_to_slot(int size)
{
	// Slots grow with powers of two: size 4 gives max(3 - 3, 1) = 1, size 100 gives 7 - 3 = 4 and
	// size 4096 gives 13 - 3 = 10. The floor of 1 keeps slot 0 for full chunks.
	int highbit = fls((unsigned int)size);
	return max(highbit - 3, 1);
}

static int pcpu_size_to_slot(int size)
{
	// Entirely free chunks get a slot of their own, so pcpu_alloc() and the balance work can find
	// them without checking sizes.
	if (size == pcpu_unit_size)
		return pcpu_nr_slots - 1;
	return __pcpu_size_to_slot(size);
}

int pcpu_chunk_slot(const struct pcpu_chunk *chunk)
{
	// An area below four bytes is not worth tracking. Allocation searches start at slot 1 or
	// higher and so never visit these chunks.
	if (chunk->free_size < (int)sizeof(int) || chunk->contig_hint < (int)sizeof(int))
		return 0;
	return pcpu_size_to_slot(chunk->free_size);
}

static void pcpu_chunk_relocate(struct pcpu_chunk *chunk, int oslot)
{
	// oslot must be the slot from before the change. A chunk that moved up goes to the front of
	// its list and is tried first, one that lost space goes to the back. An oslot of -1 differs
	// from every slot and so puts a new chunk on a list.
	int nslot = pcpu_chunk_slot(chunk);

	if (chunk != pcpu_reserved_chunk && oslot != nslot) {
		if (oslot < nslot)
			list_move(&chunk->list, &pcpu_slot[nslot]);
		else
			list_move_tail(&chunk->list, &pcpu_slot[nslot]);
	}
}

static void pcpu_schedule_balance_work(void)
{
	// Requests made before percpu_enable_async() has run are dropped, not remembered.
	if (pcpu_async_enabled)
		schedule_work(&pcpu_balance_work);
}

/* ---- helper memory ---------------------------------------------------- */

void *pcpu_mem_zalloc(size_t size)
{
	if (WARN_ONCE(!slab_is_available(), "percpu: map allocation before the slab allocator\n"))
		return nullptr;
	// Large maps need no contiguous pages. pcpu_mem_free() uses kvfree(), which accepts memory
	// from either allocator. Both calls may sleep, so pcpu_lock must not be held here.
	if (size <= PAGE_SIZE)
		return kzalloc(size, GFP_KERNEL);
	return vzalloc(size);
}

void pcpu_mem_free(void *ptr)
{
	kvfree(ptr);
}

/* ---- the area map ----------------------------------------------------- */

/* First unpopulated run [*rs, *re) at or after *rs, below end. */
static void pcpu_next_unpop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = (int)find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs);
	*re = (int)find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs + 1);
}

// The populated counterpart: the first populated run at or after *rs. With none left, *rs becomes
// end and *re is no larger, which stops the loops below.
static void pcpu_next_pop(const struct pcpu_chunk *chunk, int *rs, int *re, int end)
{
	*rs = (int)find_next_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs);
	*re = (int)find_next_zero_bit(chunk->populated, (unsigned long)end, (unsigned long)*rs + 1);
}

// Page re is already known to be populated, or is the end, so the next search starts one page
// later. The body may set bits of the run it was given without disturbing the iteration.
#define pcpu_for_each_unpop_region(chunk, rs, re, start, end)                  \
	for ((rs) = (start), pcpu_next_unpop((chunk), &(rs), &(re), (end));   \
	     (rs) < (re);                                                      \
	     (rs) = (re) + 1, pcpu_next_unpop((chunk), &(rs), &(re), (end)))

#define pcpu_for_each_pop_region(chunk, rs, re, start, end)                    \
	for ((rs) = (start), pcpu_next_pop((chunk), &(rs), &(re), (end));     \
	     (rs) < (re);                                                      \
	     (rs) = (re) + 1, pcpu_next_pop((chunk), &(rs), &(re), (end)))

/*
 * Pages that area i fills or empties: its whole pages, plus a partial page
 * at either end when the free neighbour covers the rest of that page.
 */
static int pcpu_count_occupied_pages(const struct pcpu_chunk *chunk, int i)
{
	// Example with 4096-byte pages: the area 2048 to 10240 has one whole page. If the previous
	// area is free from 0, off drops to 0 and the count is 2. If the next one is also free up to
	// 12288, end rises to that and the count is 3.
	int off = chunk->map[i] & ~1;
	int end = chunk->map[i + 1] & ~1;

	if (!IS_ALIGNED(off, (int)PAGE_SIZE) && i > 0) {
		int prev = chunk->map[i - 1];
		if (!(prev & 1) && prev <= (off & ~(int)(PAGE_SIZE - 1)))
			off = off & ~(int)(PAGE_SIZE - 1);
	}
	if (!IS_ALIGNED(end, (int)PAGE_SIZE) && i + 1 < chunk->map_used) {
		int next = chunk->map[i + 1];
		int nend = chunk->map[i + 2] & ~1;
		if (!(next & 1) && nend >= ALIGN(end, (int)PAGE_SIZE))
			end = ALIGN(end, (int)PAGE_SIZE);
	}
	// An area inside one page would give a negative difference: 100 to 200 yields 0 - 1, which
	// becomes 0.
	return max((end >> PAGE_SHIFT) - ((off + (int)PAGE_SIZE - 1) >> PAGE_SHIFT), 0);
}

int pcpu_need_to_extend(struct pcpu_chunk *chunk, bool is_atomic)
{
	int margin;

	if (is_atomic) {
		// One allocation adds at most two entries, a head and a tail. The end marker sits at index
		// map_used and can move to map_used + 2, so three entries beyond map_used are enough.
		margin = 3;
		// Atomic callers cannot grow the map themselves. They queue the chunk while some room is
		// left; the list_empty() test keeps it from being queued twice.
		if (chunk->map_alloc < chunk->map_used + PCPU_ATOMIC_MAP_MARGIN_LOW &&
		    list_empty(&chunk->map_extend_list)) {
			list_add_tail(&chunk->map_extend_list, &pcpu_map_extend_chunks);
			pcpu_schedule_balance_work();
		}
	} else {
		margin = PCPU_ATOMIC_MAP_MARGIN_HIGH;
	}

	if (chunk->map_alloc >= chunk->map_used + margin)
		return 0;
	// The result is the new entry count, a power-of-two multiple of the default. A sleeping caller
	// with map_used 20 needs 84 entries, so 16 doubles up to 128.
	int new_alloc = PCPU_DFL_MAP_ALLOC;
	while (new_alloc < chunk->map_used + margin)
		new_alloc *= 2;
	return new_alloc;
}

static int pcpu_extend_area_map(struct pcpu_chunk *chunk, int new_alloc)
{
	int *old = nullptr;

	// The allocation may sleep, so callers drop pcpu_lock first and must look at the chunk afresh
	// afterwards.
	auto *new_map = (int *)pcpu_mem_zalloc((size_t)new_alloc * sizeof(int));
	if (!new_map)
		return -ENOMEM;

	{
		SpinLockIrqSave guard(pcpu_lock);
		// The map may have grown while the lock was dropped. In that case new_map stays set and is
		// released below, and old stays null.
		if (new_alloc > chunk->map_alloc) {
			old = chunk->map;
			memcpy(new_map, old, (size_t)chunk->map_alloc * sizeof(int));
			chunk->map_alloc = new_alloc;
			chunk->map = new_map;
			new_map = nullptr;
		}
	}

	/* Freed outside the lock: it may be vmalloc memory. */
	pcpu_mem_free(old);
	pcpu_mem_free(new_map);
	return 0;
}

/*
 * Distance from off to the first fitting start in the free area
 * [off, off + this_size), or -1. With pop_only the candidate skips over
 * unpopulated pages.
 */
static int pcpu_fit_in_area(const struct pcpu_chunk *chunk, int off, int this_size, int size,
			    int align, bool pop_only)
{
	int cand_off = off;

	while (true) {
		// The head is the gap in front of the aligned start: off 20 with align 16 gives 32 - 20 =
		// 12.
		int head = ALIGN(cand_off, align) - off;
		if (this_size < head + size)
			return -1;
		if (!pop_only)
			return head;

		int page_start = (head + off) >> PAGE_SHIFT;
		int page_end = (head + off + size + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;
		int rs = page_start, re;
		pcpu_next_unpop(chunk, &rs, &re, page_end);
		if (rs >= page_end)
			return head;
		// Jumps behind the unpopulated run and aligns again. Each pass moves the candidate
		// forward, so the loop ends with a fit or with the area too small.
		cand_off = re << PAGE_SHIFT;
	}
}

int pcpu_alloc_area(struct pcpu_chunk *chunk, int size, int align, bool pop_only, int *occ_pages_p)
{
	// Taken before free_size and contig_hint change, as pcpu_chunk_relocate() compares the old
	// slot with the new one.
	int oslot = pcpu_chunk_slot(chunk);
	int max_contig = 0;
	bool seen_free = false;
	int i, off;
	int *p;

	for (i = chunk->first_free, p = chunk->map + i; i < chunk->map_used; i++, p++) {
		off = *p;
		if (off & 1)
			continue;

		// p[1] exists even for the last area because of the end marker. Its bit 0 is masked since
		// the next entry may be in use.
		int this_size = (p[1] & ~1) - off;
		int head = pcpu_fit_in_area(chunk, off, this_size, size, align, pop_only);
		if (head < 0) {
			// The first free area that does not fit becomes the new first_free, as the scan found
			// nothing free before it.
			if (!seen_free) {
				chunk->first_free = i;
				seen_free = true;
			}
			max_contig = max(this_size, max_contig);
			continue;
		}

		/*
		 * A head too small to track, or one next to a free area, goes
		 * to the previous area. The first area has no previous one, so
		 * its head (always whole pages: skipped unpopulated pages) stays
		 * a free area of its own.
		 */
		if (head && i > 0 && (head < (int)sizeof(int) || !(p[-1] & 1))) {
			*p = off += head;
			// If the previous area is in use it grows by the head, and those bytes leave
			// free_size. If it is free the bytes stay free, and only the largest-area figure can
			// change.
			if (p[-1] & 1)
				chunk->free_size -= head;
			else
				max_contig = max(*p - p[-1], max_contig);
			this_size -= head;
			head = 0;
		}

		/* A tail too small to track stays with the allocation. */
		int tail = this_size - head - size;
		// The allocation swallows up to three bytes, and size grows so that free_size is reduced
		// by them as well.
		if (tail < (int)sizeof(int)) {
			tail = 0;
			size = this_size - head;
		}

		if (head || tail) {
			int nr_extra = !!head + !!tail;

			// Moves all entries behind p, end marker included, which makes map_used - i of them.
			// Allocating 100 bytes from an empty 32768-byte unit turns the map 0, 32769 into 1,
			// 100, 32769, and map_used goes from 1 to 2.
			memmove(p + nr_extra + 1, p + 1, sizeof(chunk->map[0]) * (size_t)(chunk->map_used - i));
			chunk->map_used += nr_extra;

			if (head) {
				if (!seen_free) {
					chunk->first_free = i;
					seen_free = true;
				}
				*++p = off += head;
				// i and p now refer to the allocated part behind the head, which is what the code
				// below marks and counts.
				++i;
				max_contig = max(head, max_contig);
			}
			if (tail) {
				p[1] = off + size;
				max_contig = max(tail, max_contig);
			}
		}

		// Nothing free was seen before this area, and the area itself is now taken, so the next
		// scan can begin behind it.
		if (!seen_free)
			chunk->first_free = i + 1;

		/* The scan saw every free area only when this is the last one. */
		if (i + 1 == chunk->map_used)
			chunk->contig_hint = max_contig;
		else
			chunk->contig_hint = max(chunk->contig_hint, max_contig);

		chunk->free_size -= size;
		*p |= 1;

		*occ_pages_p = pcpu_count_occupied_pages(chunk, i);
		pcpu_chunk_relocate(chunk, oslot);
		return off;
	}

	// The scan covered every free area, so the hint is exact here. It may drop the chunk to slot
	// 0, and later requests then pass it over without a scan.
	chunk->contig_hint = max_contig;
	pcpu_chunk_relocate(chunk, oslot);
	return -1;
}

void pcpu_free_area(struct pcpu_chunk *chunk, int freeme, int *occ_pages_p)
{
	int oslot = pcpu_chunk_slot(chunk);
	int off = 0;
	int i, j;
	int to_free = 0;

	// Searches for the offset with bit 0 set, so only an area that is in use can match.
	freeme |= 1;
	i = 0;
	j = chunk->map_used;
	// Offsets are even and ascending, and bit 0 does not disturb that order, which allows a binary
	// search.
	while (i != j) {
		int k = (i + j) / 2;
		off = chunk->map[k];
		if (off < freeme)
			i = k + 1;
		else if (off > freeme)
			j = k;
		else
			i = j = k;
	}
	// Stops on an offset that does not start an area in use, as after a second free of the same
	// pointer.
	BUG_ON(off != freeme);

	if (i < chunk->first_free)
		chunk->first_free = i;

	int *p = chunk->map + i;
	*p = off &= ~1;
	// Uses the entry before any merge, because p[1] is still this area's own end. The page count
	// that follows also needs the neighbours as separate entries.
	chunk->free_size += (p[1] & ~1) - off;

	*occ_pages_p = pcpu_count_occupied_pages(chunk, i);

	/* Merge with a free next area and a free previous one. */
	if (!(p[1] & 1))
		to_free++;
	if (i > 0 && !(p[-1] & 1)) {
		to_free++;
		i--;
		p--;
	}
	if (to_free) {
		chunk->map_used -= to_free;
		// map_used is already reduced, so the count covers the remaining entries and the end
		// marker. Freeing 100 in the map 0, 101, 200, 32769 removes two entries and leaves 0,
		// 32769.
		memmove(p + 1, p + 1 + to_free, (size_t)(chunk->map_used - i) * sizeof(chunk->map[0]));
	}

	// After the merge the next entry is in use or the end marker, so its bit 0 is set and the -1
	// takes it off again.
	chunk->contig_hint = max(chunk->map[i + 1] - chunk->map[i] - 1, chunk->contig_hint);
	pcpu_chunk_relocate(chunk, oslot);
}

struct pcpu_chunk *pcpu_alloc_chunk(void)
{
	auto *chunk = (struct pcpu_chunk *)pcpu_mem_zalloc(pcpu_chunk_struct_size);
	if (!chunk)
		return nullptr;

	chunk->map = (int *)pcpu_mem_zalloc(PCPU_DFL_MAP_ALLOC * sizeof(chunk->map[0]));
	if (!chunk->map) {
		pcpu_mem_free(chunk);
		return nullptr;
	}
	chunk->map_alloc = PCPU_DFL_MAP_ALLOC;
	// One free area spans the whole unit, and the end marker carries bit 0 so that
	// pcpu_free_area() never merges across it. The chunk has no addresses yet and is on no slot
	// list.
	chunk->map[0] = 0;
	chunk->map[1] = pcpu_unit_size | 1;
	chunk->map_used = 1;

	INIT_LIST_HEAD(&chunk->list);
	INIT_LIST_HEAD(&chunk->map_extend_list);
	chunk->free_size = pcpu_unit_size;
	chunk->contig_hint = pcpu_unit_size;
	return chunk;
}

void pcpu_free_chunk(struct pcpu_chunk *chunk)
{
	if (!chunk)
		return;
	pcpu_mem_free(chunk->map);
	pcpu_mem_free(chunk);
}

/* Lock held. */
static void pcpu_chunk_populated_locked(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	lockdep_assert_held(&pcpu_lock);
	bitmap_set(chunk->populated, (unsigned int)page_start, nr);
	chunk->nr_populated += nr;
	// New pages count as empty at first. When they were populated for an allocation, pcpu_alloc()
	// subtracts the pages it occupies afterwards.
	pcpu_nr_empty_pop_pages += nr;
}

static void pcpu_chunk_depopulated_locked(struct pcpu_chunk *chunk, int page_start, int page_end)
{
	int nr = page_end - page_start;

	lockdep_assert_held(&pcpu_lock);
	bitmap_clear(chunk->populated, (unsigned int)page_start, nr);
	chunk->nr_populated -= nr;
	pcpu_nr_empty_pop_pages -= nr;
}

static bool pcpu_addr_in_first_chunk(void *addr)
{
	void *first_start = pcpu_first_chunk->base_addr;
	// Testing one unit is enough, since callers pass addresses from pcpu_ptr_to_addr(), which
	// carry no CPU offset.
	return addr >= first_start && addr < (char *)first_start + pcpu_unit_size;
}

static bool pcpu_addr_in_reserved_chunk(void *addr)
{
	void *first_start = pcpu_first_chunk->base_addr;
	return addr >= first_start && addr < (char *)first_start + pcpu_reserved_chunk_limit;
}

static struct pcpu_chunk *pcpu_chunk_addr_search(void *addr)
{
	if (pcpu_addr_in_first_chunk(addr)) {
		// The two boot chunks share one base address, so the reserved range has to be tested
		// before the first chunk is returned.
		if (pcpu_reserved_chunk && pcpu_addr_in_reserved_chunk(addr))
			return pcpu_reserved_chunk;
		return pcpu_first_chunk;
	}
	/*
	 * Unit 0 of a dynamic chunk may belong to no CPU: translate through
	 * this CPU's unit, which is always mapped.
	 */
	addr = (char *)addr + pcpu_unit_offsets[raw_smp_processor_id()];
	return (struct pcpu_chunk *)pcpu_addr_to_page(addr)->index;
}

/* ---- allocation and release ------------------------------------------- */

static void *pcpu_alloc(size_t size, size_t align, bool reserved, gfp_t gfp)
{
	static int warn_limit = 10;
	// All bits of GFP_KERNEL are required to sleep here. A weaker mask such as GFP_NOFS is handled
	// as atomic.
	const bool is_atomic = (gfp & GFP_KERNEL) != GFP_KERNEL;
	const char *err = nullptr;
	struct pcpu_chunk *chunk, *tmp;
	unsigned long flags;
	int slot, off, new_alloc, occ_pages = 0;
	unsigned int cpu;

	// Bit 0 of a map entry is the in-use mark, so offsets and sizes must be even.
	if (unlikely(align < 2))
		align = 2;
	size = ALIGN(size, 2);

	// Setup insists on units of at least PCPU_MIN_UNIT_SIZE, so an accepted size fits into an
	// empty dynamic chunk.
	if (unlikely(!size || size > PCPU_MIN_UNIT_SIZE || align > PAGE_SIZE)) {
		WARN(true, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
		return nullptr;
	}

	/* Manual: the mutex is taken only when not atomic; pcpu_lock is dropped and retaken around each growth step. */
	if (!is_atomic)
		mutex_lock(&pcpu_alloc_mutex);

	spin_lock_irqsave(&pcpu_lock, flags);

	if (reserved && pcpu_reserved_chunk) {
		chunk = pcpu_reserved_chunk;

		if ((int)size > chunk->contig_hint) {
			err = "alloc from reserved chunk failed";
			goto fail_unlock;
		}
		// A loop rather than a single test: other allocations may use up the new entries while the
		// lock is dropped.
		while ((new_alloc = pcpu_need_to_extend(chunk, is_atomic))) {
			spin_unlock_irqrestore(&pcpu_lock, flags);
			if (is_atomic || pcpu_extend_area_map(chunk, new_alloc) < 0) {
				err = "failed to extend area map of reserved chunk";
				goto fail;
			}
			spin_lock_irqsave(&pcpu_lock, flags);
		}
		off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
		if (off >= 0)
			goto area_found;

		err = "alloc from reserved chunk failed";
		goto fail_unlock;
	}

restart:
	// Lower slots hold only chunks with too little free space. The starting slot can still hold
	// some: size 100 begins at slot 4, which covers 64 to 127 free bytes.
	for (slot = pcpu_size_to_slot((int)size); slot < pcpu_nr_slots; slot++) {
		/* A failed chunk may move to slot 0: keep walking this slot's list. */
		list_for_each_entry_safe(chunk, tmp, &pcpu_slot[slot], list) {
			if ((int)size > chunk->contig_hint)
				continue;

			// Checked before the area is taken, because pcpu_alloc_area() writes its extra entries
			// without testing for room.
			new_alloc = pcpu_need_to_extend(chunk, is_atomic);
			if (new_alloc) {
				if (is_atomic)
					continue;
				spin_unlock_irqrestore(&pcpu_lock, flags);
				if (pcpu_extend_area_map(chunk, new_alloc) < 0) {
					err = "failed to extend area map";
					goto fail;
				}
				spin_lock_irqsave(&pcpu_lock, flags);
				// The lists may have changed while the lock was dropped, so chunk and tmp can no
				// longer be used to go on.
				goto restart;
			}

			off = pcpu_alloc_area(chunk, (int)size, (int)align, is_atomic, &occ_pages);
			if (off >= 0)
				goto area_found;
		}
	}

	spin_unlock_irqrestore(&pcpu_lock, flags);

	/* Only sleeping requests may make chunks and populate pages. */
	if (is_atomic)
		goto fail;

	// A free chunk may have turned up since the search, in which case another try is enough. The
	// mutex keeps two sleeping callers from both creating one.
	if (list_empty(&pcpu_slot[pcpu_nr_slots - 1])) {
		chunk = pcpu_create_chunk();
		if (!chunk) {
			err = "failed to allocate new chunk";
			goto fail;
		}
		spin_lock_irqsave(&pcpu_lock, flags);
		pcpu_chunk_relocate(chunk, -1);
	} else {
		spin_lock_irqsave(&pcpu_lock, flags);
	}
	goto restart;

area_found:
	spin_unlock_irqrestore(&pcpu_lock, flags);

	if (!is_atomic) {
		// An area at 4000 of size 200 touches pages 0 and 1, so page_end is 2. The area is already
		// marked in use, which keeps others off it while its pages are populated without the lock.
		int page_start = (int)(off >> PAGE_SHIFT);
		int page_end = (int)((off + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
		int rs, re;

		pcpu_for_each_unpop_region(chunk, rs, re, page_start, page_end) {
			WARN_ON(chunk->immutable);
			int ret = pcpu_populate_chunk(chunk, rs, re);

			spin_lock_irqsave(&pcpu_lock, flags);
			if (ret) {
				// Gives the area back. Runs populated before the failure stay in the chunk and
				// remain counted as empty pages.
				pcpu_free_area(chunk, off, &occ_pages);
				err = "failed to populate";
				goto fail_unlock;
			}
			pcpu_chunk_populated_locked(chunk, rs, re);
			spin_unlock_irqrestore(&pcpu_lock, flags);
		}
		mutex_unlock(&pcpu_alloc_mutex);
	}

	if (chunk != pcpu_reserved_chunk) {
		SpinLockIrqSave guard(pcpu_lock);
		// occ_pages was computed when the area was taken. pcpu_nr_empty_pop_pages is reduced only
		// now, after the pages populated for this area have been added to it.
		pcpu_nr_empty_pop_pages -= occ_pages;
	}
	if (pcpu_nr_empty_pop_pages < PCPU_EMPTY_POP_PAGES_LOW)
		pcpu_schedule_balance_work();

	// Freed areas are reused without clearing, so each possible CPU's copy is zeroed here, offline
	// CPUs included.
	for_each_possible_cpu(cpu)
		memset((void *)(pcpu_chunk_addr(chunk, cpu, 0) + (unsigned long)off), 0, size);

	return addr_to_pcpu_ptr((char *)chunk->base_addr + off);

fail_unlock:
	spin_unlock_irqrestore(&pcpu_lock, flags);
fail:
	// Atomic failures are not reported, since the balance work may let a later attempt succeed.
	// Sleeping failures are reported ten times in all.
	if (!is_atomic && warn_limit) {
		pr_warn("allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, (int)is_atomic,
			err);
		dump_stack();
		if (!--warn_limit)
			pr_info("limit reached, disable warning\n");
	}
	if (is_atomic) {
		/* Ask the balance work for the most pages it refills. */
		pcpu_atomic_alloc_failed = true;
		pcpu_schedule_balance_work();
	} else {
		mutex_unlock(&pcpu_alloc_mutex);
	}
	return nullptr;
}

extern "C" void *__alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp)
{
	return pcpu_alloc(size, align, false, gfp);
}
EXPORT_SYMBOL(__alloc_percpu_gfp);

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	return pcpu_alloc(size, align, false, GFP_KERNEL);
}
EXPORT_SYMBOL(__alloc_percpu);

extern "C" void *__alloc_reserved_percpu(size_t size, size_t align)
{
	// Without a reserved chunk the request is served from the ordinary chunks.
	return pcpu_alloc(size, align, true, GFP_KERNEL);
}

extern "C" void free_percpu(void *ptr)
{
	int occ_pages;

	if (!ptr)
		return;

	void *addr = pcpu_ptr_to_addr(ptr);
	SpinLockIrqSave guard(pcpu_lock);

	struct pcpu_chunk *chunk = pcpu_chunk_addr_search(addr);
	// Both values are without a CPU offset, so the difference is the offset stored in the map.
	int off = (int)((char *)addr - (char *)chunk->base_addr);

	pcpu_free_area(chunk, off, &occ_pages);
	if (chunk != pcpu_reserved_chunk)
		pcpu_nr_empty_pop_pages += occ_pages;

	/* A second entirely free chunk is surplus: let the balance work release one. */
	if (chunk->free_size == pcpu_unit_size) {
		struct pcpu_chunk *pos;
		list_for_each_entry(pos, &pcpu_slot[pcpu_nr_slots - 1], list) {
			if (pos != chunk) {
				pcpu_schedule_balance_work();
				break;
			}
		}
	}
}
EXPORT_SYMBOL(free_percpu);

/* ---- balance work ----------------------------------------------------- */

extern "C" void pcpu_balance_workfn(struct work_struct *work)
{
	// Runs in fixed steps under the mutex: release surplus chunks, grow short maps, then refill
	// empty pages. Freeing first lets the refill work only on chunks that stay.
	LIST_HEAD(to_free);
	struct list_head *free_head;
	struct pcpu_chunk *chunk, *next;
	int slot, nr_to_pop;

	MutexGuard guard(pcpu_alloc_mutex);
	free_head = &pcpu_slot[pcpu_nr_slots - 1];

	{
		SpinLockIrqSave lock_guard(pcpu_lock);
		list_for_each_entry_safe(chunk, next, free_head, list) {
			WARN_ON(chunk->immutable);
			/* The first entirely free chunk stays. */
			if (chunk == list_first_entry(free_head, struct pcpu_chunk, list))
				continue;
			// The chunk is about to be freed and must not stay reachable through
			// pcpu_map_extend_chunks.
			list_del_init(&chunk->map_extend_list);
			// Off the slot lists no allocation can find the chunk, so its pages can be released
			// without holding pcpu_lock.
			list_move(&chunk->list, &to_free);
		}
	}

	list_for_each_entry_safe(chunk, next, &to_free, list) {
		int rs, re;
		pcpu_for_each_pop_region(chunk, rs, re, 0, pcpu_unit_pages) {
			pcpu_depopulate_chunk(chunk, rs, re);
			SpinLockIrqSave lock_guard(pcpu_lock);
			pcpu_chunk_depopulated_locked(chunk, rs, re);
		}
		list_del(&chunk->list);
		pcpu_destroy_chunk(chunk);
	}

	/* Chunks that atomic requests found short of map entries. */
	do {
		int new_alloc = 0;

		{
			SpinLockIrqSave lock_guard(pcpu_lock);
			chunk = list_first_entry_or_null(&pcpu_map_extend_chunks, struct pcpu_chunk,
							 map_extend_list);
			if (chunk) {
				list_del_init(&chunk->map_extend_list);
				// Asks with the sleeping margin, so the map gets at least 64 spare entries instead
				// of the few an atomic caller needs.
				new_alloc = pcpu_need_to_extend(chunk, false);
			}
		}

		if (new_alloc)
			pcpu_extend_area_map(chunk, new_alloc);
	} while (chunk);

retry_pop:
	if (pcpu_atomic_alloc_failed) {
		nr_to_pop = PCPU_EMPTY_POP_PAGES_HIGH;
		pcpu_atomic_alloc_failed = false;
	} else {
		// With one empty page left this asks for 4 - 1 = 3 more. The clamp turns a surplus into 0.
		nr_to_pop = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_nr_empty_pop_pages, 0,
				  PCPU_EMPTY_POP_PAGES_HIGH);
	}

	// An unpopulated page holds no allocation, so a chunk that has one also has at least a page of
	// free space and cannot be in a lower slot.
	for (slot = pcpu_size_to_slot((int)PAGE_SIZE); slot < pcpu_nr_slots; slot++) {
		int nr_unpop = 0, rs, re;

		if (!nr_to_pop)
			break;

		{
			SpinLockIrqSave lock_guard(pcpu_lock);
			list_for_each_entry(chunk, &pcpu_slot[slot], list) {
				nr_unpop = pcpu_unit_pages - chunk->nr_populated;
				if (nr_unpop)
					break;
			}
		}

		if (!nr_unpop)
			continue;

		/* The chunk cannot go away: only this work destroys chunks, under the mutex. */
		pcpu_for_each_unpop_region(chunk, rs, re, 0, pcpu_unit_pages) {
			// A run may be longer than what is needed. Populating only its front uses up
			// nr_to_pop, and the break below then leaves the iteration before it skips the rest.
			int nr = min(re - rs, nr_to_pop);

			if (!pcpu_populate_chunk(chunk, rs, rs + nr)) {
				nr_to_pop -= nr;
				SpinLockIrqSave lock_guard(pcpu_lock);
				pcpu_chunk_populated_locked(chunk, rs, rs + nr);
			} else {
				// Out of memory: dropping the target also prevents the attempt to create a new
				// chunk below.
				nr_to_pop = 0;
			}
			if (!nr_to_pop)
				break;
		}
	}

	if (nr_to_pop) {
		/* Every chunk is fully populated: make a new one and go again. */
		chunk = pcpu_create_chunk();
		if (chunk) {
			{
				SpinLockIrqSave lock_guard(pcpu_lock);
				pcpu_chunk_relocate(chunk, -1);
			}
			goto retry_pop;
		}
	}
}

/* ---- address tests ---------------------------------------------------- */

extern "C" bool __is_kernel_percpu_address(unsigned long addr, unsigned long *can_addr)
{
	const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	unsigned int cpu;

	if (!pcpu_base_addr)
		return false;
	for_each_possible_cpu(cpu) {
		unsigned long start = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];
		if (addr >= start && addr < start + static_size) {
			// Maps a hit in any CPU's copy to the same variable in CPU 0's copy, so that one
			// variable gives one address whichever CPU it was seen on.
			if (can_addr)
				*can_addr = addr - start + (unsigned long)pcpu_base_addr + pcpu_unit_offsets[0];
			return true;
		}
	}
	return false;
}

extern "C" bool is_kernel_percpu_address(unsigned long addr)
{
	return __is_kernel_percpu_address(addr, nullptr);
}

extern "C" phys_addr_t per_cpu_ptr_to_phys(void *addr)
{
	bool in_first_chunk = false;
	unsigned long a = (unsigned long)addr;
	unsigned int cpu;

	unsigned long first_low = pcpu_chunk_addr(pcpu_first_chunk, pcpu_low_unit_cpu, 0);
	unsigned long first_high = pcpu_chunk_addr(pcpu_first_chunk, pcpu_high_unit_cpu, pcpu_unit_pages);
	// A cheap first cut by the outer bounds. Other memory can lie between the groups, so the loop
	// must still find an actual unit.
	if (a >= first_low && a < first_high) {
		for_each_possible_cpu(cpu) {
			unsigned long start = (unsigned long)pcpu_base_addr + pcpu_unit_offsets[cpu];
			if (a >= start && a < start + (unsigned long)pcpu_unit_size) {
				in_first_chunk = true;
				break;
			}
		}
	}

	if (in_first_chunk) {
		// A first chunk built by pcpu_page_first_chunk() lies in the vmalloc range, where __pa()
		// does not apply and the page tables have to be read.
		if (!is_vmalloc_addr(addr))
			return __pa(addr);
		return page_to_phys(vmalloc_to_page(addr)) + offset_in_page(addr);
	}
	return page_to_phys(pcpu_addr_to_page(addr)) + offset_in_page(addr);
}

/* ---- the first chunk -------------------------------------------------- */

static void *pcpu_boot_alloc(size_t size)
{
	return memblock_virt_alloc_nopanic(size, 0);
}

static void pcpu_boot_free(void *ptr, size_t size)
{
	memblock_free_early(__pa(ptr), size);
}

extern "C" struct pcpu_alloc_info *__init pcpu_alloc_alloc_info(int nr_groups, int nr_units)
{
	size_t base_size = ALIGN(sizeof(struct pcpu_alloc_info) +
					 (size_t)nr_groups * sizeof(struct pcpu_group_info),
				 __alignof__(unsigned int));
	size_t ai_size = base_size + (size_t)nr_units * sizeof(unsigned int);

	void *ptr = pcpu_boot_alloc(PAGE_ALIGN(ai_size));
	if (!ptr)
		return nullptr;
	auto *ai = (struct pcpu_alloc_info *)ptr;
	ptr = (char *)ptr + base_size;

	ai->groups[0].cpu_map = (unsigned int *)ptr;
	// NR_CPUS marks a unit without a CPU. The users of the plan rely on this to skip or release
	// such units.
	for (int unit = 0; unit < nr_units; unit++)
		ai->groups[0].cpu_map[unit] = NR_CPUS;

	ai->nr_groups = nr_groups;
	ai->__ai_size = PAGE_ALIGN(ai_size);
	return ai;
}

extern "C" void __init pcpu_free_alloc_info(struct pcpu_alloc_info *ai)
{
	pcpu_boot_free(ai, ai->__ai_size);
}

extern "C" void pcpu_dump_alloc_info(const char *lvl, const struct pcpu_alloc_info *ai)
{
	int group_width = 1, cpu_width = 1, width;
	char empty_str[] = "--------";
	int alloc = 0, alloc_end = 0;
	int group, v, upa, apl;

	v = ai->nr_groups;
	while (v /= 10)
		group_width++;
	v = (int)num_possible_cpus();
	while (v /= 10)
		cpu_width++;
	empty_str[min(cpu_width, (int)sizeof(empty_str) - 1)] = '\0';

	upa = (int)(ai->alloc_size / ai->unit_size);
	width = upa * (cpu_width + 1) + group_width + 3;
	apl = 1;
	// Rounds the blocks per line down to a power of two. With 8 units per block, one-digit CPU
	// numbers and one-digit groups, width is 20, 60 / 20 gives 3, and apl becomes 2.
	while (apl * 2 <= max(60 / width, 1))
		apl *= 2;

	printk("%spcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu", lvl, ai->static_size, ai->reserved_size,
	       ai->dyn_size, ai->unit_size, ai->alloc_size / ai->atom_size, ai->atom_size);

	for (group = 0; group < ai->nr_groups; group++) {
		const struct pcpu_group_info *gi = &ai->groups[group];
		int unit = 0, unit_end = 0;

		BUG_ON(gi->nr_units % upa);
		for (alloc_end += gi->nr_units / upa; alloc < alloc_end; alloc++) {
			if (!(alloc % apl)) {
				pr_cont("\n");
				printk("%spcpu-alloc: ", lvl);
			}
			pr_cont("[%0*d] ", group_width, group);

			for (unit_end += upa; unit < unit_end; unit++) {
				if (gi->cpu_map[unit] != NR_CPUS)
					pr_cont("%0*d ", cpu_width, gi->cpu_map[unit]);
				else
					pr_cont("%s ", empty_str);
			}
		}
	}
	pr_cont("\n");
}

extern "C" int __init pcpu_setup_first_chunk(const struct pcpu_alloc_info *ai, void *base_addr)
{
	// Static arrays, as pcpu_mem_zalloc() cannot be used this early. percpu_init_late() copies
	// them into allocated memory.
	static int smap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
	static int dmap[PERCPU_DYNAMIC_EARLY_SLOTS] __initdata;
	size_t dyn_size = ai->dyn_size;
	size_t size_sum = ai->static_size + ai->reserved_size + dyn_size;
	struct pcpu_chunk *schunk, *dchunk = nullptr;
	unsigned long *group_offsets;
	size_t *group_sizes;
	unsigned long *unit_off;
	unsigned int cpu;
	int *unit_map;
	int group, unit, i;

#define PCPU_SETUP_BUG_ON(cond, text)                                                  \
	do {                                                                           \
		if (unlikely(cond)) {                                                  \
			pr_emerg("failed to initialize, %s\n", text);                  \
			pr_emerg("cpu_possible_mask=%*pb\n", (int)nr_cpu_ids,          \
				 cpumask_bits(cpu_possible_mask));                     \
			pcpu_dump_alloc_info(KERN_EMERG, ai);                          \
			BUG();                                                         \
		}                                                                      \
	} while (0)

	PCPU_SETUP_BUG_ON(ai->nr_groups <= 0, "ai->nr_groups <= 0");
	PCPU_SETUP_BUG_ON(!ai->static_size, "!ai->static_size");
	PCPU_SETUP_BUG_ON(offset_in_page(__per_cpu_start), "offset_in_page(__per_cpu_start)");
	PCPU_SETUP_BUG_ON(!base_addr, "!base_addr");
	PCPU_SETUP_BUG_ON(offset_in_page(base_addr), "offset_in_page(base_addr)");
	PCPU_SETUP_BUG_ON(ai->unit_size < size_sum, "ai->unit_size < size_sum");
	PCPU_SETUP_BUG_ON(offset_in_page(ai->unit_size), "offset_in_page(ai->unit_size)");
	PCPU_SETUP_BUG_ON(ai->unit_size < PCPU_MIN_UNIT_SIZE, "ai->unit_size < PCPU_MIN_UNIT_SIZE");
	PCPU_SETUP_BUG_ON(ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE,
			  "ai->dyn_size < PERCPU_DYNAMIC_EARLY_SIZE");

	/* Boot memory allocations here cannot fail short of a broken boot. */
	group_offsets = (unsigned long *)memblock_virt_alloc((size_t)ai->nr_groups * sizeof(group_offsets[0]), 0);
	group_sizes = (size_t *)memblock_virt_alloc((size_t)ai->nr_groups * sizeof(group_sizes[0]), 0);
	unit_map = (int *)memblock_virt_alloc(nr_cpu_ids * sizeof(unit_map[0]), 0);
	unit_off = (unsigned long *)memblock_virt_alloc(nr_cpu_ids * sizeof(unit_off[0]), 0);

	// -1 means no unit assigned. The checks below use it to catch a CPU listed twice and a
	// possible CPU left out.
	for (cpu = 0; cpu < nr_cpu_ids; cpu++)
		unit_map[cpu] = -1;

	pcpu_low_unit_cpu = NR_CPUS;
	pcpu_high_unit_cpu = NR_CPUS;

	// i ends at the group's unit count, so unit is the number of the first unit of each group,
	// unused units included.
	for (group = 0, unit = 0; group < ai->nr_groups; group++, unit += i) {
		const struct pcpu_group_info *gi = &ai->groups[group];

		group_offsets[group] = gi->base_offset;
		group_sizes[group] = (size_t)gi->nr_units * ai->unit_size;

		for (i = 0; i < gi->nr_units; i++) {
			cpu = gi->cpu_map[i];
			if (cpu == NR_CPUS)
				continue;

			PCPU_SETUP_BUG_ON(cpu >= nr_cpu_ids, "cpu >= nr_cpu_ids");
			PCPU_SETUP_BUG_ON(!cpu_possible(cpu), "!cpu_possible(cpu)");
			PCPU_SETUP_BUG_ON(unit_map[cpu] != -1, "unit_map[cpu] != UINT_MAX");

			unit_map[cpu] = unit + i;
			// The unit number is dense over all groups, but the address offset follows the group's
			// own base. With 64 KiB units, the second unit of a group based at 0x200000 is at
			// 0x210000.
			unit_off[cpu] = gi->base_offset + (unsigned long)i * ai->unit_size;

			if (pcpu_low_unit_cpu == NR_CPUS || unit_off[cpu] < unit_off[pcpu_low_unit_cpu])
				pcpu_low_unit_cpu = cpu;
			if (pcpu_high_unit_cpu == NR_CPUS || unit_off[cpu] > unit_off[pcpu_high_unit_cpu])
				pcpu_high_unit_cpu = cpu;
		}
	}
	pcpu_nr_units = unit;

	for_each_possible_cpu(cpu)
		PCPU_SETUP_BUG_ON(unit_map[cpu] == -1, "unit_map[cpu] == UINT_MAX");

#undef PCPU_SETUP_BUG_ON
	pcpu_dump_alloc_info(KERN_DEBUG, ai);

	pcpu_nr_groups = ai->nr_groups;
	pcpu_group_offsets = group_offsets;
	pcpu_group_sizes = group_sizes;
	pcpu_unit_map = unit_map;
	pcpu_unit_offsets = unit_off;

	pcpu_unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);
	pcpu_unit_size = pcpu_unit_pages << PAGE_SHIFT;
	pcpu_atom_size = (int)ai->atom_size;
	pcpu_chunk_struct_size = sizeof(struct pcpu_chunk) +
				 BITS_TO_LONGS(pcpu_unit_pages) * sizeof(unsigned long);

	// Two more than the slot of a full unit size: one because slots count from 0, one for the
	// entirely free chunks. A 32768-byte unit gives 13 + 2 = 15 slots, the last being 14.
	pcpu_nr_slots = __pcpu_size_to_slot(pcpu_unit_size) + 2;
	pcpu_slot = (struct list_head *)memblock_virt_alloc((size_t)pcpu_nr_slots * sizeof(pcpu_slot[0]), 0);
	for (i = 0; i < pcpu_nr_slots; i++)
		INIT_LIST_HEAD(&pcpu_slot[i]);

	/* The static chunk: the reserved region when there is one, else the dynamic one. */
	schunk = (struct pcpu_chunk *)memblock_virt_alloc(pcpu_chunk_struct_size, 0);
	INIT_LIST_HEAD(&schunk->list);
	INIT_LIST_HEAD(&schunk->map_extend_list);
	schunk->base_addr = base_addr;
	schunk->map = smap;
	schunk->map_alloc = ARRAY_SIZE(smap);
	schunk->immutable = true;
	bitmap_fill(schunk->populated, (unsigned int)pcpu_unit_pages);
	schunk->nr_populated = pcpu_unit_pages;

	if (ai->reserved_size) {
		schunk->free_size = (int)ai->reserved_size;
		pcpu_reserved_chunk = schunk;
		pcpu_reserved_chunk_limit = (int)(ai->static_size + ai->reserved_size);
	} else {
		schunk->free_size = (int)dyn_size;
		dyn_size = 0; /* served by the static chunk */
	}
	schunk->contig_hint = schunk->free_size;

	// The static data is an area in use that is never freed. With 20480 static and 8192 reserved
	// bytes the map becomes 1, 20480, 28673. Without free space map[1] itself becomes the end
	// marker.
	schunk->map[0] = 1;
	schunk->map[1] = (int)ai->static_size;
	schunk->map_used = 1;
	if (schunk->free_size)
		schunk->map[++schunk->map_used] = (int)ai->static_size + schunk->free_size;
	schunk->map[schunk->map_used] |= 1;

	if (dyn_size) {
		dchunk = (struct pcpu_chunk *)memblock_virt_alloc(pcpu_chunk_struct_size, 0);
		INIT_LIST_HEAD(&dchunk->list);
		INIT_LIST_HEAD(&dchunk->map_extend_list);
		dchunk->base_addr = base_addr;
		dchunk->map = dmap;
		dchunk->map_alloc = ARRAY_SIZE(dmap);
		dchunk->immutable = true;
		bitmap_fill(dchunk->populated, (unsigned int)pcpu_unit_pages);
		dchunk->nr_populated = pcpu_unit_pages;

		dchunk->contig_hint = dchunk->free_size = (int)dyn_size;
		// Everything below the limit, static data and reserved region, is one area in use, so this
		// chunk hands out only offsets behind it.
		dchunk->map[0] = 1;
		dchunk->map[1] = pcpu_reserved_chunk_limit;
		dchunk->map[2] = (pcpu_reserved_chunk_limit + dchunk->free_size) | 1;
		dchunk->map_used = 2;
	}

	pcpu_first_chunk = dchunk ? dchunk : schunk;
	// Area 1 is the free dynamic region behind the leading used area. Its pages all exist from the
	// start and so count as empty ones.
	pcpu_nr_empty_pop_pages += pcpu_count_occupied_pages(pcpu_first_chunk, 1);
	pcpu_chunk_relocate(pcpu_first_chunk, -1);

	// Until this is set, __is_kernel_percpu_address() answers false.
	pcpu_base_addr = base_addr;
	return 0;
}

extern "C" struct pcpu_alloc_info *__init
pcpu_build_alloc_info(size_t reserved_size, size_t dyn_size, size_t atom_size,
		      pcpu_fc_cpu_distance_fn_t *cpu_distance_fn)
{
	static int group_map[NR_CPUS] __initdata;
	static int group_cnt[NR_CPUS] __initdata;
	const size_t static_size = (size_t)(__per_cpu_end - __per_cpu_start);
	int nr_groups = 1, nr_units = 0;
	size_t size_sum, min_unit_size, alloc_size;
	int upa, max_upa, best_upa = 1;
	int last_allocs, group, unit;
	unsigned int cpu, tcpu;

	memset(group_map, 0, sizeof(group_map));
	memset(group_cnt, 0, sizeof(group_cnt));

	size_sum = PAGE_ALIGN(static_size + reserved_size + max(dyn_size, (size_t)PERCPU_DYNAMIC_EARLY_SIZE));
	// The padding from page alignment goes to the dynamic region. With 20000 static bytes, none
	// reserved and 20480 dynamic, the sum rises from 40480 to 40960 and dyn_size becomes 20960.
	dyn_size = size_sum - static_size - reserved_size;

	/* Units per allocation block: as many as fit, dividing the block into whole pages. */
	min_unit_size = max(size_sum, (size_t)PCPU_MIN_UNIT_SIZE);
	alloc_size = roundup(min_unit_size, atom_size);
	upa = (int)(alloc_size / min_unit_size);
	// For a minimum unit of 40960 bytes and a 2 MiB block, upa starts at 51 and falls to 32, the
	// first value that divides the block evenly into whole pages, here units of 64 KiB.
	while (alloc_size % (size_t)upa || offset_in_page(alloc_size / (size_t)upa))
		upa--;
	max_upa = upa;

	/* CPUs remote from any earlier member of a group go to the next group. */
	for_each_possible_cpu(cpu) {
		group = 0;
	next_group:
		for_each_possible_cpu(tcpu) {
			// Only CPUs numbered before this one have a group yet. After each group++ they are all
			// compared again, and without a distance function everyone stays in group 0.
			if (cpu == tcpu)
				break;
			if (group_map[tcpu] == group && cpu_distance_fn &&
			    (cpu_distance_fn(cpu, tcpu) > LOCAL_DISTANCE ||
			     cpu_distance_fn(tcpu, cpu) > LOCAL_DISTANCE)) {
				group++;
				nr_groups = max(nr_groups, group + 1);
				goto next_group;
			}
		}
		group_map[cpu] = group;
		group_cnt[group]++;
	}

	/* Fewest blocks without wasting more than a third of the CPUs' worth of units. */
	last_allocs = INT_MAX;
	// Four CPUs in one group with max_upa 32: 32, 16 and 8 waste more than one unit and are
	// skipped, 4 needs one block and wastes none, and 2 would need two blocks, which ends the
	// search with 4.
	for (upa = max_upa; upa; upa--) {
		int allocs = 0, wasted = 0;

		if (alloc_size % (size_t)upa || offset_in_page(alloc_size / (size_t)upa))
			continue;

		for (group = 0; group < nr_groups; group++) {
			int this_allocs = DIV_ROUND_UP(group_cnt[group], upa);
			allocs += this_allocs;
			wasted += this_allocs * upa - group_cnt[group];
		}

		if (wasted > (int)(num_possible_cpus() / 3))
			continue;
		if (allocs > last_allocs)
			break;
		last_allocs = allocs;
		best_upa = upa;
	}
	upa = best_upa;

	for (group = 0; group < nr_groups; group++)
		nr_units += roundup(group_cnt[group], upa);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(nr_groups, nr_units);
	if (!ai)
		return (struct pcpu_alloc_info *)ERR_PTR(-ENOMEM);

	unsigned int *cpu_map = ai->groups[0].cpu_map;
	for (group = 0; group < nr_groups; group++) {
		// All groups share one array, and each gets a slice as long as its rounded unit count.
		ai->groups[group].cpu_map = cpu_map;
		cpu_map += roundup(group_cnt[group], upa);
	}

	ai->static_size = static_size;
	ai->reserved_size = reserved_size;
	ai->dyn_size = dyn_size;
	ai->unit_size = alloc_size / (size_t)upa;
	ai->atom_size = atom_size;
	ai->alloc_size = alloc_size;

	for (group = 0, unit = 0; group < nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];

		// Assumes the groups lie back to back. pcpu_embed_first_chunk() overwrites it with the
		// real distances.
		gi->base_offset = (unsigned long)unit * ai->unit_size;
		for_each_possible_cpu(cpu)
			if (group_map[cpu] == group)
				gi->cpu_map[gi->nr_units++] = cpu;
		// The slots added by rounding keep NR_CPUS, which marks them as unused units.
		gi->nr_units = roundup(gi->nr_units, upa);
		unit += gi->nr_units;
	}
	BUG_ON(unit != nr_units);
	return ai;
}

extern "C" int __init pcpu_embed_first_chunk(size_t reserved_size, size_t dyn_size, size_t atom_size,
					     pcpu_fc_cpu_distance_fn_t *cpu_distance_fn,
					     pcpu_fc_alloc_fn_t alloc_fn, pcpu_fc_free_fn_t free_fn)
{
	void *base = (void *)ULONG_MAX;
	void **areas = nullptr;
	size_t size_sum, areas_size;
	unsigned long max_distance;
	int group, i, highest_group, rc;

	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, dyn_size, atom_size, cpu_distance_fn);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);

	size_sum = ai->static_size + ai->reserved_size + ai->dyn_size;
	areas_size = PAGE_ALIGN((size_t)ai->nr_groups * sizeof(void *));

	areas = (void **)pcpu_boot_alloc(areas_size);
	if (!areas) {
		rc = -ENOMEM;
		goto out_free;
	}
	// A null entry marks a group without memory, which the cleanup below depends on.
	memset(areas, 0, areas_size);

	/* One block per group, near the group's first CPU. */
	highest_group = 0;
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		unsigned int cpu = NR_CPUS;

		for (i = 0; i < gi->nr_units && cpu == NR_CPUS; i++)
			cpu = gi->cpu_map[i];
		BUG_ON(cpu == NR_CPUS);

		void *ptr = alloc_fn(cpu, (size_t)gi->nr_units * ai->unit_size, atom_size);
		if (!ptr) {
			rc = -ENOMEM;
			goto out_free_areas;
		}
		areas[group] = ptr;
		base = min(ptr, base);
		if (ptr > areas[highest_group])
			highest_group = group;
	}
	// Distance from the lowest block to the start of the highest one; the next line adds the size
	// of that block.
	max_distance = (unsigned long)((char *)areas[highest_group] - (char *)base);
	max_distance += ai->unit_size * (size_t)ai->groups[highest_group].nr_units;

	/* Dynamic chunks must find congruent areas as far apart in the vmalloc range. */
	if (max_distance > (VMALLOC_END - VMALLOC_START) * 3 / 4) {
		pr_warn("max_distance=0x%lx too large for vmalloc space 0x%lx\n", max_distance,
			VMALLOC_END - VMALLOC_START);
		rc = -EINVAL;
		goto out_free_areas;
	}

	/* Copy the static data to each used unit and return what the layout leaves unused. */
	for (group = 0; group < ai->nr_groups; group++) {
		struct pcpu_group_info *gi = &ai->groups[group];
		char *ptr = (char *)areas[group];

		for (i = 0; i < gi->nr_units; i++, ptr += ai->unit_size) {
			if (gi->cpu_map[i] == NR_CPUS) {
				free_fn(ptr, ai->unit_size);
				continue;
			}
			memcpy(ptr, __per_cpu_load, ai->static_size);
			// Returns the end of each unit: with 64 KiB units and 40960 bytes in use, 24576 bytes
			// go back.
			if (ai->unit_size > size_sum)
				free_fn(ptr + size_sum, ai->unit_size - size_sum);
		}
	}

	// Offsets count from the lowest block, so none is negative whatever order the blocks were
	// handed out in.
	for (group = 0; group < ai->nr_groups; group++)
		ai->groups[group].base_offset = (unsigned long)((char *)areas[group] - (char *)base);

	pr_info("Embedded %zu pages/cpu @%p s%zu r%zu d%zu u%zu\n", size_sum >> PAGE_SHIFT, base,
		ai->static_size, ai->reserved_size, ai->dyn_size, ai->unit_size);

	rc = pcpu_setup_first_chunk(ai, base);
	goto out_free;

out_free_areas:
	for (group = 0; group < ai->nr_groups; group++)
		if (areas[group])
			free_fn(areas[group], (size_t)ai->groups[group].nr_units * ai->unit_size);
out_free:
	// Setup has copied what it needs from the plan, so it is released on success as well.
	pcpu_free_alloc_info(ai);
	if (areas)
		pcpu_boot_free(areas, areas_size);
	return rc;
}

extern "C" int __init pcpu_page_first_chunk(size_t reserved_size, pcpu_fc_alloc_fn_t alloc_fn,
					    pcpu_fc_free_fn_t free_fn,
					    pcpu_fc_populate_pte_fn_t populate_pte_fn)
{
	// Static because the area stays registered after this function returns.
	static struct vm_struct vm;
	char psize_str[16];
	int unit_pages, unit, i, j, rc;
	size_t pages_size;
	struct page **pages;
	const unsigned int nr_possible = num_possible_cpus();

	snprintf(psize_str, sizeof(psize_str), "%luK", PAGE_SIZE >> 10);

	// A dyn_size of 0 is raised to the early minimum. Without a distance function there is one
	// group, and page-sized atoms give one unit per block, which the two checks below confirm.
	struct pcpu_alloc_info *ai = pcpu_build_alloc_info(reserved_size, 0, PAGE_SIZE, nullptr);
	if (IS_ERR(ai))
		return (int)PTR_ERR(ai);
	BUG_ON(ai->nr_groups != 1);
	BUG_ON((unsigned int)ai->groups[0].nr_units != nr_possible);

	unit_pages = (int)(ai->unit_size >> PAGE_SHIFT);

	pages_size = PAGE_ALIGN((size_t)unit_pages * nr_possible * sizeof(pages[0]));
	pages = (struct page **)pcpu_boot_alloc(pages_size);
	if (!pages) {
		pcpu_free_alloc_info(ai);
		return -ENOMEM;
	}

	j = 0;
	for (unit = 0; unit < (int)nr_possible; unit++) {
		unsigned int cpu = ai->groups[0].cpu_map[unit];
		for (i = 0; i < unit_pages; i++) {
			void *ptr = alloc_fn(cpu, PAGE_SIZE, PAGE_SIZE);
			if (!ptr) {
				pr_warn("failed to allocate %s page for cpu%u\n", psize_str, cpu);
				goto enomem;
			}
			// Filled unit by unit, so the pages of a unit start at unit * unit_pages, which the
			// mapping loop relies on.
			pages[j++] = virt_to_page(ptr);
		}
	}

	vm.flags = VM_ALLOC;
	vm.size = (unsigned long)nr_possible * ai->unit_size;
	vm_area_register_early(&vm, PAGE_SIZE);

	for (unit = 0; unit < (int)nr_possible; unit++) {
		unsigned long unit_addr = (unsigned long)vm.addr + (unsigned long)unit * ai->unit_size;

		for (i = 0; i < unit_pages; i++)
			populate_pte_fn(unit_addr + ((unsigned long)i << PAGE_SHIFT));

		rc = __pcpu_map_pages(unit_addr, &pages[unit * unit_pages], unit_pages);
		if (rc < 0)
			panic("failed to map percpu area, err=%d\n", rc);

		memcpy((void *)unit_addr, __per_cpu_load, ai->static_size);
	}

	pr_info("%d %s pages/cpu @%p s%zu r%zu d%zu\n", unit_pages, psize_str, vm.addr, ai->static_size,
		ai->reserved_size, ai->dyn_size);

	rc = pcpu_setup_first_chunk(ai, vm.addr);
	goto out_free_ar;

enomem:
	// j counts the pages obtained so far, so just those are given back.
	while (--j >= 0)
		free_fn(page_address(pages[j]), PAGE_SIZE);
	rc = -ENOMEM;
out_free_ar:
	// Only the array of page pointers is released; on success the pages stay mapped as the first
	// chunk.
	pcpu_boot_free(pages, pages_size);
	pcpu_free_alloc_info(ai);
	return rc;
}

extern "C" int __init percpu_alloc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "embed"))
		pcpu_chosen_fc = PCPU_FC_EMBED;
	else if (!strcmp(str, "page"))
		pcpu_chosen_fc = PCPU_FC_PAGE;
	else
		pr_warn("unknown allocator %s specified\n", str);
	return 0;
}
early_param("percpu_alloc", percpu_alloc_setup);

extern "C" void __init percpu_init_late(void)
{
	struct pcpu_chunk *target_chunks[] = { pcpu_first_chunk, pcpu_reserved_chunk, nullptr };
	struct pcpu_chunk *chunk;

	// The list ends at the first null entry, so without a reserved chunk only the first one is
	// converted.
	for (int i = 0; (chunk = target_chunks[i]); i++) {
		const size_t size = PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(int);
		static_assert(PERCPU_DYNAMIC_EARLY_SLOTS * sizeof(int) <= 4096);

		auto *map = (int *)pcpu_mem_zalloc(size);
		BUG_ON(!map);

		SpinLockIrqSave guard(pcpu_lock);
		// Copies the whole array under the lock, so no map change gets lost. After this
		// pcpu_extend_area_map() may pass the map to kvfree(), which a static array would not
		// allow.
		memcpy(map, chunk->map, size);
		chunk->map = map;
	}
}

static int __init percpu_enable_async(void)
{
	// From here on the schedule requests take effect.
	pcpu_async_enabled = true;
	return 0;
}
subsys_initcall(percpu_enable_async);
