/*
 * Heap sort of an array in place.
 *
 * Chosen over quicksort because its worst case is O(n log n) and it needs
 * no stack beyond a few words, which the kernel cares about more than the
 * last bit of average speed.
 *
 * What the heap sort does cost is memory latency: once the array outgrows
 * the caches, every level of a sift-down waits for the line holding the
 * next pair of children, and which child comes next is a coin toss the
 * branch predictor cannot learn. So the sift-down picks the child without a
 * branch and prefetches the descendants a few levels below the current
 * node, which are contiguous in the array; by the time the walk gets there
 * they are in the cache.
 */
#include <varno/sort.h>
#include <varno/export.h>

namespace {

/* Whole words first: the callers' elements are mostly multiples of 4 or 8 bytes. */
inline void swap_bytes(char *x, char *y, size_t size)
{
	for (; size >= 8; size -= 8, x += 8, y += 8) {
		u64 t, u;
		__builtin_memcpy(&t, x, 8);
		__builtin_memcpy(&u, y, 8);
		__builtin_memcpy(x, &u, 8);
		__builtin_memcpy(y, &t, 8);
	}
	if (size >= 4) {
		u32 t, u;
		__builtin_memcpy(&t, x, 4);
		__builtin_memcpy(&u, y, 4);
		__builtin_memcpy(x, &u, 4);
		__builtin_memcpy(y, &t, 4);
		size -= 4, x += 4, y += 4;
	}
	for (; size; size--) {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	}
}

/*
 * Starts loading the nodes `depth` levels below node r (index), which are
 * the 2^depth consecutive elements from index 2^depth * (r + 1) - 1. A
 * prefetch never faults, but the walk stays inside the heap anyway.
 */
template <unsigned depth>
__always_inline void prefetch_descendants(const char *b, size_t r, size_t end, size_t size)
{
	size_t first = (r + 1) * (1u << depth) - 1;

	if (first >= end)
		return;
	const char *p = b + first * size;
	size_t len = (1u << depth) * size;
	/*
	 * Up to three lines. Written out and always inlined: a function or a
	 * loop doing nothing but prefetches counts as free of effects, and
	 * the compiler drops it.
	 */
	__builtin_prefetch(p);
	if (len > 64)
		__builtin_prefetch(p + 64);
	__builtin_prefetch(p + len - 1);
}

/*
 * The default swaps of 4- and 8-byte elements. The sifted element is held in
 * a register: each level loads only the larger child, moves it up and stores
 * the held element in the child's place, one load fewer than a swap.
 * The held element is still written at each level: the comparison must see
 * it in the array, where a caller may break ties or compute an index from
 * its address, never in a copy of our own. The array goes through the same
 * states as with swaps and the comparisons see the same pairs.
 */
template <typename Word>
void heap_sort_words(char *b, size_t num, cmp_func_t cmp)
{
	constexpr size_t sz = sizeof(Word);
	auto load = [](const char *p) { Word w; __builtin_memcpy(&w, p, sz); return w; };
	auto store = [](char *p, Word w) { __builtin_memcpy(p, &w, sz); };

	/* Moves x, which is at r, down until no child in [0, end) is larger. */
	auto sift_down = [&](size_t r, size_t end, Word x) {
		for (size_t c; (c = 2 * r + 1) < end; r = c) {
			prefetch_descendants<4>(b, r, end, sz);
			/* Branch-free choice of the larger child. */
			if (c + 1 < end)
				c += cmp(b + c * sz, b + (c + 1) * sz) < 0;
			if (cmp(b + r * sz, b + c * sz) >= 0)
				break;
			store(b + r * sz, load(b + c * sz));
			store(b + c * sz, x);
		}
	};

	/* Build the max-heap. */
	for (size_t i = num / 2; i-- > 0;)
		sift_down(i, num, load(b + i * sz));

	/* Move the largest behind the shrinking heap, one at a time. */
	for (size_t i = num - 1; i > 0; i--) {
		Word x = load(b + i * sz);
		store(b + i * sz, load(b));
		store(b, x);
		sift_down(0, i, x);
	}
}

/* Any size, swapping through the caller's routine or byte-wise. */
template <typename Swap>
void heap_sort_swap(char *b, size_t num, size_t sz, cmp_func_t cmp, Swap swap)
{
	auto sift_down = [&](size_t r, size_t end) {
		for (size_t c; (c = 2 * r + 1) < end; r = c) {
			/* Four levels down is one or two lines for small elements. */
			if (sz <= 8)
				prefetch_descendants<4>(b, r, end, sz);
			else
				prefetch_descendants<2>(b, r, end, sz);
			if (c + 1 < end)
				c += cmp(b + c * sz, b + (c + 1) * sz) < 0;
			if (cmp(b + r * sz, b + c * sz) >= 0)
				break;
			swap(b + r * sz, b + c * sz, (int)sz);
		}
	};

	for (size_t i = num / 2; i-- > 0;)
		sift_down(i, num);

	for (size_t i = num - 1; i > 0; i--) {
		swap(b, b + i * sz, (int)sz);
		sift_down(0, i);
	}
}

} // namespace

extern "C" void u32_swap(void *a, void *b, int size)
{
	u32 t = *(u32 *)a;
	*(u32 *)a = *(u32 *)b;
	*(u32 *)b = t;
}

extern "C" void u64_swap(void *a, void *b, int size)
{
	u64 t = *(u64 *)a;
	*(u64 *)a = *(u64 *)b;
	*(u64 *)b = t;
}

extern "C" void generic_swap(void *a, void *b, int size)
{
	swap_bytes((char *)a, (char *)b, (size_t)size);
}

extern "C" void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	char *b = (char *)base;

	if (num < 2)
		return;
	if (swap)
		heap_sort_swap(b, num, size, cmp, swap);
	else if (size == 4)
		heap_sort_words<u32>(b, num, cmp);
	else if (size == 8)
		heap_sort_words<u64>(b, num, cmp);
	else
		heap_sort_swap(b, num, size, cmp,
			       [](void *x, void *y, int s) { swap_bytes((char *)x, (char *)y, (size_t)s); });
}
EXPORT_SYMBOL(sort);
