/*
 * The tree register cache: blocks of neighbouring registers in a red-black
 * tree ordered by register, each block with a bitmap of the words that hold
 * a value. A register close to an existing block widens that block instead
 * of starting a node of its own.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/debugfs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>

namespace {

struct regcache_rbtree_node {
	void *block;
	unsigned long *cache_present;
	unsigned int base_reg;
	unsigned int blklen;
	struct rb_node node;
};

struct regcache_rbtree_ctx {
	struct rb_root root;
	struct regcache_rbtree_node *cached_rbnode;
};

constexpr unsigned int MAX_DIST_BYTES = 48;

regcache_rbtree_ctx *ctx_of(struct regmap *map)
{
	return static_cast<regcache_rbtree_ctx *>(map->cache);
}

unsigned int node_top(struct regmap *map, const regcache_rbtree_node *n)
{
	return n->base_reg + (n->blklen - 1) * (unsigned int)map->reg_stride;
}

size_t bitmap_bytes(unsigned int bits)
{
	return BITS_TO_LONGS(bits) * sizeof(unsigned long);
}

regcache_rbtree_node *rbtree_lookup(struct regmap *map, unsigned int reg)
{
	regcache_rbtree_ctx *ctx = ctx_of(map);
	regcache_rbtree_node *n = ctx->cached_rbnode;

	if (n && reg >= n->base_reg && reg <= node_top(map, n))
		return n;
	struct rb_node *node = ctx->root.rb_node;
	while (node) {
		n = rb_entry(node, regcache_rbtree_node, node);
		if (reg < n->base_reg) {
			node = node->rb_left;
		} else if (reg > node_top(map, n)) {
			node = node->rb_right;
		} else {
			ctx->cached_rbnode = n;
			return n;
		}
	}
	return nullptr;
}

void rbtree_insert(struct regmap *map, struct rb_root *root, regcache_rbtree_node *rbnode)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		auto *n = rb_entry(*link, regcache_rbtree_node, node);
		parent = *link;
		if (rbnode->base_reg < n->base_reg)
			link = &(*link)->rb_left;
		else
			link = &(*link)->rb_right;
	}
	rb_link_node(&rbnode->node, parent, link);
	rb_insert_color(&rbnode->node, root);
}

void set_word(struct regmap *map, regcache_rbtree_node *n, unsigned int idx, unsigned int val)
{
	set_bit(idx, n->cache_present);
	regcache_set_val(map, n->block, idx, val);
}

int rbtree_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	regcache_rbtree_node *n = rbtree_lookup(map, reg);
	if (!n)
		return -ENOENT;
	unsigned int idx = (reg - n->base_reg) / (unsigned int)map->reg_stride;
	if (!test_bit(idx, n->cache_present))
		return -ENOENT;
	*value = regcache_get_val(map, n->block, idx);
	return 0;
}

/* Widens n to span reg; keeps n as it was when an allocation fails. */
int rbtree_grow(struct regmap *map, regcache_rbtree_node *n, unsigned int reg, unsigned int val)
{
	unsigned int stride = (unsigned int)map->reg_stride;
	unsigned int top = node_top(map, n);
	unsigned int base = reg < n->base_reg ? reg : n->base_reg;
	unsigned int new_top = reg > top ? reg : top;
	unsigned int blklen = (new_top - base) / stride + 1;
	unsigned int shift = (n->base_reg - base) / stride;
	size_t ws = map->cache_word_size;

	void *blk = krealloc(n->block, blklen * ws, map->alloc_flags);
	if (!blk)
		return -ENOMEM;
	n->block = blk;
	unsigned long *present = n->cache_present;
	if (BITS_TO_LONGS(blklen) > BITS_TO_LONGS(n->blklen)) {
		present = static_cast<unsigned long *>(
			krealloc(n->cache_present, bitmap_bytes(blklen), map->alloc_flags));
		if (!present)
			return -ENOMEM;
		memset(present + BITS_TO_LONGS(n->blklen), 0,
		       (BITS_TO_LONGS(blklen) - BITS_TO_LONGS(n->blklen)) * sizeof(unsigned long));
	}
	if (shift) {
		memmove(static_cast<u8 *>(blk) + shift * ws, blk, n->blklen * ws);
		for (unsigned int i = n->blklen; i-- > 0;) {
			if (test_bit(i, present))
				__set_bit(i + shift, present);
			else
				__clear_bit(i + shift, present);
		}
		for (unsigned int i = 0; i < shift; i++)
			__clear_bit(i, present);
	}
	n->base_reg = base;
	n->blklen = blklen;
	n->cache_present = present;
	set_word(map, n, (reg - base) / stride, val);
	return 0;
}

regcache_rbtree_node *rbtree_node_alloc(struct regmap *map, unsigned int reg)
{
	unsigned int stride = (unsigned int)map->reg_stride;
	regcache_rbtree_node *n = static_cast<regcache_rbtree_node *>(kzalloc(sizeof(regcache_rbtree_node), map->alloc_flags));
	if (!n)
		return nullptr;

	n->base_reg = reg;
	n->blklen = 1;
	if (map->rd_table) {
		for (unsigned int i = 0; i < map->rd_table->n_yes_ranges; i++) {
			const struct regmap_range *r = &map->rd_table->yes_ranges[i];
			if (reg < r->range_min || reg > r->range_max)
				continue;
			/*
			 * Nodes stay disjoint: the range's span is only taken when no
			 * other node holds any of its registers.
			 */
			bool clash = false;
			for (unsigned int x = r->range_min; x <= r->range_max && !clash; x += stride) {
				if (rbtree_lookup(map, x))
					clash = true;
				if (x + stride < x)
					break;
			}
			if (!clash) {
				n->base_reg = r->range_min;
				n->blklen = (r->range_max - r->range_min) / stride + 1;
			}
			break;
		}
	}
	n->block = kmalloc_array(n->blklen, map->cache_word_size, map->alloc_flags);
	n->cache_present = static_cast<unsigned long *>(kzalloc(bitmap_bytes(n->blklen), map->alloc_flags));
	if (!n->block || !n->cache_present) {
		kfree(n->block);
		kfree(n->cache_present);
		kfree(n);
		return nullptr;
	}
	memset(n->block, 0, n->blklen * map->cache_word_size);
	return n;
}

int rbtree_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	regcache_rbtree_ctx *ctx = ctx_of(map);
	unsigned int stride = (unsigned int)map->reg_stride;
	regcache_rbtree_node *n = rbtree_lookup(map, reg);

	if (n) {
		set_word(map, n, (reg - n->base_reg) / stride, value);
		return 0;
	}

	unsigned int max_dist = stride * MAX_DIST_BYTES / map->cache_word_size;
	unsigned int min = reg < max_dist ? 0 : reg - max_dist;
	unsigned int max = reg + max_dist;
	regcache_rbtree_node *best = nullptr;
	unsigned int best_dist = 0;

	struct rb_node *node = ctx->root.rb_node;
	while (node) {
		auto *c = rb_entry(node, regcache_rbtree_node, node);
		unsigned int top = node_top(map, c);
		if (c->base_reg <= max && top >= min) {
			unsigned int dist = reg < c->base_reg ? c->base_reg - reg
					  : reg > top	     ? reg - top
							     : 0;
			if (!best || dist < best_dist) {
				best = c;
				best_dist = dist;
			}
		}
		if (reg < c->base_reg)
			node = node->rb_left;
		else if (reg > top)
			node = node->rb_right;
		else
			break;
	}
	if (best) {
		int ret = rbtree_grow(map, best, reg, value);
		if (ret)
			return ret;
		ctx->cached_rbnode = best;
		return 0;
	}

	n = rbtree_node_alloc(map, reg);
	if (!n)
		return -ENOMEM;
	set_word(map, n, (reg - n->base_reg) / stride, value);
	rbtree_insert(map, &ctx->root, n);
	ctx->cached_rbnode = n;
	return 0;
}

int rbtree_init(struct regmap *map)
{
	regcache_rbtree_ctx *ctx = static_cast<regcache_rbtree_ctx *>(kzalloc(sizeof(regcache_rbtree_ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->root = RB_ROOT;
	map->cache = ctx;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		int ret = rbtree_write(map, map->reg_defaults[i].reg, map->reg_defaults[i].def);
		if (ret) {
			map->cache_ops->exit(map);
			return ret;
		}
	}
	return 0;
}

int rbtree_exit(struct regmap *map)
{
	regcache_rbtree_ctx *ctx = ctx_of(map);

	if (!ctx)
		return 0;
	struct rb_node *next = rb_first(&ctx->root);
	while (next) {
		auto *n = rb_entry(next, regcache_rbtree_node, node);
		next = rb_next(&n->node);
		rb_erase(&n->node, &ctx->root);
		kfree(n->cache_present);
		kfree(n->block);
		kfree(n);
	}
	kfree(ctx);
	map->cache = nullptr;
	return 0;
}

/* The words of n inside [min, max]: start and end (exclusive) indices. */
void node_span(struct regmap *map, regcache_rbtree_node *n, unsigned int min, unsigned int max,
	       unsigned int *start, unsigned int *end)
{
	unsigned int stride = (unsigned int)map->reg_stride;
	*start = min > n->base_reg ? (min - n->base_reg) / stride : 0;
	*end = max < node_top(map, n) ? (max - n->base_reg) / stride + 1 : n->blklen;
}

int rbtree_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	regcache_rbtree_ctx *ctx = ctx_of(map);

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		auto *n = rb_entry(node, regcache_rbtree_node, node);
		if (n->base_reg > max)
			break;
		if (node_top(map, n) < min)
			continue;
		unsigned int start, end;
		node_span(map, n, min, max, &start, &end);
		int ret = regcache_sync_block(map, n->block, n->cache_present, n->base_reg, start, end);
		if (ret)
			return ret;
	}
	return regmap_async_complete(map);
}

int rbtree_drop(struct regmap *map, unsigned int min, unsigned int max)
{
	regcache_rbtree_ctx *ctx = ctx_of(map);

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		auto *n = rb_entry(node, regcache_rbtree_node, node);
		if (n->base_reg > max)
			break;
		if (node_top(map, n) < min)
			continue;
		unsigned int start, end;
		node_span(map, n, min, max, &start, &end);
		for (unsigned int i = start; i < end; i++)
			clear_bit(i, n->cache_present);
	}
	return 0;
}

int rbtree_show(struct seq_file *s, void *ignored)
{
	struct regmap *map = static_cast<struct regmap *>(s->private_);
	MapLock lock(map);
	regcache_rbtree_ctx *ctx = ctx_of(map);
	int nodes = 0, registers = 0;
	size_t mem = sizeof(*ctx);

	for (struct rb_node *node = rb_first(&ctx->root); node; node = rb_next(node)) {
		auto *n = rb_entry(node, regcache_rbtree_node, node);
		unsigned int top = node_top(map, n);
		int count = (int)((top - n->base_reg) / (unsigned int)map->reg_stride + 1);
		seq_printf(s, "%x-%x (%d)\n", n->base_reg, top, count);
		nodes++;
		registers += count;
		mem += sizeof(*n) + n->blklen * map->cache_word_size + bitmap_bytes(n->blklen);
	}
	seq_printf(s, "%d nodes, %d registers, average %d registers, used %zu bytes\n", nodes,
		   registers, nodes ? registers / nodes : 0, mem);
	return 0;
}

int rbtree_open(struct inode *inode, struct file *file)
{
	return single_open(file, rbtree_show, inode->i_private);
}

const struct file_operations rbtree_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rbtree_open,
	.release = single_release,
};

void rbtree_debugfs_init(struct regmap *map)
{
	debugfs_create_file("rbtree", 0400, map->debugfs, map, &rbtree_fops);
}

} // namespace

extern "C" const struct regcache_ops regcache_rbtree_ops = {
	.name = "rbtree",
	.type = REGCACHE_RBTREE,
	.init = rbtree_init,
	.exit = rbtree_exit,
	.debugfs_init = rbtree_debugfs_init,
	.read = rbtree_read,
	.write = rbtree_write,
	.sync = rbtree_sync,
	.drop = rbtree_drop,
};
