/*
 * Extensible bitmaps: sparse bit sets of 384-bit nodes, the category sets,
 * role and type sets of the policy database, with their file form.
 */
#pragma once
#include <varno/types.h>

#define EBITMAP_UNIT_NUMS 6
#define EBITMAP_UNIT_SIZE 64
#define EBITMAP_SIZE (EBITMAP_UNIT_NUMS * EBITMAP_UNIT_SIZE)

struct ebitmap_node {
	struct ebitmap_node *next;
	u64 maps[EBITMAP_UNIT_NUMS];
	u32 startbit;
};

struct ebitmap {
	struct ebitmap_node *node;
	u32 highbit;
};

struct policy_file;

extern "C" {
int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2);
int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src);
int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit);
int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit);
int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value);
void ebitmap_destroy(struct ebitmap *e);
int ebitmap_read(struct ebitmap *e, struct policy_file *fp);
int ebitmap_write(const struct ebitmap *e, struct policy_file *fp);
}

static inline void ebitmap_init(struct ebitmap *e)
{
	e->node = nullptr;
	e->highbit = 0;
}

/*
 * Calls fn(bit) for every set bit below highbit, in ascending order; a
 * non-zero answer ends the walk and is returned.
 */
template <typename Fn>
inline int ebitmap_for_each_bit(const struct ebitmap *e, Fn fn)
{
	for (const struct ebitmap_node *n = e->node; n; n = n->next) {
		for (unsigned i = 0; i < EBITMAP_UNIT_NUMS; i++) {
			u64 map = n->maps[i];
			while (map) {
				unsigned pos = __builtin_ctzll(map);
				u32 bit = n->startbit + i * EBITMAP_UNIT_SIZE + pos;
				if (bit >= e->highbit)
					return 0;
				int rc = fn(bit);
				if (rc)
					return rc;
				map &= map - 1;
			}
		}
	}
	return 0;
}
