/*
 * Heap sort of an array in place.
 *
 * Chosen over quicksort because its worst case is O(n log n) and it needs
 * no stack beyond a few words, which the kernel cares about more than the
 * last bit of average speed. The default swaps are compiled into their own
 * copies of the loop, so that sorting words costs no indirect call per swap.
 */
#include <varno/sort.h>
#include <varno/export.h>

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
	char *x = (char *)a, *y = (char *)b;

	do {
		char t = *x;
		*x++ = *y;
		*y++ = t;
	} while (--size > 0);
}

/* Byte offsets are ints: the caller keeps num * size below 2^31. */
template <typename Swap>
static void heap_sort(char *b, int n, int sz, cmp_func_t cmp, Swap swap)
{
	/* Move the element at r down until no child in [0, end) is larger. */
	auto sift_down = [&](int r, int end) {
		for (int c; r * 2 + sz < end; r = c) {
			c = r * 2 + sz;
			if (c < end - sz && cmp(b + c, b + c + sz) < 0)
				c += sz;
			if (cmp(b + r, b + c) >= 0)
				break;
			swap(b + r, b + c, sz);
		}
	};

	/* Build the max-heap. */
	for (int i = (n / sz / 2 - 1) * sz; i >= 0; i -= sz)
		sift_down(i, n);

	/* Move the largest behind the shrinking heap, one at a time. */
	for (int i = n - sz; i > 0; i -= sz) {
		swap(b, b + i, sz);
		sift_down(0, i);
	}
}

extern "C" void sort(void *base, size_t num, size_t size, cmp_func_t cmp, swap_func_t swap)
{
	char *b = (char *)base;
	int n = (int)(num * size), sz = (int)size;

	if (num < 2)
		return;
	if (swap)
		heap_sort(b, n, sz, cmp, swap);
	else if (size == 4)
		heap_sort(b, n, sz, cmp, [](void *x, void *y, int s) { u32_swap(x, y, s); });
	else if (size == 8)
		heap_sort(b, n, sz, cmp, [](void *x, void *y, int s) { u64_swap(x, y, s); });
	else
		heap_sort(b, n, sz, cmp, generic_swap);
}
EXPORT_SYMBOL(sort);
