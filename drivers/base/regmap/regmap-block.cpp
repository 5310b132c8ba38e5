/*
 * Register maps: moving more than one register per call. Raw blocks in the
 * device's byte order, bulk arrays in the processor's, (register, value)
 * sequences, the patch re-applied on every cache sync, and asynchronous
 * writes whose completion is collected later.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/delay.h>
#include <varno/sched.h>
#include <varno/trace_events_regmap.h>

DEFINE_TRACE(regmap_hw_read_start);
DEFINE_TRACE(regmap_hw_read_done);
DEFINE_TRACE(regmap_async_write_start);
DEFINE_TRACE(regmap_async_io_complete);
DEFINE_TRACE(regmap_async_complete_start);
DEFINE_TRACE(regmap_async_complete_done);

namespace {

u8 *value_slot(struct regmap *map)
{
	return static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;
}

/* ORs the bytes of a flag mask into the formatted register address. */
void apply_flag_mask(struct regmap *map, unsigned long mask)
{
	u8 *b = static_cast<u8 *>(map->work_buf);
	for (size_t i = 0; i < map->format.reg_bytes; i++)
		b[i] |= (u8)(mask >> (8 * i));
}

bool block_all_volatile(struct regmap *map, unsigned int reg, size_t count)
{
	for (size_t i = 0; i < count; i++)
		if (!regmap_volatile(map, reg + regmap_get_offset(map, (unsigned int)i)))
			return false;
	return true;
}

/* A value of an array of native 1, 2, 4 or 8-byte integers; false for other widths. */
bool native_get(const void *val, size_t bytes, size_t i, unsigned int *out)
{
	switch (bytes) {
	case 1: *out = static_cast<const u8 *>(val)[i]; return true;
	case 2: *out = static_cast<const u16 *>(val)[i]; return true;
	case 4: *out = static_cast<const u32 *>(val)[i]; return true;
	case 8: *out = (unsigned int)static_cast<const u64 *>(val)[i]; return true;
	default: return false;
	}
}

bool native_put(void *val, size_t bytes, size_t i, unsigned int v)
{
	switch (bytes) {
	case 1: static_cast<u8 *>(val)[i] = (u8)v; return true;
	case 2: static_cast<u16 *>(val)[i] = (u16)v; return true;
	case 4: static_cast<u32 *>(val)[i] = v; return true;
	case 8: static_cast<u64 *>(val)[i] = v; return true;
	default: return false;
	}
}

int raw_write_async(struct regmap *map, const void *val, size_t val_len, bool in_slot)
{
	struct regmap_async *async = nullptr;
	unsigned long flags;
	size_t hdr = map->format.reg_bytes + map->format.pad_bytes;

	spin_lock_irqsave(&map->async_lock, flags);
	if (!list_empty(&map->async_free)) {
		async = list_first_entry(&map->async_free, struct regmap_async, list);
		list_del(&async->list);
	}
	spin_unlock_irqrestore(&map->async_lock, flags);

	if (!async) {
		async = map->bus->async_alloc();
		if (!async)
			return -ENOMEM;
		async->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL | GFP_DMA);
		if (!async->work_buf) {
			kfree(async);
			return -ENOMEM;
		}
	}
	async->map = map;
	memcpy(async->work_buf, map->work_buf, hdr + map->format.val_bytes);

	spin_lock_irqsave(&map->async_lock, flags);
	list_add_tail(&async->list, &map->async_list);
	spin_unlock_irqrestore(&map->async_lock, flags);

	int ret;
	if (in_slot)
		ret = map->bus->async_write(map->bus_context, async->work_buf, hdr + val_len, nullptr,
					    0, async);
	else
		ret = map->bus->async_write(map->bus_context, async->work_buf, hdr, val, val_len, async);
	if (ret) {
		map_err(map, "Failed to schedule write: %d\n", ret);
		bool idle;
		{
			SpinLockIrqSave guard(map->async_lock);
			list_move(&async->list, &map->async_free);
			idle = list_empty(&map->async_list);
		}
		/* A task in regmap_async_complete may be waiting for this record. */
		if (idle)
			wake_up(&map->async_waitq);
	}
	return ret;
}

} // namespace

extern "C" {

int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	struct regmap_range_node *range;
	size_t vb = map->format.val_bytes;
	size_t val_count = val_len / vb;
	size_t hdr = map->format.reg_bytes + map->format.pad_bytes;
	int ret = -ENOTSUPP;

	WARN_ON(!map->bus);

	if (map->writeable_reg) {
		for (size_t i = 0; i < val_count; i++)
			if (!map->writeable_reg(map->dev, reg + regmap_get_offset(map, (unsigned int)i)))
				return -EINVAL;
	}

	if (!map->cache_bypass && map->format.parse_val) {
		for (size_t i = 0; i < val_count; i++) {
			unsigned int ival = map->format.parse_val(static_cast<const u8 *>(val) + i * vb);
			unsigned int r = reg + regmap_get_offset(map, (unsigned int)i);
			ret = regcache_write(map, r, ival);
			if (ret) {
				map_err(map, "Error in caching of register: %x ret: %d\n", r, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}

	range = _regmap_range_lookup(map, reg);
	if (range) {
		unsigned int win_residue =
			range->window_len - ((reg - range->range_min) % range->window_len);
		while (val_count > win_residue) {
			map_dbg(map, "Writing window %d/%zu\n", win_residue, val_count);
			ret = _regmap_raw_write(map, reg, val, win_residue * vb);
			if (ret)
				return ret;
			reg += win_residue;
			val_count -= win_residue;
			val = static_cast<const u8 *>(val) + win_residue * vb;
			val_len -= win_residue * vb;
			win_residue = range->window_len - ((reg - range->range_min) % range->window_len);
		}
		ret = _regmap_select_page(map, &reg, range, (unsigned int)val_count);
		if (ret)
			return ret;
	}

	map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
	apply_flag_mask(map, map->write_flag_mask);

	u8 *slot = value_slot(map);
	if (val != slot && val_len == vb) {
		memcpy(slot, val, vb);
		val = slot;
	}
	bool in_slot = val == slot;

	if (map->async && map->bus->async_write) {
		trace_regmap_async_write_start(map, reg, (int)val_len);
		return raw_write_async(map, val, val_len, in_slot);
	}

	const int count = (int)(val_len / map->format.val_bytes);
	trace_regmap_hw_write_start(map, reg, count);
	if (in_slot)
		ret = map->bus->write(map->bus_context, map->work_buf, hdr + val_len);
	else if (map->bus->gather_write)
		ret = map->bus->gather_write(map->bus_context, map->work_buf, hdr, val, val_len);
	else
		ret = -ENOTSUPP;

	if (ret == -ENOTSUPP) {
		size_t len = hdr + val_len;
		u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
		if (!buf)
			return -ENOMEM;
		memcpy(buf, map->work_buf, map->format.reg_bytes);
		memcpy(buf + hdr, val, val_len);
		ret = map->bus->write(map->bus_context, buf, len);
		kfree(buf);
	} else if (ret != 0 && !map->cache_bypass && map->format.parse_val && map->cache_ops &&
		   map->cache_ops->drop) {
		/* The device may hold anything now: forget what the cache believes. */
		map->cache_ops->drop(map, reg, reg + 1);
	}
	trace_regmap_hw_write_done(map, reg, count);
	return ret;
}

int regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes)
		return -EINVAL;
	if (map->max_raw_write && map->max_raw_write < val_len)
		return -E2BIG;
	MapLock lock(map);
	return _regmap_raw_write(map, reg, val, val_len);
}
EXPORT_SYMBOL_GPL(regmap_raw_write);

int regmap_raw_write_async(struct regmap *map, unsigned int reg, const void *val, size_t val_len)
{
	/* Raw transfers need a map that formats registers and values apart. */
	if (!regmap_can_raw_write(map))
		return -EINVAL;
	if (val_len % map->format.val_bytes || !regmap_reg_aligned(map, reg))
		return -EINVAL;
	MapLock lock(map);
	map->async = true;
	int ret = _regmap_raw_write(map, reg, val, val_len);
	map->async = false;
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_raw_write_async);

int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, unsigned int val_len)
{
	WARN_ON(!map->bus);
	if (!map->bus || !map->bus->read)
		return -EINVAL;

	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	if (range) {
		int ret = _regmap_select_page(map, &reg, range,
					      (unsigned int)(val_len / map->format.val_bytes));
		if (ret)
			return ret;
	}
	map->format.format_reg(map->work_buf, reg, (unsigned int)map->reg_shift);
	apply_flag_mask(map, map->read_flag_mask);
	const int count = (int)(val_len / map->format.val_bytes);
	trace_regmap_hw_read_start(map, reg, count);
	const int ret = map->bus->read(map->bus_context, map->work_buf, map->format.reg_bytes + map->format.pad_bytes,
				       val, val_len);
	trace_regmap_hw_read_done(map, reg, count);
	return ret;
}

int regmap_raw_read(struct regmap *map, unsigned int reg, void *val, size_t val_len)
{
	size_t vb = map->format.val_bytes;

	if (!map->bus)
		return -EINVAL;
	/* Raw transfers need separate register and value formats. */
	if (!map->format.format_val || !map->format.format_reg)
		return -EINVAL;
	if (val_len % vb || !regmap_reg_aligned(map, reg))
		return -EINVAL;
	size_t val_count = val_len / vb;
	if (val_count == 0)
		return -EINVAL;

	MapLock lock(map);
	if (block_all_volatile(map, reg, val_count) || map->cache_bypass ||
	    map->cache_type == REGCACHE_NONE) {
		if (!map->bus->read)
			return -ENOTSUPP;
		if (map->max_raw_read && map->max_raw_read < val_len)
			return -E2BIG;
		return _regmap_raw_read(map, reg, val, (unsigned int)val_len);
	}
	for (size_t i = 0; i < val_count; i++) {
		unsigned int v;
		int ret = _regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &v);
		if (ret)
			return ret;
		map->format.format_val(static_cast<u8 *>(val) + i * vb, v, 0);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_raw_read);

int regmap_bulk_read(struct regmap *map, unsigned int reg, void *val, size_t val_count)
{
	size_t vb = map->format.val_bytes;
	int ret = 0;

	size_t total;

	/* The caller's count must describe a buffer that can exist. */
	if (!regmap_reg_aligned(map, reg) || __builtin_mul_overflow(vb, val_count, &total))
		return -EINVAL;
	if (map->bus && map->format.parse_inplace &&
	    (block_all_volatile(map, reg, val_count) || map->cache_type == REGCACHE_NONE)) {
		size_t chunk_bytes = total, chunks = 1;
		unsigned int step = 0;

		if (map->use_single_read) {
			chunk_bytes = vb;
			chunks = val_count;
		} else if (map->max_raw_read && total >= map->max_raw_read) {
			chunk_bytes = map->max_raw_read - map->max_raw_read % vb;
			/* The bus can't carry even one value in a raw read. */
			if (!chunk_bytes)
				return -E2BIG;
			chunks = total / chunk_bytes;
		}
		step = (unsigned int)(map->reg_stride * (chunk_bytes / vb));
		size_t i;
		for (i = 0; i < chunks && chunk_bytes; i++) {
			ret = regmap_raw_read(map, reg + (unsigned int)i * step,
					      static_cast<u8 *>(val) + i * chunk_bytes, chunk_bytes);
			if (ret)
				return ret;
		}
		size_t done = chunks * chunk_bytes;
		if (done < total) {
			ret = regmap_raw_read(map, reg + (unsigned int)i * step,
					      static_cast<u8 *>(val) + done, total - done);
			if (ret)
				return ret;
		}
		for (i = 0; i < val_count; i++)
			map->format.parse_inplace(static_cast<u8 *>(val) + i * vb);
		return 0;
	}
	for (size_t i = 0; i < val_count; i++) {
		unsigned int v;
		ret = regmap_read(map, reg + regmap_get_offset(map, (unsigned int)i), &v);
		if (ret)
			return ret;
		if (map->format.format_val)
			map->format.format_val(static_cast<u8 *>(val) + i * vb, v, 0);
		else if (!native_put(val, vb, i, v))
			return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_bulk_read);

int regmap_bulk_write(struct regmap *map, unsigned int reg, const void *val, size_t val_count)
{
	size_t vb = map->format.val_bytes;
	size_t total;
	int ret = 0;

	/* The caller's count must describe a buffer that can exist. */
	if (!regmap_reg_aligned(map, reg) || __builtin_mul_overflow(vb, val_count, &total))
		return -EINVAL;

	if (!map->bus) {
		MapLock lock(map);
		for (size_t i = 0; i < val_count; i++) {
			unsigned int v;
			if (!native_get(val, vb, i, &v))
				return -EINVAL;
			ret = _regmap_write(map, reg + regmap_get_offset(map, (unsigned int)i), v);
			if (ret)
				return ret;
		}
		return 0;
	}
	if (!map->format.parse_inplace) {
		for (size_t i = 0; i < val_count; i++) {
			unsigned int v;
			if (vb == 8 || !native_get(val, vb, i, &v))
				return -EINVAL;
			ret = regmap_write(map, reg + (unsigned int)(i * (size_t)map->reg_stride), v);
			if (ret)
				return ret;
		}
		return 0;
	}

	if (val_count == 0)
		return -EINVAL;
	const bool chunked = map->use_single_write || (map->max_raw_write && map->max_raw_write < total);
	const size_t chunk_bytes = !chunked ? total
				 : map->use_single_write ? vb
							 : map->max_raw_write - map->max_raw_write % vb;
	/* The bus can't carry even one value in a raw write. */
	if (!chunk_bytes)
		return -E2BIG;
	void *wval = kmemdup(val, total, map->alloc_flags);
	if (!wval) {
		map_err(map, "Error in memory allocation\n");
		return -ENOMEM;
	}
	for (size_t i = 0; i < val_count; i++)
		map->format.parse_inplace(static_cast<u8 *>(wval) + i * vb);

	if (chunked) {
		size_t chunks = total / chunk_bytes;
		unsigned int step = (unsigned int)(map->reg_stride * (chunk_bytes / vb));
		size_t i;

		MapLock lock(map);
		for (i = 0; i < chunks; i++) {
			ret = _regmap_raw_write(map, reg + (unsigned int)i * step,
						static_cast<u8 *>(wval) + i * chunk_bytes, chunk_bytes);
			if (ret)
				break;
		}
		size_t done = chunks * chunk_bytes;
		if (!ret && done < total)
			ret = _regmap_raw_write(map, reg + (unsigned int)i * step,
						static_cast<u8 *>(wval) + done, total - done);
	} else {
		MapLock lock(map);
		ret = _regmap_raw_write(map, reg, wval, total);
	}
	kfree(wval);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_bulk_write);

int _regmap_raw_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	size_t rb = map->format.reg_bytes, pb = map->format.pad_bytes, vb = map->format.val_bytes;
	size_t pair = rb + pb + vb;
	size_t len = pair * num_regs;

	if (!len)
		return -EINVAL;
	u8 *buf = static_cast<u8 *>(kzalloc(len, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	for (size_t i = 0; i < num_regs; i++) {
		map->format.format_reg(buf + i * pair, regs[i].reg, (unsigned int)map->reg_shift);
		map->format.format_val(buf + i * pair + rb + pb, regs[i].def, 0);
	}
	buf[0] |= (u8)map->write_flag_mask;
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_start(map, regs[i].reg, 1);
	int ret = map->bus->write(map->bus_context, buf, len);
	for (size_t i = 0; i < num_regs; i++)
		trace_regmap_hw_write_done(map, regs[i].reg, 1);
	kfree(buf);
	return ret;
}

int _regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs)
{
	int ret;

	if (!map->can_multi_write) {
		for (size_t i = 0; i < num_regs; i++) {
			ret = _regmap_write(map, regs[i].reg, regs[i].def);
			if (ret)
				return ret;
			if (regs[i].delay_us)
				udelay(regs[i].delay_us);
		}
		return 0;
	}

	if (!map->format.parse_inplace)
		return -EINVAL;
	if (map->writeable_reg) {
		for (size_t i = 0; i < num_regs; i++)
			if (!map->writeable_reg(map->dev, regs[i].reg) ||
			    !regmap_reg_aligned(map, regs[i].reg))
				return -EINVAL;
	}
	if (!map->cache_bypass) {
		for (size_t i = 0; i < num_regs; i++) {
			ret = regcache_write(map, regs[i].reg, regs[i].def);
			if (ret) {
				map_err(map, "Error in caching of register: %x ret: %d\n", regs[i].reg, ret);
				return ret;
			}
		}
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	WARN_ON(!map->bus);

	bool plain = true;
	for (size_t i = 0; i < num_regs; i++) {
		if (regs[i].delay_us || _regmap_range_lookup(map, regs[i].reg)) {
			plain = false;
			break;
		}
	}
	if (plain)
		return _regmap_raw_multi_reg_write(map, regs, num_regs);

	/* Split at page changes and delays, on a copy whose registers may be translated. */
	struct reg_sequence *base = static_cast<struct reg_sequence *>(kmemdup(regs, sizeof(*regs) * num_regs, map->alloc_flags));
	if (!base)
		return -ENOMEM;
	size_t start = 0;
	unsigned int this_page = 0;
	ret = 0;
	struct regmap_range_node *range = _regmap_range_lookup(map, base[0].reg);
	if (range)
		this_page = (base[0].reg - range->range_min) / range->window_len;
	for (size_t i = 0; i < num_regs; i++) {
		bool page_change = false;
		range = _regmap_range_lookup(map, base[i].reg);
		if (range) {
			unsigned int page = (base[i].reg - range->range_min) / range->window_len;
			if (page != this_page) {
				this_page = page;
				page_change = true;
			}
		}
		if (!page_change && !base[i].delay_us)
			continue;
		if (i == 0 && base[i].delay_us) {
			ret = _regmap_raw_multi_reg_write(map, base, 1);
			if (ret)
				break;
			udelay(base[i].delay_us);
			start = 1;
			continue;
		}
		if (i > start) {
			ret = _regmap_raw_multi_reg_write(map, base + start, i - start);
			if (ret)
				break;
		}
		if (base[i].delay_us)
			udelay(base[i].delay_us);
		start = i;
		if (page_change) {
			ret = _regmap_select_page(map, &base[i].reg, range, 1);
			if (ret)
				break;
		}
	}
	if (!ret && start < num_regs)
		ret = _regmap_raw_multi_reg_write(map, base + start, num_regs - start);
	kfree(base);
	return ret;
}

int regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	if (num_regs <= 0)
		return 0;
	MapLock lock(map);
	return _regmap_multi_reg_write(map, regs, (size_t)num_regs);
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write);

int regmap_multi_reg_write_bypassed(struct regmap *map, const struct reg_sequence *regs,
				    int num_regs)
{
	if (num_regs <= 0)
		return 0;
	MapLock lock(map);
	bool bypass = map->cache_bypass;
	map->cache_bypass = true;
	int ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
	map->cache_bypass = bypass;
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_multi_reg_write_bypassed);

int regmap_register_patch(struct regmap *map, const struct reg_sequence *regs, int num_regs)
{
	if (WARN_ONCE(num_regs <= 0, "invalid registers number (%d)\n", num_regs))
		return 0;

	int ret;
	{
		/* A cache sync replays the patch under the map lock: grow it under the lock too. */
		MapLock lock(map);
		struct reg_sequence *p = static_cast<struct reg_sequence *>(krealloc(
			map->patch, sizeof(*regs) * ((size_t)map->patch_regs + (size_t)num_regs),
			map->alloc_flags));
		if (!p)
			return -ENOMEM;
		memcpy(p + map->patch_regs, regs, sizeof(*regs) * (size_t)num_regs);
		map->patch = p;
		map->patch_regs += num_regs;

		bool bypass = map->cache_bypass;
		map->cache_bypass = true;
		map->async = true;
		ret = _regmap_multi_reg_write(map, regs, (size_t)num_regs);
		map->async = false;
		map->cache_bypass = bypass;
	}
	regmap_async_complete(map);
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_register_patch);

void regmap_async_complete_cb(struct regmap_async *async, int ret)
{
	struct regmap *map = async->map;
	unsigned long flags;

	trace_regmap_async_io_complete(map);
	spin_lock_irqsave(&map->async_lock, flags);
	list_move(&async->list, &map->async_free);
	bool wake = list_empty(&map->async_list);
	if (ret != 0)
		map->async_ret = ret;
	spin_unlock_irqrestore(&map->async_lock, flags);
	if (wake)
		wake_up(&map->async_waitq);
}
EXPORT_SYMBOL_GPL(regmap_async_complete_cb);

static bool regmap_async_is_done(struct regmap *map)
{
	SpinLockIrqSave guard(map->async_lock);
	bool done = list_empty(&map->async_list);
	return done;
}

int regmap_async_complete(struct regmap *map)
{
	if (!map->bus || !map->bus->async_write)
		return 0;
	trace_regmap_async_complete_start(map);
	wait_event(map->async_waitq, regmap_async_is_done(map));
	trace_regmap_async_complete_done(map);
	SpinLockIrqSave guard(map->async_lock);
	int ret = map->async_ret;
	map->async_ret = 0;
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_async_complete);

} // extern "C"
