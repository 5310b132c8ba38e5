/*
 * Runs of bits in an allocation bitmap that never cross a device's
 * segment boundary (a power of two, counted from the table's base).
 */
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/iommu-helper.h>

extern "C" int iommu_is_span_boundary(unsigned int index, unsigned int nr, unsigned long shift,
				      unsigned long boundary_size)
{
	BUG_ON(boundary_size == 0 || (boundary_size & (boundary_size - 1)) != 0);
	shift = (shift + index) & (boundary_size - 1);
	return shift + nr > boundary_size;
}

extern "C" unsigned long iommu_area_alloc(unsigned long *map, unsigned long size,
					  unsigned long start, unsigned int nr,
					  unsigned long shift, unsigned long boundary_size,
					  unsigned long align_mask)
{
	/* The last bit is never handed out: callers keep it as a guard. */
	const unsigned long limit = size - 1;

	/* A run longer than a segment can never avoid a boundary. */
	if (nr > boundary_size)
		return ~0UL;

	for (;;) {
		const unsigned long index =
			bitmap_find_next_zero_area_off(map, limit, start, nr, align_mask, 0);
		if (index >= limit)
			return ~0UL;
		if (iommu_is_span_boundary(index, nr, shift, boundary_size)) {
			start = ((shift + index + boundary_size - 1) & ~(boundary_size - 1)) - shift;
			continue;
		}
		bitmap_set(map, index, nr);
		return index;
	}
}
EXPORT_SYMBOL(iommu_area_alloc);
