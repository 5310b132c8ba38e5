/*
 * Flexible arrays. Element i of the large form lives in part
 * i / elems_per_part; the division is a multiplication by the precomputed
 * reciprocal, so a lookup is a multiply, a shift and one pointer load.
 */
#include <varno/flex_array.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/string.h>

// Keeps fixed-size elements either inside the base structure, when all of them fit in its 4072
// spare bytes, or in separately allocated parts whose 509 pointers occupy those same bytes. Which
// form applies is worked out afresh from element size and total, so neither may change after
// allocation. Storing and preallocating create missing parts, while reading and clearing only look
// them up. Poison bytes are the sole mark of an unused element, and shrinking relies on them to
// find parts to free. No lock is taken here.
struct flex_array_part {
	char elements[FLEX_ARRAY_PART_SIZE];
};

static_assert(sizeof(struct flex_array) == FLEX_ARRAY_BASE_SIZE);
static_assert(FLEX_ARRAY_BASE_BYTES_LEFT == 4072);
// 509 pointers of 8 bytes fill the 4072 bytes exactly, so a new header field would lower the
// capacity of both forms.
static_assert(FLEX_ARRAY_NR_BASE_PTRS == 509);

static bool elements_fit_in_base(const struct flex_array *fa)
{
	// Widened before multiplying, so a large total cannot wrap. With 4-byte elements, 1018 still
	// fit (4072 bytes) and 1019 need parts.
	return (unsigned long)fa->element_size * (unsigned int)fa->total_nr_elements <=
	       FLEX_ARRAY_BASE_BYTES_LEFT;
}

/* The storage of the small form: the rest of the base page. */
static struct flex_array_part *base_part(struct flex_array *fa)
{
	return (struct flex_array_part *)&fa->parts[0];
}

extern "C" struct flex_array *flex_array_alloc(int element_size, unsigned int total, gfp_t flags)
{
	struct flex_array *fa;
	unsigned int max_size = 0;
	int elems_per_part = 0;
	struct reciprocal_value reciprocal = {};

	if (element_size < 0)
		return nullptr;
	// A zero or oversized element leaves max_size at 0, so only an empty array of such elements
	// can be created.
	if (element_size && element_size <= (int)FLEX_ARRAY_PART_SIZE) {
		elems_per_part = (int)FLEX_ARRAY_ELEMENTS_PER_PART(element_size);
		reciprocal = reciprocal_value((u32)elems_per_part);
		max_size = (unsigned int)(FLEX_ARRAY_NR_BASE_PTRS * elems_per_part);
	}
	if (total > max_size)
		return nullptr;

	// Zeroed memory makes every part pointer start out null, which get_part() and the freeing loop
	// depend on.
	fa = (struct flex_array *)kzalloc(sizeof(*fa), flags);
	if (!fa)
		return nullptr;
	fa->element_size = element_size;
	fa->total_nr_elements = (int)total;
	fa->elems_per_part = elems_per_part;
	fa->reciprocal_elems = reciprocal;
	// Only the small form is poisoned here: in the large form these bytes are the part pointers
	// and must stay null.
	if (elements_fit_in_base(fa) && !(flags & __GFP_ZERO))
		memset(base_part(fa), FLEX_ARRAY_FREE, FLEX_ARRAY_BASE_BYTES_LEFT);
	return fa;
}
EXPORT_SYMBOL(flex_array_alloc);

static unsigned int part_nr_of(const struct flex_array *fa, unsigned int element_nr)
{
	return reciprocal_divide(element_nr, fa->reciprocal_elems);
}

static unsigned int index_inside_part(const struct flex_array *fa, unsigned int element_nr,
				      unsigned int part_nr)
{
	// With 40 elements of 100 bytes per part, element 85 is in part 2 at index 5, byte 500.
	return (element_nr - part_nr * (unsigned int)fa->elems_per_part) *
	       (unsigned int)fa->element_size;
}

extern "C" void flex_array_free_parts(struct flex_array *fa)
{
	// In the small form the pointer slots hold element data, which must not reach kfree().
	if (elements_fit_in_base(fa))
		return;
	for (unsigned int i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++)
		kfree(fa->parts[i]);
}
EXPORT_SYMBOL(flex_array_free_parts);

extern "C" void flex_array_free(struct flex_array *fa)
{
	flex_array_free_parts(fa);
	kfree(fa);
}
EXPORT_SYMBOL(flex_array_free);

static struct flex_array_part *get_part(struct flex_array *fa, unsigned int part_nr, gfp_t flags)
{
	struct flex_array_part *part = fa->parts[part_nr];

	if (!part) {
		part = (struct flex_array_part *)kmalloc(sizeof(*part), flags);
		if (!part)
			return nullptr;
		if (!(flags & __GFP_ZERO))
			memset(part, FLEX_ARRAY_FREE, sizeof(*part));
		// Stored only once filled; after a failed allocation the slot stays null and a later call
		// can try again.
		fa->parts[part_nr] = part;
	}
	return part;
}

/*
 * Where element element_nr (in range) lives; a missing part is allocated
 * with alloc, else there is no such place.
 */
static void *element_place(struct flex_array *fa, unsigned int element_nr, bool alloc,
			   gfp_t flags)
{
	if (elements_fit_in_base(fa))
		return &base_part(fa)->elements[index_inside_part(fa, element_nr, 0)];

	unsigned int part_nr = part_nr_of(fa, element_nr);
	struct flex_array_part *part = alloc ? get_part(fa, part_nr, flags) : fa->parts[part_nr];

	if (!part)
		return nullptr;
	return &part->elements[index_inside_part(fa, element_nr, part_nr)];
}

extern "C" int flex_array_put(struct flex_array *fa, unsigned int element_nr, void *src,
			      gfp_t flags)
{
	// Tested before the range, so zero-sized elements succeed at any index and src is not read.
	if (!fa->element_size)
		return 0;
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;

	void *dst = element_place(fa, element_nr, true, flags);

	if (!dst)
		return -ENOMEM;
	memcpy(dst, src, (size_t)fa->element_size);
	return 0;
}
EXPORT_SYMBOL(flex_array_put);

extern "C" int flex_array_clear(struct flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size)
		return 0;
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return -ENOSPC;

	void *dst = element_place(fa, element_nr, false, 0);

	if (!dst)
		return -EINVAL;
	// The part itself stays allocated until flex_array_shrink() finds it wholly poisoned.
	memset(dst, FLEX_ARRAY_FREE, (size_t)fa->element_size);
	return 0;
}
EXPORT_SYMBOL(flex_array_clear);

extern "C" int flex_array_prealloc(struct flex_array *fa, unsigned int start,
				   unsigned int nr_elements, gfp_t flags)
{
	unsigned int total = (unsigned int)fa->total_nr_elements;

	if (!fa->element_size)
		return 0;
	if (!start && !nr_elements)
		return 0;
	// Also keeps total - start below from wrapping.
	if (start >= total)
		return -ENOSPC;
	if (!nr_elements)
		return 0;
	/* Compared this way, a huge count cannot wrap start + count round. */
	if (nr_elements > total - start)
		return -ENOSPC;
	if (elements_fit_in_base(fa))
		return 0;

	// The last part is inclusive: at 40 per part, start 35 with count 10 ends at element 44 and
	// covers parts 0 and 1. On failure, parts already obtained are kept.
	unsigned int end_part = part_nr_of(fa, start + nr_elements - 1);
	for (unsigned int p = part_nr_of(fa, start); p <= end_part; p++)
		if (!get_part(fa, p, flags))
			return -ENOMEM;
	return 0;
}
EXPORT_SYMBOL(flex_array_prealloc);

extern "C" void *flex_array_get(struct flex_array *fa, unsigned int element_nr)
{
	if (!fa->element_size)
		return nullptr;
	if (element_nr >= (unsigned int)fa->total_nr_elements)
		return nullptr;
	// An unwritten element in an existing part yields a pointer to its initial fill, not null.
	return element_place(fa, element_nr, false, 0);
}
EXPORT_SYMBOL(flex_array_get);

static bool all_free(const void *p, size_t n)
{
	const unsigned char *b = (const unsigned char *)p;

	for (size_t i = 0; i < n; i++)
		if (b[i] != FLEX_ARRAY_FREE)
			return false;
	return true;
}

/*
 * An element never stored (or cleared) holds poison bytes, not a pointer:
 * it reads as null rather than as a wild address.
 */
extern "C" void *flex_array_get_ptr(struct flex_array *fa, unsigned int element_nr)
{
	void **slot = (void **)flex_array_get(fa, element_nr);

	if (!slot || all_free(slot, (size_t)fa->element_size))
		return nullptr;
	return *slot;
}
EXPORT_SYMBOL(flex_array_get_ptr);

extern "C" int flex_array_shrink(struct flex_array *fa)
{
	int freed = 0;

	if (!fa->total_nr_elements || !fa->element_size)
		return 0;
	if (elements_fit_in_base(fa))
		return 0;
	for (unsigned int i = 0; i < FLEX_ARRAY_NR_BASE_PTRS; i++) {
		struct flex_array_part *part = fa->parts[i];

		if (part && all_free(part, sizeof(*part))) {
			// Cleared so that later lookups see a missing part and a later store allocates a new
			// one.
			fa->parts[i] = nullptr;
			kfree(part);
			freed++;
		}
	}
	return freed;
}
EXPORT_SYMBOL(flex_array_shrink);
