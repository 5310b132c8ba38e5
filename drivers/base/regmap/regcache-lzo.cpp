/*
 * The compressed register cache: the raw image of register values cut into
 * eight blocks, each kept LZO1X-compressed. Every access decompresses one
 * block; a write that changes a value compresses the block again and marks
 * the register in a bitmap that sync walks.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/bitops.h>
#include <varno/lzo.h>

namespace {

constexpr unsigned int LZO_BLOCK_NUM = 8;
/* The largest block the destination is sized for, and that size. */
constexpr size_t LZO_MAX_BLOCK = 4096;
constexpr size_t LZO_DST_SIZE = lzo1x_worst_compress(LZO_MAX_BLOCK);

struct regcache_lzo_ctx {
	void *wmem;
	void *dst;
	const void *src;
	size_t src_len;
	size_t dst_len;
	size_t decompressed_size;
	unsigned long *sync_bmp;
	int sync_bmp_nbits;
};

regcache_lzo_ctx **blocks_of(struct regmap *map)
{
	return static_cast<regcache_lzo_ctx **>(map->cache);
}

size_t lzo_blksize(struct regmap *map)
{
	return ((size_t)map->cache_size_raw + LZO_BLOCK_NUM - 1) / LZO_BLOCK_NUM;
}

unsigned int lzo_index(struct regmap *map, unsigned int reg)
{
	return reg / (unsigned int)map->reg_stride;
}

unsigned int lzo_block_of(struct regmap *map, unsigned int reg)
{
	return (unsigned int)(lzo_index(map, reg) * map->cache_word_size / lzo_blksize(map));
}

unsigned int lzo_word_in_block(struct regmap *map, unsigned int reg)
{
	return (unsigned int)(lzo_index(map, reg) % (lzo_blksize(map) / map->cache_word_size));
}

/* Compresses ctx->src into a fresh ctx->dst. */
int lzo_compress(regcache_lzo_ctx *ctx)
{
	ctx->dst_len = 0;
	ctx->dst = kmalloc(LZO_DST_SIZE, GFP_KERNEL);
	if (!ctx->dst)
		return -ENOMEM;
	unsigned long out = 0;
	int r = lzo1x_1_11_compress(static_cast<const unsigned char *>(ctx->src), ctx->src_len,
				    static_cast<unsigned char *>(ctx->dst), &out, ctx->wmem);
	if (r != LZO_E_OK || out > LZO_DST_SIZE) {
		kfree(ctx->dst);
		ctx->dst = nullptr;
		return -EINVAL;
	}
	ctx->dst_len = out;
	return 0;
}

/* Decompresses ctx->dst into a fresh buffer, returned in *out. */
int lzo_decompress(regcache_lzo_ctx *ctx, void **out)
{
	void *buf = kmalloc(ctx->decompressed_size ? ctx->decompressed_size : 1, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	unsigned long len = ctx->decompressed_size;
	int r = lzo1x_decompress_safe(static_cast<const unsigned char *>(ctx->dst), ctx->dst_len,
				      static_cast<unsigned char *>(buf), &len, nullptr);
	if (r != LZO_E_OK || len != ctx->decompressed_size) {
		kfree(buf);
		return -EINVAL;
	}
	*out = buf;
	return 0;
}

int lzo_exit(struct regmap *map)
{
	regcache_lzo_ctx **blocks = blocks_of(map);

	if (!blocks)
		return 0;
	/* The sync bitmap is shared by every block: freed once. */
	if (blocks[0])
		kfree(blocks[0]->sync_bmp);
	for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
		if (!blocks[i])
			continue;
		kfree(blocks[i]->wmem);
		kfree(blocks[i]->dst);
		kfree(blocks[i]);
	}
	kfree(blocks);
	map->cache = nullptr;
	return 0;
}

int lzo_init(struct regmap *map)
{
	size_t blksize = lzo_blksize(map);
	int ret;

	/* The layout needs a raw image cut into whole words and blocks the destination fits. */
	if (!map->num_reg_defaults_raw || !map->reg_defaults_raw || blksize % map->cache_word_size ||
	    blksize > LZO_MAX_BLOCK)
		return -EINVAL;

	regcache_lzo_ctx **blocks = static_cast<regcache_lzo_ctx **>(kcalloc(LZO_BLOCK_NUM, sizeof(regcache_lzo_ctx *), GFP_KERNEL));
	if (!blocks)
		return -ENOMEM;
	map->cache = blocks;

	unsigned long *bmp = static_cast<unsigned long *>(
		kcalloc(BITS_TO_LONGS(map->num_reg_defaults_raw), sizeof(unsigned long), GFP_KERNEL));
	if (!bmp) {
		ret = -ENOMEM;
		goto err;
	}
	for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++) {
		blocks[i] = static_cast<regcache_lzo_ctx *>(kzalloc(sizeof(regcache_lzo_ctx), GFP_KERNEL));
		if (!blocks[i]) {
			if (i == 0)
				kfree(bmp);
			ret = -ENOMEM;
			goto err;
		}
		blocks[i]->sync_bmp = bmp;
		blocks[i]->sync_bmp_nbits = (int)map->num_reg_defaults_raw;
		blocks[i]->wmem = kzalloc(LZO1X_1_11_MEM_COMPRESS, GFP_KERNEL);
		if (!blocks[i]->wmem) {
			ret = -ENOMEM;
			goto err;
		}
	}

	{
		const u8 *p = static_cast<const u8 *>(map->reg_defaults_raw);
		const u8 *end = p + map->cache_size_raw;
		for (unsigned int i = 0; i < LZO_BLOCK_NUM; i++, p += blksize) {
			regcache_lzo_ctx *ctx = blocks[i];
			ctx->src = p;
			ctx->src_len = p >= end ? 0 : (size_t)(end - p) < blksize ? (size_t)(end - p) : blksize;
			if (p >= end)
				ctx->src = end;
			ret = lzo_compress(ctx);
			if (ret)
				goto err;
			ctx->decompressed_size = ctx->src_len;
		}
	}
	return 0;
err:
	lzo_exit(map);
	return ret;
}

int lzo_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	/* Registers outside the raw image have no block. */
	if (lzo_index(map, reg) >= map->num_reg_defaults_raw)
		return -ENOENT;
	regcache_lzo_ctx *ctx = blocks_of(map)[lzo_block_of(map, reg)];
	void *buf;
	int ret = lzo_decompress(ctx, &buf);
	if (ret)
		return ret;
	*value = regcache_get_val(map, buf, lzo_word_in_block(map, reg));
	kfree(buf);
	return 0;
}

int lzo_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (lzo_index(map, reg) >= map->num_reg_defaults_raw)
		return -EINVAL;
	regcache_lzo_ctx *ctx = blocks_of(map)[lzo_block_of(map, reg)];
	void *buf;
	int ret = lzo_decompress(ctx, &buf);
	if (ret)
		return ret;
	if (regcache_set_val(map, buf, lzo_word_in_block(map, reg), value)) {
		kfree(buf);
		return 0;
	}
	void *old_dst = ctx->dst;
	size_t old_len = ctx->dst_len;
	ctx->src = buf;
	ctx->src_len = ctx->decompressed_size;
	ret = lzo_compress(ctx);
	if (ret) {
		ctx->dst = old_dst;
		ctx->dst_len = old_len;
		kfree(buf);
		return ret;
	}
	set_bit(lzo_index(map, reg), ctx->sync_bmp);
	kfree(old_dst);
	kfree(buf);
	ctx->src = nullptr;
	return 0;
}

int lzo_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	regcache_lzo_ctx *ctx = blocks_of(map)[0];
	unsigned int stride = (unsigned int)map->reg_stride;

	/* Bits are register indices; the sync range is in registers. */
	for (unsigned long i = find_next_bit(ctx->sync_bmp, (unsigned long)ctx->sync_bmp_nbits, min / stride);
	     i < (unsigned long)ctx->sync_bmp_nbits;
	     i = find_next_bit(ctx->sync_bmp, (unsigned long)ctx->sync_bmp_nbits, i + 1)) {
		unsigned int reg = (unsigned int)i * stride;
		unsigned int val;
		if (reg < min)
			continue;
		if (reg > max)
			break;
		int ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		int idx = regcache_lookup_reg(map, reg);
		if (idx >= 0 && map->reg_defaults[idx].def == val)
			continue;
		map->cache_bypass = true;
		ret = _regmap_write(map, reg, val);
		map->cache_bypass = false;
		if (ret)
			return ret;
		map_dbg(map, "Synced register %#x, value %#x\n", reg, val);
	}
	return 0;
}

} // namespace

extern "C" const struct regcache_ops regcache_lzo_ops = {
	.name = "lzo",
	.type = REGCACHE_COMPRESSED,
	.init = lzo_init,
	.exit = lzo_exit,
	.debugfs_init = nullptr,
	.read = lzo_read,
	.write = lzo_write,
	.sync = lzo_sync,
	.drop = nullptr,
};
