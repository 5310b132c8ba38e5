/*
 * The register cache front end: creation with the power-on defaults (given,
 * or read back from the device), reads and writes on behalf of the map
 * core, cache-only and bypass modes, dirty tracking, sync (whole map,
 * region, block) and dropping ranges. The flat, tree and compressed caches
 * sit behind regcache_ops.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/trace_events_regmap.h>

DEFINE_TRACE(regmap_reg_read_cache);
DEFINE_TRACE(regmap_cache_only);
DEFINE_TRACE(regmap_cache_bypass);
DEFINE_TRACE(regcache_sync);
DEFINE_TRACE(regcache_drop_region);

namespace {

constexpr const struct regcache_ops *CACHE_TYPES[] = {
	&regcache_rbtree_ops,
	&regcache_lzo_ops,
	&regcache_flat_ops,
};

/* Writes one register around the cache. */
int write_bypassed(struct regmap *map, unsigned int reg, unsigned int val)
{
	map->cache_bypass = true;
	int ret = _regmap_write(map, reg, val);
	map->cache_bypass = false;
	return ret;
}

int regcache_hw_init(struct regmap *map)
{
	unsigned int count = 0;
	void *tmp_buf = nullptr;

	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * (unsigned int)map->reg_stride;
		if (regmap_readable(map, reg) && !regmap_volatile(map, reg))
			count++;
	}
	if (!count) {
		map->cache_bypass = true;
		return 0;
	}
	map->num_reg_defaults = count;
	map->reg_defaults = static_cast<struct reg_default *>(
		kmalloc_array(count, sizeof(struct reg_default), GFP_KERNEL));
	if (!map->reg_defaults)
		return -ENOMEM;

	if (!map->reg_defaults_raw) {
		bool bypass = map->cache_bypass;
		map_warn(map, "No cache defaults, reading back from HW\n");
		map->cache_bypass = true;
		tmp_buf = kmalloc(map->cache_size_raw, GFP_KERNEL);
		if (!tmp_buf) {
			kfree(map->reg_defaults);
			map->reg_defaults = nullptr;
			return -ENOMEM;
		}
		int ret = regmap_raw_read(map, 0, tmp_buf, map->cache_size_raw);
		map->cache_bypass = bypass;
		if (ret == 0) {
			map->reg_defaults_raw = tmp_buf;
			map->cache_free = true;
		} else {
			kfree(tmp_buf);
		}
	}

	unsigned int j = 0;
	for (unsigned int i = 0; i < map->num_reg_defaults_raw; i++) {
		unsigned int reg = i * (unsigned int)map->reg_stride;
		unsigned int val;
		if (!regmap_readable(map, reg) || regmap_volatile(map, reg))
			continue;
		if (map->reg_defaults_raw) {
			val = regcache_get_val(map, map->reg_defaults_raw, i);
		} else {
			bool bypass = map->cache_bypass;
			map->cache_bypass = true;
			int ret = regmap_read(map, reg, &val);
			map->cache_bypass = bypass;
			if (ret) {
				map_err(map, "Failed to read %d: %d\n", reg, ret);
				kfree(map->reg_defaults);
				map->reg_defaults = nullptr;
				return ret;
			}
		}
		map->reg_defaults[j].reg = reg;
		map->reg_defaults[j].def = val;
		j++;
	}
	return 0;
}

int regcache_default_sync(struct regmap *map, unsigned int min, unsigned int max)
{
	/*
	 * Registers above a register limit are not writeable: the walk ends
	 * there. It counts in 64 bits so that a range ending at the top of the
	 * register space ends too.
	 */
	if (map->max_register && max > map->max_register)
		max = map->max_register;
	for (u64 r = min; r <= max; r += (unsigned int)map->reg_stride) {
		const unsigned int reg = (unsigned int)r;
		unsigned int val;
		if (regmap_volatile(map, reg) || !regmap_writeable(map, reg))
			continue;
		int ret = regcache_read(map, reg, &val);
		if (ret)
			return ret;
		if (!regcache_reg_needs_sync(map, reg, val))
			continue;
		ret = write_bypassed(map, reg, val);
		if (ret) {
			map_err(map, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
		map_dbg(map, "Synced register %#x, value %#x\n", reg, val);
	}
	return 0;
}

int regcache_sync_block_single(struct regmap *map, void *block, unsigned long *cache_present,
			       unsigned int block_base, unsigned int start, unsigned int end)
{
	for (unsigned int i = start; i < end; i++) {
		unsigned int reg = block_base + i * (unsigned int)map->reg_stride;
		if (cache_present && !test_bit(i, cache_present))
			continue;
		if (!regmap_writeable(map, reg))
			continue;
		unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, reg, val))
			continue;
		int ret = write_bypassed(map, reg, val);
		if (ret) {
			map_err(map, "Unable to sync register %#x. %d\n", reg, ret);
			return ret;
		}
		map_dbg(map, "Synced register %#x, value %#x\n", reg, val);
	}
	return 0;
}

int regcache_sync_block_raw_flush(struct regmap *map, const void **data, unsigned int base,
				  unsigned int cur)
{
	if (!*data)
		return 0;
	unsigned int count = (cur - base) / (unsigned int)map->reg_stride;
	size_t bytes = count * map->cache_word_size;
	map_dbg(map, "Writing %zu bytes for %d registers from 0x%x-0x%x\n", bytes, count, base,
		cur - (unsigned int)map->reg_stride);
	map->cache_bypass = true;
	int ret = _regmap_raw_write(map, base, *data, bytes);
	if (ret)
		map_err(map, "Unable to sync registers %#x-%#x. %d\n", base,
			cur - (unsigned int)map->reg_stride, ret);
	map->cache_bypass = false;
	*data = nullptr;
	return ret;
}

int regcache_sync_block_raw(struct regmap *map, void *block, unsigned long *cache_present,
			    unsigned int block_base, unsigned int start, unsigned int end)
{
	const void *data = nullptr;
	unsigned int base = 0, regtmp = 0;
	int ret;

	for (unsigned int i = start; i < end; i++) {
		regtmp = block_base + i * (unsigned int)map->reg_stride;
		if ((cache_present && !test_bit(i, cache_present)) || !regmap_writeable(map, regtmp)) {
			ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret)
				return ret;
			continue;
		}
		unsigned int val = regcache_get_val(map, block, i);
		if (!regcache_reg_needs_sync(map, regtmp, val)) {
			ret = regcache_sync_block_raw_flush(map, &data, base, regtmp);
			if (ret)
				return ret;
			continue;
		}
		if (!data) {
			data = static_cast<const u8 *>(block) + i * map->cache_word_size;
			base = regtmp;
		}
	}
	return regcache_sync_block_raw_flush(map, &data, base, regtmp + (unsigned int)map->reg_stride);
}

} // namespace

extern "C" {

int regcache_init(struct regmap *map, const struct regmap_config *config)
{
	int ret;

	if (map->cache_type == REGCACHE_NONE) {
		if (config->reg_defaults || config->num_reg_defaults_raw)
			map_warn(map, "No cache used with register defaults set!\n");
		map->cache_bypass = true;
		return 0;
	}
	if (config->reg_defaults && !config->num_reg_defaults) {
		map_err(map, "Register defaults are set without the number!\n");
		return -EINVAL;
	}
	for (unsigned int i = 0; i < config->num_reg_defaults; i++)
		if (!regmap_reg_aligned(map, config->reg_defaults[i].reg))
			return -EINVAL;

	const struct regcache_ops *ops = nullptr;
	for (const struct regcache_ops *o : CACHE_TYPES)
		if (o->type == map->cache_type)
			ops = o;
	if (!ops) {
		map_err(map, "Could not match compress type: %d\n", map->cache_type);
		return -EINVAL;
	}
	/* Native cache words are 1, 2, 4 or 8 bytes; other widths need a value formatter. */
	map->num_reg_defaults = config->num_reg_defaults;
	map->num_reg_defaults_raw = config->num_reg_defaults_raw;
	map->reg_defaults_raw = config->reg_defaults_raw;
	map->cache_word_size = (unsigned int)(config->val_bits + 7) / 8;
	map->cache_size_raw = map->cache_word_size * config->num_reg_defaults_raw;
	if (!map->format.parse_val && map->cache_word_size != 1 && map->cache_word_size != 2 &&
	    map->cache_word_size != 4 && map->cache_word_size != 8)
		return -EINVAL;
	map->cache = nullptr;
	map->cache_ops = ops;
	if (!ops->read || !ops->write || !ops->name) {
		map->cache_ops = nullptr;
		return -EINVAL;
	}

	if (config->reg_defaults) {
		map->reg_defaults = static_cast<struct reg_default *>(kmemdup(
			config->reg_defaults, config->num_reg_defaults * sizeof(struct reg_default),
			GFP_KERNEL));
		if (!map->reg_defaults) {
			map->cache_ops = nullptr;
			return -ENOMEM;
		}
	} else if (config->num_reg_defaults_raw) {
		ret = regcache_hw_init(map);
		if (ret < 0) {
			map->cache_ops = nullptr;
			return ret;
		}
		/*
		 * No register can be cached: the map works uncached, and the
		 * implementation, never initialised, is not reached later.
		 */
		if (map->cache_bypass) {
			map->cache_ops = nullptr;
			return 0;
		}
	}

	if (!map->max_register)
		map->max_register = map->num_reg_defaults_raw;

	if (ops->init) {
		map_dbg(map, "Initializing %s cache\n", ops->name);
		ret = ops->init(map);
		if (ret) {
			kfree(map->reg_defaults);
			map->reg_defaults = nullptr;
			if (map->cache_free) {
				kfree(map->reg_defaults_raw);
				map->reg_defaults_raw = nullptr;
				map->cache_free = false;
			}
			map->cache_ops = nullptr;
			return ret;
		}
	}
	return 0;
}

void regcache_exit(struct regmap *map)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return;
	kfree(map->reg_defaults);
	map->reg_defaults = nullptr;
	if (map->cache_free) {
		kfree(map->reg_defaults_raw);
		map->reg_defaults_raw = nullptr;
		map->cache_free = false;
	}
	if (map->cache_ops->exit) {
		map_dbg(map, "Destroying %s cache\n", map->cache_ops->name);
		map->cache_ops->exit(map);
	}
	map->cache_ops = nullptr;
}

int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return -ENOSYS;
	if (regmap_volatile(map, reg))
		return -EINVAL;
	const int ret = map->cache_ops->read(map, reg, value);
	if (ret == 0)
		trace_regmap_reg_read_cache(map, reg, *value);
	return ret;
}

int regcache_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (map->cache_type == REGCACHE_NONE || !map->cache_ops)
		return 0;
	if (regmap_volatile(map, reg))
		return 0;
	return map->cache_ops->write(map, reg, value);
}

int regcache_lookup_reg(struct regmap *map, unsigned int reg)
{
	unsigned int lo = 0, hi = map->num_reg_defaults;

	if (!map->reg_defaults)
		return -ENOENT;
	while (lo < hi) {
		unsigned int mid = lo + (hi - lo) / 2;
		if (map->reg_defaults[mid].reg == reg)
			return (int)mid;
		if (map->reg_defaults[mid].reg < reg)
			lo = mid + 1;
		else
			hi = mid;
	}
	return -ENOENT;
}

unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx)
{
	if (!base)
		return (unsigned int)-EINVAL;
	if (map->format.parse_val)
		return map->format.parse_val(static_cast<const u8 *>(base) + idx * map->cache_word_size);
	switch (map->cache_word_size) {
	case 1: return static_cast<const u8 *>(base)[idx];
	case 2: return static_cast<const u16 *>(base)[idx];
	case 4: return static_cast<const u32 *>(base)[idx];
	case 8: return (unsigned int)static_cast<const u64 *>(base)[idx];
	default: BUG();
	}
}

bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val)
{
	if (regcache_get_val(map, base, idx) == val)
		return true;
	if (map->format.format_val) {
		map->format.format_val(static_cast<u8 *>(base) + idx * map->cache_word_size, val, 0);
		return false;
	}
	switch (map->cache_word_size) {
	case 1: static_cast<u8 *>(base)[idx] = (u8)val; break;
	case 2: static_cast<u16 *>(base)[idx] = (u16)val; break;
	case 4: static_cast<u32 *>(base)[idx] = val; break;
	case 8: static_cast<u64 *>(base)[idx] = val; break;
	default: BUG();
	}
	return false;
}

bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!map->no_sync_defaults)
		return true;
	int i = regcache_lookup_reg(map, reg);
	return !(i >= 0 && map->reg_defaults[i].def == val);
}

int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
			unsigned int block_base, unsigned int start, unsigned int end)
{
	if (regmap_can_raw_write(map) && !map->use_single_write)
		return regcache_sync_block_raw(map, block, cache_present, block_base, start, end);
	return regcache_sync_block_single(map, block, cache_present, block_base, start, end);
}

int regcache_sync(struct regmap *map)
{
	int ret = 0;

	/* A map without a cache has nothing to replay. */
	if (!map->cache_ops)
		return -EINVAL;
	{
		MapLock lock(map);
		bool bypass = map->cache_bypass;
		map_dbg(map, "Syncing %s cache\n", map->cache_ops->name);
		trace_regcache_sync(map, map->cache_ops->name, "start");
		if (map->cache_dirty) {
			map->async = true;
			map->cache_bypass = true;
			for (int i = 0; i < map->patch_regs; i++) {
				ret = _regmap_write(map, map->patch[i].reg, map->patch[i].def);
				if (ret) {
					map_err(map, "Failed to write %x = %x: %d\n", map->patch[i].reg,
						map->patch[i].def, ret);
					break;
				}
			}
			if (!ret) {
				map->cache_bypass = false;
				/* max_register 0 means no limit: the whole cache is synced. */
				unsigned int max = map->max_register ? map->max_register : ~0u;
				if (map->cache_ops->sync)
					ret = map->cache_ops->sync(map, 0, max);
				else
					ret = regcache_default_sync(map, 0, max);
				if (ret == 0)
					map->cache_dirty = false;
			}
		}
		map->async = false;
		map->cache_bypass = bypass;
		map->no_sync_defaults = false;
		trace_regcache_sync(map, map->cache_ops->name, "stop");
	}
	regmap_async_complete(map);
	return ret;
}
EXPORT_SYMBOL_GPL(regcache_sync);

int regcache_sync_region(struct regmap *map, unsigned int min, unsigned int max)
{
	int ret = 0;

	if (!map->cache_ops)
		return -EINVAL;
	{
		MapLock lock(map);
		bool bypass = map->cache_bypass;
		map_dbg(map, "Syncing %s cache from %d-%d\n", map->cache_ops->name, min, max);
		trace_regcache_sync(map, map->cache_ops->name, "start region");
		if (map->cache_dirty) {
			map->async = true;
			if (map->cache_ops->sync)
				ret = map->cache_ops->sync(map, min, max);
			else
				ret = regcache_default_sync(map, min, max);
		}
		map->cache_bypass = bypass;
		map->async = false;
		map->no_sync_defaults = false;
		trace_regcache_sync(map, map->cache_ops->name, "stop region");
	}
	regmap_async_complete(map);
	return ret;
}
EXPORT_SYMBOL_GPL(regcache_sync_region);

int regcache_drop_region(struct regmap *map, unsigned int min, unsigned int max)
{
	if (!map->cache_ops || !map->cache_ops->drop)
		return -EINVAL;
	MapLock lock(map);
	trace_regcache_drop_region(map, min, max);
	return map->cache_ops->drop(map, min, max);
}
EXPORT_SYMBOL_GPL(regcache_drop_region);

void regcache_cache_only(struct regmap *map, bool enable)
{
	MapLock lock(map);
	WARN_ON(map->cache_bypass && enable);
	map->cache_only = enable;
	trace_regmap_cache_only(map, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_only);

void regcache_cache_bypass(struct regmap *map, bool enable)
{
	MapLock lock(map);
	WARN_ON(map->cache_only && enable);
	map->cache_bypass = enable;
	trace_regmap_cache_bypass(map, enable);
}
EXPORT_SYMBOL_GPL(regcache_cache_bypass);

void regcache_mark_dirty(struct regmap *map)
{
	MapLock lock(map);
	map->cache_dirty = true;
	map->no_sync_defaults = true;
}
EXPORT_SYMBOL_GPL(regcache_mark_dirty);

} // extern "C"
