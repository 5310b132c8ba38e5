/*
 * Sorting and searching of exception tables.
 *
 * Lookups happen on the fault path, so the tables are sorted once (the
 * image's at start-up, a module's when it is loaded) and then searched by
 * bisection over the 12-byte relative entries. The image's table is also
 * hashed by instruction address when it is sorted, so that the fault path
 * finds its fix-up in a probe or two.
 */
#include <varno/extable.h>
#include <varno/compiler.h>
#include <varno/module.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sort.h>
#include <varno/string.h>

/*
 * Our link step does not post-process the image, so the table comes out in
 * link order and has to be sorted at start-up.
 */
u32 main_extable_sort_needed = 1;

namespace {

/*
 * Set once sort_main_extable() has run. A fault taken before then (an early
 * MSR probe, a fault-protected read during set-up) finds the image's table
 * still in link order, where bisection can step past the entry it needs.
 */
bool main_extable_sorted;

int cmp_ex(const void *a, const void *b)
{
	unsigned long x = ex_to_insn(static_cast<const exception_table_entry *>(a));
	unsigned long y = ex_to_insn(static_cast<const exception_table_entry *>(b));

	if (x > y)
		return 1;
	if (x < y)
		return -1;
	return 0;
}

/*
 * Exchange two entries. The fields are relative to their own address, so an
 * entry moving forward by d bytes must have every field decreased by d (and
 * the one moving back increased) to keep pointing at the same places.
 */
void swap_ex(void *a, void *b, int size)
{
	auto *x = static_cast<exception_table_entry *>(a);
	auto *y = static_cast<exception_table_entry *>(b);
	int delta = static_cast<int>(static_cast<char *>(b) - static_cast<char *>(a));
	exception_table_entry tmp = *x;

	x->insn = y->insn + delta;
	y->insn = tmp.insn - delta;
	x->fixup = y->fixup + delta;
	y->fixup = tmp.fixup - delta;
	x->handler = y->handler + delta;
	y->handler = tmp.handler - delta;
}

} // namespace

extern "C" void sort_extable(struct exception_table_entry *start,
			     struct exception_table_entry *finish)
{
	sort(start, static_cast<size_t>(finish - start), sizeof(*start), cmp_ex, swap_ex);
}

/*
 * Bisection between first and last, both inclusive. An empty range
 * (first > last) reads nothing.
 */
extern "C" const struct exception_table_entry *
search_extable(const struct exception_table_entry *first,
	       const struct exception_table_entry *last, unsigned long value)
{
	while (first <= last) {
		const exception_table_entry *mid = first + (last - first) / 2;
		unsigned long addr = ex_to_insn(mid);

		if (addr < value)
			first = mid + 1;
		else if (addr > value)
			last = mid - 1;
		else
			return mid;
	}
	return nullptr;
}

namespace {

/* The entry for value in a table not sorted yet: every entry is looked at. */
const exception_table_entry *scan_extable(const exception_table_entry *first,
					  const exception_table_entry *end, unsigned long value)
{
	for (; first < end; first++)
		if (ex_to_insn(first) == value)
			return first;
	return nullptr;
}

/*
 * The image's table is also filed in an open-addressing hash keyed by the
 * instruction's offset from the table's first instruction, so that a fault
 * finds its entry in one or two probes. A slot holds that offset plus one
 * (0: empty) and the entry's index. A quarter of the slots at most is used;
 * an image with more entries than that is searched by bisection. Of a few
 * multiplicative hashes the one that leaves the fewest entries away from
 * their first slot is kept. Not init data: faults are looked up for the
 * whole run.
 */
constexpr unsigned int EX_HASH_BITS = 12;
constexpr unsigned int EX_HASH_SLOTS = 1U << EX_HASH_BITS;
constexpr u32 EX_HASH_MASK = EX_HASH_SLOTS - 1;
constexpr u32 EX_HASH_MULTIPLIERS[] = { 0x9e3779b1U, 0x85ebca6bU, 0xc2b2ae35U, 0x27d4eb2fU,
					0x165667b1U, 0xd3a2646dU, 0xfd7046c5U, 0xb55a4f09U };

/* The entry as its byte offset from the table's start: no multiply by the entry's size on a hit. */
struct ex_slot {
	u32 key;
	u32 entry;
};

ex_slot ex_hash[EX_HASH_SLOTS];
unsigned long ex_hash_base;
u32 ex_hash_multiplier;
bool ex_hash_ready;

inline u32 ex_hash_of(u32 offset, u32 multiplier)
{
	return (offset * multiplier) >> (32 - EX_HASH_BITS);
}

/* Files the n sorted entries from base; returns how many probes past the first slot they need. */
size_t fill_main_extable_hash(const exception_table_entry *start, size_t n, unsigned long base, u32 multiplier)
{
	size_t extra = 0;

	memset(ex_hash, 0, sizeof(ex_hash));
	for (size_t i = 0; i < n; i++) {
		u32 offset = static_cast<u32>(ex_to_insn(start + i) - base);
		u32 h = ex_hash_of(offset, multiplier);

		/* Of entries for one instruction, the first in the sorted table answers. */
		while (ex_hash[h].key && ex_hash[h].key != offset + 1) {
			h = (h + 1) & EX_HASH_MASK;
			extra++;
		}
		if (!ex_hash[h].key)
			ex_hash[h] = { offset + 1, static_cast<u32>(i * sizeof(*start)) };
	}
	return extra;
}

void build_main_extable_hash(void)
{
	const exception_table_entry *start = __start___ex_table;
	const size_t n = static_cast<size_t>(__stop___ex_table - start);

	if (!n || n > EX_HASH_SLOTS / 4)
		return;
	unsigned long base = ex_to_insn(start);
	if (ex_to_insn(start + n - 1) - base >= 0xffffffffUL)
		return;
	u32 best = EX_HASH_MULTIPLIERS[0];
	size_t best_extra = ~static_cast<size_t>(0);
	for (u32 multiplier : EX_HASH_MULTIPLIERS) {
		size_t extra = fill_main_extable_hash(start, n, base, multiplier);
		if (extra < best_extra) {
			best = multiplier;
			best_extra = extra;
		}
		if (!extra)
			break;
	}
	if (best_extra)
		fill_main_extable_hash(start, n, base, best);
	ex_hash_base = base;
	ex_hash_multiplier = best;
	ex_hash_ready = true;
}

} // namespace

extern "C" void __init sort_main_extable(void)
{
	if (main_extable_sort_needed) {
		pr_notice("Sorting __ex_table...\n");
		sort_extable(__start___ex_table, __stop___ex_table);
	}
	main_extable_sorted = true;
	build_main_extable_hash();
}

/* The image's entry for addr, else a module's; a hit in the hash returns at once. */
extern "C" const struct exception_table_entry *search_exception_tables(unsigned long addr)
{
	const exception_table_entry *start = __start___ex_table;

	if (likely(ex_hash_ready)) {
		unsigned long offset = addr - ex_hash_base;
		if (offset < 0xffffffffUL) {
			const u32 key = static_cast<u32>(offset) + 1;
			for (u32 h = ex_hash_of(static_cast<u32>(offset), ex_hash_multiplier);;
			     h = (h + 1) & EX_HASH_MASK) {
				if (likely(ex_hash[h].key == key))
					return reinterpret_cast<const exception_table_entry *>(
						reinterpret_cast<const char *>(start) + ex_hash[h].entry);
				if (!ex_hash[h].key)
					break;
			}
		}
	} else if (const exception_table_entry *e =
			   main_extable_sorted || !main_extable_sort_needed ?
				   search_extable(start, __stop___ex_table - 1, addr) :
				   scan_extable(start, __stop___ex_table, addr)) {
		return e;
	}
	return search_module_extables(addr);
}
