/*
 * B+ trees (include/varno/btree.h).
 *
 * A node is 16 longs: keys first (keylen longs each), then one value per
 * entry, so a search scans contiguous keys. An entry with a null value is
 * empty and ends the node's fill. Inner keys are lower bounds of their
 * subtrees; a search takes the first entry whose key is <= the search key.
 * Removal only merges neighbours, never borrows, so nodes may stay less
 * than half full but no two neighbours could be merged.
 */
#include <varno/btree.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr size_t NODE_SIZE = 128;
constexpr int NODE_LONGS = NODE_SIZE / sizeof(long);

constinit struct kmem_cache *btree_cachep = nullptr;

inline unsigned long *bkey(const struct btree_geo *geo, unsigned long *node, int n)
{
	return &node[n * geo->keylen];
}

inline void *bval(const struct btree_geo *geo, unsigned long *node, int n)
{
	return (void *)node[geo->no_longs + n];
}

inline void setkey(const struct btree_geo *geo, unsigned long *node, int n, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = key[i];
}

inline void setval(const struct btree_geo *geo, unsigned long *node, int n, void *val)
{
	node[geo->no_longs + n] = (unsigned long)val;
}

inline void clearpair(const struct btree_geo *geo, unsigned long *node, int n)
{
	for (int i = 0; i < geo->keylen; i++)
		node[n * geo->keylen + i] = 0;
	node[geo->no_longs + n] = 0;
}

inline void longcpy(unsigned long *dst, const unsigned long *src, int n)
{
	for (int i = 0; i < n; i++)
		dst[i] = src[i];
}

int keycmp(const struct btree_geo *geo, const unsigned long *a, const unsigned long *b)
{
	for (int i = 0; i < geo->keylen; i++) {
		if (a[i] < b[i])
			return -1;
		if (a[i] > b[i])
			return 1;
	}
	return 0;
}

bool keyzero(const struct btree_geo *geo, const unsigned long *key)
{
	for (int i = 0; i < geo->keylen; i++)
		if (key[i])
			return false;
	return true;
}

void dec_key(const struct btree_geo *geo, unsigned long *key)
{
	for (int i = geo->keylen - 1; i >= 0; i--) {
		unsigned long val = key[i];
		key[i] = val - 1;
		if (val)
			break;
	}
}

int getpos(const struct btree_geo *geo, unsigned long *node, const unsigned long *key)
{
	int i;
	for (i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, bkey(geo, node, i), key) <= 0)
			break;
	return i;
}

int getfill(const struct btree_geo *geo, unsigned long *node, int start)
{
	int i;
	for (i = start; i < geo->no_pairs; i++)
		if (!bval(geo, node, i))
			break;
	return i;
}

unsigned long *node_alloc(struct btree_head *head, gfp_t gfp)
{
	auto *node = (unsigned long *)mempool_alloc(head->mempool, gfp);
	if (node)
		memset(node, 0, NODE_SIZE);
	return node;
}

void head_init(struct btree_head *head)
{
	head->node = nullptr;
	head->height = 0;
}

/* Descend to the node at `level`, lowering bounds on the way for a key below them. */
unsigned long *find_level(struct btree_head *head, const struct btree_geo *geo, const unsigned long *key,
			  int level)
{
	unsigned long *node = head->node;

	for (int height = head->height; height > level; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs || !bval(geo, node, i)) {
			/* The key is below every bound here: widen the last one. */
			i--;
			BUG_ON(i < 0);
			setkey(geo, node, i, key);
		}
		BUG_ON(i < 0);
		node = (unsigned long *)bval(geo, node, i);
	}
	BUG_ON(!node);
	return node;
}

int grow(struct btree_head *head, const struct btree_geo *geo, gfp_t gfp)
{
	unsigned long *node = node_alloc(head, gfp);
	if (!node)
		return -ENOMEM;
	if (head->node) {
		int fill = getfill(geo, head->node, 0);
		setkey(geo, node, 0, bkey(geo, head->node, fill - 1));
		setval(geo, node, 0, head->node);
	}
	head->node = node;
	head->height++;
	return 0;
}

void shrink(struct btree_head *head, const struct btree_geo *geo)
{
	if (head->height <= 1)
		return;
	unsigned long *node = head->node;
	int fill = getfill(geo, node, 0);
	BUG_ON(fill > 1);
	head->node = (unsigned long *)bval(geo, node, 0);
	head->height--;
	mempool_free(node, head->mempool);
}

int insert_level(struct btree_head *head, const struct btree_geo *geo, const unsigned long *key, void *val,
		 int level, gfp_t gfp)
{
	BUG_ON(!val);
	if (head->height < level) {
		int err = grow(head, geo, gfp);
		if (err)
			return err;
	}

	for (;;) {
		unsigned long *node = find_level(head, geo, key, level);
		int pos = getpos(geo, node, key);
		int fill = getfill(geo, node, pos);
		BUG_ON(pos < fill && keycmp(geo, bkey(geo, node, pos), key) == 0);

		if (fill == geo->no_pairs) {
			/* Full: the larger half moves to a new node inserted one level up. */
			unsigned long *fresh = node_alloc(head, gfp);
			if (!fresh)
				return -ENOMEM;
			int err = insert_level(head, geo, bkey(geo, node, fill / 2 - 1), fresh, level + 1, gfp);
			if (err) {
				mempool_free(fresh, head->mempool);
				return err;
			}
			int i;
			for (i = 0; i < fill / 2; i++) {
				setkey(geo, fresh, i, bkey(geo, node, i));
				setval(geo, fresh, i, bval(geo, node, i));
				setkey(geo, node, i, bkey(geo, node, i + fill / 2));
				setval(geo, node, i, bval(geo, node, i + fill / 2));
				clearpair(geo, node, i + fill / 2);
			}
			if (fill & 1) {
				setkey(geo, node, i, bkey(geo, node, fill - 1));
				setval(geo, node, i, bval(geo, node, fill - 1));
				clearpair(geo, node, fill - 1);
			}
			continue;
		}
		for (int i = fill; i > pos; i--) {
			setkey(geo, node, i, bkey(geo, node, i - 1));
			setval(geo, node, i, bval(geo, node, i - 1));
		}
		setkey(geo, node, pos, key);
		setval(geo, node, pos, val);
		return 0;
	}
}

void *remove_level(struct btree_head *head, const struct btree_geo *geo, const unsigned long *key, int level);

/* Move right's entries after left's, then drop the emptied node from the parent. */
void merge(struct btree_head *head, const struct btree_geo *geo, int level, unsigned long *left, int lfill,
	   unsigned long *right, int rfill, unsigned long *parent, int lpos)
{
	for (int i = 0; i < rfill; i++) {
		setkey(geo, left, lfill + i, bkey(geo, right, i));
		setval(geo, left, lfill + i, bval(geo, right, i));
	}
	/* The merged node goes under the right entry, which has the smaller bound. */
	setval(geo, parent, lpos, right);
	setval(geo, parent, lpos + 1, left);
	/* The removal shifts the parent's keys: search with a copy. */
	unsigned long key[NODE_LONGS];
	longcpy(key, bkey(geo, parent, lpos), geo->keylen);
	remove_level(head, geo, key, level + 1);
	mempool_free(right, head->mempool);
}

void rebalance(struct btree_head *head, const struct btree_geo *geo, const unsigned long *key, int level,
	       unsigned long *child, int fill)
{
	if (fill == 0) {
		remove_level(head, geo, key, level + 1);
		mempool_free(child, head->mempool);
		return;
	}

	unsigned long *parent = find_level(head, geo, key, level + 1);
	int i = getpos(geo, parent, key);
	BUG_ON(bval(geo, parent, i) != child);

	if (i > 0) {
		auto *left = (unsigned long *)bval(geo, parent, i - 1);
		int no_left = getfill(geo, left, 0);
		if (fill + no_left <= geo->no_pairs) {
			merge(head, geo, level, left, no_left, child, fill, parent, i - 1);
			return;
		}
	}
	if (i + 1 < getfill(geo, parent, i)) {
		auto *right = (unsigned long *)bval(geo, parent, i + 1);
		int no_right = getfill(geo, right, 0);
		if (fill + no_right <= geo->no_pairs) {
			merge(head, geo, level, child, fill, right, no_right, parent, i);
			return;
		}
	}
	/* Neither neighbour fits: leave both as they are. */
}

void *remove_level(struct btree_head *head, const struct btree_geo *geo, const unsigned long *key, int level)
{
	if (level > head->height) {
		/* Recursed past the root: the tree is empty now. */
		head->height = 0;
		head->node = nullptr;
		return nullptr;
	}

	unsigned long *node = find_level(head, geo, key, level);
	int pos = getpos(geo, node, key);
	int fill = getfill(geo, node, pos);
	/*
	 * Only a used entry with the very key is removed; an empty entry's zero
	 * key must not match a search for key zero.
	 */
	if (level == 1 && (pos >= fill || keycmp(geo, bkey(geo, node, pos), key) != 0))
		return nullptr;
	void *ret = bval(geo, node, pos);

	for (int i = pos; i < fill - 1; i++) {
		setkey(geo, node, i, bkey(geo, node, i + 1));
		setval(geo, node, i, bval(geo, node, i + 1));
	}
	clearpair(geo, node, fill - 1);

	if (fill - 1 < geo->no_pairs / 2) {
		if (level < head->height)
			rebalance(head, geo, key, level, node, fill - 1);
		else if (fill - 1 == 1)
			shrink(head, geo);
	}
	return ret;
}

size_t for_each(struct btree_head *head, struct btree_geo *geo, unsigned long *node, unsigned long opaque,
		void (*func)(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2),
		void *func2, bool reap, int height, size_t count)
{
	for (int i = 0; i < geo->no_pairs; i++) {
		void *child = bval(geo, node, i);
		if (!child)
			break;
		if (height > 1)
			count = for_each(head, geo, (unsigned long *)child, opaque, func, func2, reap, height - 1,
					 count);
		else
			func(child, opaque, bkey(geo, node, i), count++, func2);
	}
	if (reap)
		mempool_free(node, head->mempool);
	return count;
}

void empty_visitor(void *, unsigned long, unsigned long *, size_t, void *) {}

/* The leaf that would hold key, or nullptr where the descent finds no child. */
unsigned long *find_leaf(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = head->node;

	if (head->height == 0)
		return nullptr;
	for (int height = head->height; height > 1; height--) {
		int i = getpos(geo, node, key);
		if (i == geo->no_pairs)
			return nullptr;
		node = (unsigned long *)bval(geo, node, i);
		if (!node)
			return nullptr;
	}
	return node;
}

} // namespace

extern "C" {

struct btree_geo btree_geo32 = { 1, (int)(NODE_SIZE / (2 * sizeof(long))), (int)(NODE_SIZE / (2 * sizeof(long))) };
EXPORT_SYMBOL(btree_geo32);
struct btree_geo btree_geo64 = { 1, (int)(NODE_SIZE / (2 * sizeof(long))), (int)(NODE_SIZE / (2 * sizeof(long))) };
EXPORT_SYMBOL(btree_geo64);
struct btree_geo btree_geo128 = { 2, (int)(NODE_SIZE / (3 * sizeof(long))),
				  2 * (int)(NODE_SIZE / (3 * sizeof(long))) };
EXPORT_SYMBOL(btree_geo128);

void *btree_alloc(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc(btree_cachep, gfp_mask);
}
EXPORT_SYMBOL(btree_alloc);

void btree_free(void *element, void *pool_data)
{
	kmem_cache_free(btree_cachep, element);
}
EXPORT_SYMBOL(btree_free);

void btree_init_mempool(struct btree_head *head, mempool_t *mempool)
{
	head_init(head);
	head->mempool = mempool;
}
EXPORT_SYMBOL(btree_init_mempool);

int btree_init(struct btree_head *head)
{
	head_init(head);
	head->mempool = mempool_create(0, btree_alloc, btree_free, nullptr);
	return head->mempool ? 0 : -ENOMEM;
}
EXPORT_SYMBOL(btree_init);

void btree_destroy(struct btree_head *head)
{
	mempool_free(head->node, head->mempool);
	mempool_destroy(head->mempool);
	head->mempool = nullptr;
}
EXPORT_SYMBOL(btree_destroy);

void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	int height = head->height;
	unsigned long *node = head->node;

	if (height == 0)
		return nullptr;
	for (; height > 1; height--)
		node = (unsigned long *)bval(geo, node, 0);
	longcpy(key, bkey(geo, node, 0), geo->keylen);
	return bval(geo, node, 0);
}
EXPORT_SYMBOL(btree_last);

void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	unsigned long *node = find_leaf(head, geo, key);

	if (!node)
		return nullptr;
	for (int i = 0; i < geo->no_pairs; i++)
		if (keycmp(geo, bkey(geo, node, i), key) == 0)
			return bval(geo, node, i);
	return nullptr;
}
EXPORT_SYMBOL(btree_lookup);

int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val)
{
	unsigned long *node = find_leaf(head, geo, key);

	if (!node)
		return -ENOENT;
	for (int i = 0; i < geo->no_pairs; i++) {
		if (keycmp(geo, bkey(geo, node, i), key) == 0 && bval(geo, node, i)) {
			setval(geo, node, i, val);
			return 0;
		}
	}
	return -ENOENT;
}
EXPORT_SYMBOL(btree_update);

void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *__key)
{
	unsigned long key[NODE_LONGS];
	unsigned long *retry_key = nullptr;

	if (keyzero(geo, __key) || head->height == 0)
		return nullptr;
	longcpy(key, __key, geo->keylen);
	for (;;) {
		dec_key(geo, key);
		unsigned long *node = head->node;
		bool miss = false;
		for (int height = head->height; height > 1; height--) {
			int i = getpos(geo, node, key);
			if (i == geo->no_pairs) {
				miss = true;
				break;
			}
			unsigned long *oldnode = node;
			node = (unsigned long *)bval(geo, node, i);
			if (!node) {
				miss = true;
				break;
			}
			retry_key = bkey(geo, oldnode, i);
		}
		if (!miss && node) {
			int i = getpos(geo, node, key);
			if (i < geo->no_pairs && bval(geo, node, i)) {
				longcpy(__key, bkey(geo, node, i), geo->keylen);
				return bval(geo, node, i);
			}
		}
		/*
		 * Nothing below the key in that leaf: try again below the subtree's
		 * bound. A bound of zero has nothing below it (decrementing would
		 * wrap to the largest key).
		 */
		if (!retry_key || keyzero(geo, retry_key))
			return nullptr;
		longcpy(key, retry_key, geo->keylen);
		retry_key = nullptr;
	}
}
EXPORT_SYMBOL(btree_get_prev);

int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val, gfp_t gfp)
{
	BUG_ON(!val);
	return insert_level(head, geo, key, val, 1, gfp);
}
EXPORT_SYMBOL(btree_insert);

void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key)
{
	if (head->height == 0)
		return nullptr;
	return remove_level(head, geo, key, 1);
}
EXPORT_SYMBOL(btree_remove);

int btree_merge(struct btree_head *target, struct btree_head *victim, struct btree_geo *geo, gfp_t gfp)
{
	unsigned long key[NODE_LONGS];
	unsigned long dup[NODE_LONGS];

	BUG_ON(target == victim);
	if (!target->node) {
		target->node = victim->node;
		target->height = victim->height;
		head_init(victim);
		return 0;
	}
	for (;;) {
		if (!btree_last(victim, geo, key))
			break;
		void *val = btree_lookup(victim, geo, key);
		int err = btree_insert(target, geo, key, val, gfp);
		if (err)
			return err;
		longcpy(dup, key, geo->keylen);
		btree_remove(victim, geo, dup);
	}
	return 0;
}
EXPORT_SYMBOL(btree_merge);

size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     void (*func)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				  void *func2),
		     void *func2)
{
	if (!func2)
		func = empty_visitor;
	if (!head->node)
		return 0;
	return for_each(head, geo, head->node, opaque, func, func2, false, head->height, 0);
}
EXPORT_SYMBOL(btree_visitor);

size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  void (*func)(void *elem, unsigned long opaque, unsigned long *key, size_t index,
				       void *func2),
			  void *func2)
{
	size_t count = 0;

	if (!func2)
		func = empty_visitor;
	if (head->node)
		count = for_each(head, geo, head->node, opaque, func, func2, true, head->height, 0);
	head_init(head);
	return count;
}
EXPORT_SYMBOL(btree_grim_visitor);

void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	((visitorl_t)__func)(elem, opaque, *key, index);
}
EXPORT_SYMBOL(visitorl);

void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	((visitor32_t)__func)(elem, opaque, (u32)*key, index);
}
EXPORT_SYMBOL(visitor32);

void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	((visitor64_t)__func)(elem, opaque, (u64)*key, index);
}
EXPORT_SYMBOL(visitor64);

void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *__func)
{
	((visitor128_t)__func)(elem, opaque, (u64)key[0], (u64)key[1], index);
}
EXPORT_SYMBOL(visitor128);

int __init btree_module_init(void)
{
	btree_cachep = kmem_cache_create("btree_node", NODE_SIZE, 0, SLAB_HWCACHE_ALIGN, nullptr);
	return 0;
}

/* Built in, so never called until the tree can be a loadable module. */
void btree_module_exit(void)
{
	kmem_cache_destroy(btree_cachep);
}

}

device_initcall(btree_module_init);
