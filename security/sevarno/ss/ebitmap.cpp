/*
 * Extensible bitmaps. Nodes cover 384 bits each and are kept in ascending
 * order; a set costs one node per 384-bit stretch that holds bits.
 */
#define pr_fmt(fmt) fmt

#include "ebitmap.h"
#include "policy_file.h"

#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

inline u32 round_node(u32 bit)
{
	return bit - bit % EBITMAP_SIZE;
}

inline bool node_empty(const struct ebitmap_node *n)
{
	for (u64 m : n->maps)
		if (m)
			return false;
	return true;
}

} // namespace

extern "C" {

int ebitmap_cmp(const struct ebitmap *e1, const struct ebitmap *e2)
{
	if (e1->highbit != e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node, *n2 = e2->node;
	while (n1 && n2 && n1->startbit == n2->startbit && !memcmp(n1->maps, n2->maps, sizeof(n1->maps))) {
		n1 = n1->next;
		n2 = n2->next;
	}
	return !n1 && !n2;
}

int ebitmap_cpy(struct ebitmap *dst, const struct ebitmap *src)
{
	struct ebitmap_node *prev = nullptr;

	ebitmap_init(dst);
	for (const struct ebitmap_node *n = src->node; n; n = n->next) {
		auto *copy = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_ATOMIC));
		if (!copy) {
			ebitmap_destroy(dst);
			return -ENOMEM;
		}
		copy->startbit = n->startbit;
		memcpy(copy->maps, n->maps, sizeof(copy->maps));
		if (prev)
			prev->next = copy;
		else
			dst->node = copy;
		prev = copy;
	}
	dst->highbit = src->highbit;
	return 0;
}

int ebitmap_contains(const struct ebitmap *e1, const struct ebitmap *e2, u32 last_e2bit)
{
	if (e1->highbit < e2->highbit)
		return 0;
	const struct ebitmap_node *n1 = e1->node, *n2 = e2->node;
	while (n1 && n2 && n1->startbit <= n2->startbit) {
		if (n1->startbit < n2->startbit) {
			n1 = n1->next;
			continue;
		}
		int i = EBITMAP_UNIT_NUMS - 1;
		while (i >= 0 && !n2->maps[i])
			i--;
		if (i >= 0 && last_e2bit) {
			u32 top = n2->startbit + i * EBITMAP_UNIT_SIZE + 63 - __builtin_clzll(n2->maps[i]);
			if (top > last_e2bit)
				return 0;
		}
		for (; i >= 0; i--)
			if ((n1->maps[i] & n2->maps[i]) != n2->maps[i])
				return 0;
		n1 = n1->next;
		n2 = n2->next;
	}
	return !n2;
}

int ebitmap_get_bit(const struct ebitmap *e, unsigned long bit)
{
	if (e->highbit < bit)
		return 0;
	for (const struct ebitmap_node *n = e->node; n && n->startbit <= bit; n = n->next) {
		if (bit < n->startbit + EBITMAP_SIZE) {
			u32 off = bit - n->startbit;
			return (n->maps[off / EBITMAP_UNIT_SIZE] >> (off % EBITMAP_UNIT_SIZE)) & 1;
		}
	}
	return 0;
}

int ebitmap_set_bit(struct ebitmap *e, unsigned long bit, int value)
{
	struct ebitmap_node *prev = nullptr, *n = e->node;

	while (n && n->startbit <= bit) {
		if (bit < n->startbit + EBITMAP_SIZE) {
			u32 off = bit - n->startbit;
			u64 mask = 1ULL << (off % EBITMAP_UNIT_SIZE);
			if (value) {
				n->maps[off / EBITMAP_UNIT_SIZE] |= mask;
				return 0;
			}
			n->maps[off / EBITMAP_UNIT_SIZE] &= ~mask;
			if (!node_empty(n))
				return 0;
			if (!n->next)
				e->highbit = prev ? prev->startbit + EBITMAP_SIZE : 0;
			if (prev)
				prev->next = n->next;
			else
				e->node = n->next;
			kfree(n);
			return 0;
		}
		prev = n;
		n = n->next;
	}
	if (!value)
		return 0;

	auto *add = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_ATOMIC));
	if (!add)
		return -ENOMEM;
	add->startbit = round_node(bit);
	u32 off = bit - add->startbit;
	add->maps[off / EBITMAP_UNIT_SIZE] |= 1ULL << (off % EBITMAP_UNIT_SIZE);
	if (!n)
		e->highbit = add->startbit + EBITMAP_SIZE;
	if (prev) {
		add->next = prev->next;
		prev->next = add;
	} else {
		add->next = e->node;
		e->node = add;
	}
	return 0;
}

void ebitmap_destroy(struct ebitmap *e)
{
	if (!e)
		return;
	struct ebitmap_node *n = e->node;
	while (n) {
		struct ebitmap_node *next = n->next;
		kfree(n);
		n = next;
	}
	ebitmap_init(e);
}

int ebitmap_read(struct ebitmap *e, struct policy_file *fp)
{
	struct ebitmap_node *n = nullptr;
	u32 hdr[3];
	int rc;

	ebitmap_init(e);
	if (read_u32s(hdr, fp, 3))
		return -EINVAL;

	u32 mapunit = hdr[0], count = hdr[2];
	e->highbit = hdr[1];
	if (mapunit != EBITMAP_UNIT_SIZE) {
		pr_err("SEVarno: ebitmap: map size %u does not match my size %zd (high bit was %d)\n", mapunit,
		       (ssize_t)EBITMAP_UNIT_SIZE, e->highbit);
		goto bad;
	}
	/* Rounded in 64 bits: a high bit near 2^32 must not wrap to an empty set. */
	{
		u64 rounded = ((u64)e->highbit + EBITMAP_SIZE - 1) / EBITMAP_SIZE * EBITMAP_SIZE;
		if (rounded > 0xFFFFFFFFULL - EBITMAP_SIZE)
			goto bad;
		e->highbit = (u32)rounded;
	}
	if (!e->highbit) {
		e->node = nullptr;
		return 0;
	}
	if (!count)
		goto bad;

	for (u32 i = 0; i < count; i++) {
		u32 startbit;
		u8 raw[8];
		if (read_u32s(&startbit, fp, 1)) {
			pr_err("SEVarno: ebitmap: truncated map\n");
			goto bad;
		}
		if (startbit % EBITMAP_UNIT_SIZE) {
			pr_err("SEVarno: ebitmap start bit (%d) is not a multiple of the map unit size (%u)\n", startbit,
			       EBITMAP_UNIT_SIZE);
			goto bad;
		}
		if (startbit > e->highbit - EBITMAP_UNIT_SIZE) {
			pr_err("SEVarno: ebitmap start bit (%d) is beyond the end of the bitmap (%u)\n", startbit,
			       e->highbit - EBITMAP_UNIT_SIZE);
			goto bad;
		}
		if (!n || startbit >= n->startbit + EBITMAP_SIZE) {
			auto *add = static_cast<struct ebitmap_node *>(kzalloc(sizeof(struct ebitmap_node), GFP_KERNEL));
			if (!add) {
				pr_err("SEVarno: ebitmap: out of memory\n");
				rc = -ENOMEM;
				goto fail;
			}
			add->startbit = round_node(startbit);
			if (n)
				n->next = add;
			else
				e->node = add;
			n = add;
		} else if (startbit <= n->startbit) {
			pr_err("SEVarno: ebitmap: start bit %d comes after start bit %d\n", startbit, n->startbit);
			goto bad;
		}
		if (next_entry(raw, fp, sizeof(raw))) {
			pr_err("SEVarno: ebitmap: truncated map\n");
			goto bad;
		}
		u64 map = le64_at(raw);
		if (map) {
			u32 idx = (startbit - n->startbit) / EBITMAP_UNIT_SIZE;
			BUG_ON(idx >= EBITMAP_UNIT_NUMS);
			n->maps[idx] = map;
		}
	}
	return 0;
bad:
	rc = -EINVAL;
fail:
	ebitmap_destroy(e);
	return rc;
}

int ebitmap_write(const struct ebitmap *e, struct policy_file *fp)
{
	int count = 0;
	s32 unit = -1;
	s32 last = -1;

	ebitmap_for_each_bit(e, [&](u32 bit) {
		s32 u = (s32)(bit - bit % EBITMAP_UNIT_SIZE);
		if (u != unit) {
			count++;
			unit = u;
		}
		last = (s32)bit;
		return 0;
	});
	u8 hdr[12];
	u32 words[3] = { EBITMAP_UNIT_SIZE, last < 0 ? 0u : (u32)(last - last % EBITMAP_UNIT_SIZE) + 64, (u32)count };
	for (int i = 0; i < 3; i++)
		for (int b = 0; b < 4; b++)
			hdr[4 * i + b] = (u8)(words[i] >> (8 * b));
	int rc = put_entry(hdr, 1, sizeof(hdr), fp);
	if (rc)
		return rc;

	u64 map = 0;
	u32 start = 0;
	auto flush = [&]() {
		u8 rec[12];
		for (int b = 0; b < 4; b++)
			rec[b] = (u8)(start >> (8 * b));
		for (int b = 0; b < 8; b++)
			rec[4 + b] = (u8)(map >> (8 * b));
		return put_entry(rec, 1, sizeof(rec), fp);
	};
	bool pending = false;
	rc = ebitmap_for_each_bit(e, [&](u32 bit) {
		u32 u = bit - bit % EBITMAP_UNIT_SIZE;
		if (pending && u != start) {
			int r = flush();
			if (r)
				return r;
			map = 0;
		}
		start = u;
		pending = true;
		map |= 1ULL << (bit - u);
		return 0;
	});
	if (rc)
		return rc;
	if (pending && map)
		return flush();
	return 0;
}

} // extern "C"
