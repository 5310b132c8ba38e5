/*
 * The flat register cache: one 32-bit word per register index up to
 * max_register, zero for registers never written.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>

namespace {

unsigned int flat_index(struct regmap *map, unsigned int reg)
{
	return reg >> map->reg_stride_order;
}

int regcache_flat_init(struct regmap *map)
{
	if (map->reg_stride_order < 0 || !map->max_register)
		return -EINVAL;
	unsigned int *cache = static_cast<unsigned int *>(
		kcalloc(flat_index(map, map->max_register) + 1, sizeof(unsigned int), GFP_KERNEL));
	if (!cache)
		return -ENOMEM;
	for (unsigned int i = 0; i < map->num_reg_defaults; i++) {
		unsigned int reg = map->reg_defaults[i].reg;
		/* A default beyond the last register has no word to go into. */
		if (reg > map->max_register)
			continue;
		cache[flat_index(map, reg)] = map->reg_defaults[i].def;
	}
	map->cache = cache;
	return 0;
}

int regcache_flat_exit(struct regmap *map)
{
	kfree(map->cache);
	map->cache = nullptr;
	return 0;
}

int regcache_flat_read(struct regmap *map, unsigned int reg, unsigned int *value)
{
	/* The array ends at max_register. */
	if (reg > map->max_register)
		return -ENOENT;
	*value = static_cast<unsigned int *>(map->cache)[flat_index(map, reg)];
	return 0;
}

int regcache_flat_write(struct regmap *map, unsigned int reg, unsigned int value)
{
	if (reg > map->max_register)
		return -EINVAL;
	static_cast<unsigned int *>(map->cache)[flat_index(map, reg)] = value;
	return 0;
}

} // namespace

extern "C" const struct regcache_ops regcache_flat_ops = {
	.name = "flat",
	.type = REGCACHE_FLAT,
	.init = regcache_flat_init,
	.exit = regcache_flat_exit,
	.debugfs_init = nullptr,
	.read = regcache_flat_read,
	.write = regcache_flat_write,
	.sync = nullptr,
	.drop = nullptr,
};
