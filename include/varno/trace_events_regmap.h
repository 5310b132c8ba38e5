/*
 * The register-map layer's tracepoints: single register reads and writes
 * (through the bus or from the cache), raw block transfers, asynchronous
 * writes and their completion, the cache-only and cache-bypass switches,
 * cache synchronisation and registers dropped from the cache.
 */
#pragma once
#include <varno/tracepoint.h>

struct regmap;

#define REGMAP_REG_TRACE(name)                                                                             \
	DECLARE_TRACE(name, TP_PROTO(struct regmap *map, unsigned int reg, unsigned int val), TP_ARGS(map, reg, val))
#define REGMAP_BLOCK_TRACE(name)                                                                           \
	DECLARE_TRACE(name, TP_PROTO(struct regmap *map, unsigned int reg, int count), TP_ARGS(map, reg, count))
REGMAP_REG_TRACE(regmap_reg_write)
REGMAP_REG_TRACE(regmap_reg_read)
REGMAP_REG_TRACE(regmap_reg_read_cache)
REGMAP_BLOCK_TRACE(regmap_hw_read_start)
REGMAP_BLOCK_TRACE(regmap_hw_read_done)
REGMAP_BLOCK_TRACE(regmap_hw_write_start)
REGMAP_BLOCK_TRACE(regmap_hw_write_done)
REGMAP_BLOCK_TRACE(regmap_async_write_start)
#undef REGMAP_REG_TRACE
#undef REGMAP_BLOCK_TRACE
DECLARE_TRACE(regmap_async_io_complete, TP_PROTO(struct regmap *map), TP_ARGS(map))
DECLARE_TRACE(regmap_async_complete_start, TP_PROTO(struct regmap *map), TP_ARGS(map))
DECLARE_TRACE(regmap_async_complete_done, TP_PROTO(struct regmap *map), TP_ARGS(map))
DECLARE_TRACE(regmap_cache_only, TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag))
DECLARE_TRACE(regmap_cache_bypass, TP_PROTO(struct regmap *map, bool flag), TP_ARGS(map, flag))
DECLARE_TRACE(regcache_sync, TP_PROTO(struct regmap *map, const char *type, const char *status),
	      TP_ARGS(map, type, status))
DECLARE_TRACE(regcache_drop_region, TP_PROTO(struct regmap *map, unsigned int from, unsigned int to),
	      TP_ARGS(map, from, to))
