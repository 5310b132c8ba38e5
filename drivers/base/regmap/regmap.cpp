/*
 * The register map core: creation (formats, locks, paging windows, cache
 * and device binding), the access predicates, single-register reads,
 * writes and bit updates, page selection, fields, lookup by device and
 * destruction.
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/export.h>
#include <varno/numa.h>
#include <varno/trace_events_regmap.h>

DEFINE_TRACE(regmap_reg_write);
DEFINE_TRACE(regmap_reg_read);
DEFINE_TRACE(regmap_hw_write_start);
DEFINE_TRACE(regmap_hw_write_done);

namespace {

/* The map's lock operations: explicit calls, the lock is held across the caller's register access. */
void regmap_lock_mutex(void *arg)
{
	mutex_lock(&static_cast<struct regmap *>(arg)->mutex);
}

void regmap_unlock_mutex(void *arg)
{
	mutex_unlock(&static_cast<struct regmap *>(arg)->mutex);
}

void regmap_lock_spinlock(void *arg)
{
	struct regmap *map = static_cast<struct regmap *>(arg);
	unsigned long flags;

	spin_lock_irqsave(&map->spinlock, flags);
	map->spinlock_flags = flags;
}

void regmap_unlock_spinlock(void *arg)
{
	struct regmap *map = static_cast<struct regmap *>(arg);

	spin_unlock_irqrestore(&map->spinlock, map->spinlock_flags);
}

/* The context handed to the map's reg_read/reg_write routines. */
void *access_context(struct regmap *map)
{
	return map->bus ? static_cast<void *>(map) : map->bus_context;
}

int _regmap_bus_reg_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = static_cast<struct regmap *>(context);

	return map->bus->reg_read(map->bus_context, reg, val);
}

int _regmap_bus_reg_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = static_cast<struct regmap *>(context);

	return map->bus->reg_write(map->bus_context, reg, val);
}

int _regmap_bus_read(void *context, unsigned int reg, unsigned int *val)
{
	struct regmap *map = static_cast<struct regmap *>(context);
	void *slot = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;

	if (!map->format.parse_val)
		return -EINVAL;
	int ret = _regmap_raw_read(map, reg, slot, (unsigned int)map->format.val_bytes);
	if (ret == 0)
		*val = map->format.parse_val(slot);
	return ret;
}

int _regmap_bus_formatted_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = static_cast<struct regmap *>(context);

	WARN_ON(!map->bus || !map->format.format_write);
	struct regmap_range_node *range = _regmap_range_lookup(map, reg);
	if (range) {
		int ret = _regmap_select_page(map, &reg, range, 1);
		if (ret)
			return ret;
	}
	map->format.format_write(map, reg, val);
	trace_regmap_hw_write_start(map, reg, 1);
	const int ret = map->bus->write(map->bus_context, map->work_buf, map->format.buf_size);
	trace_regmap_hw_write_done(map, reg, 1);
	return ret;
}

int _regmap_bus_raw_write(void *context, unsigned int reg, unsigned int val)
{
	struct regmap *map = static_cast<struct regmap *>(context);
	void *slot = static_cast<u8 *>(map->work_buf) + map->format.reg_bytes + map->format.pad_bytes;

	WARN_ON(!map->bus || !map->format.format_val);
	map->format.format_val(slot, val, 0);
	return _regmap_raw_write(map, reg, slot, map->format.val_bytes);
}

void regmap_range_exit(struct regmap *map)
{
	struct rb_node *next = rb_first(&map->range_tree);

	while (next) {
		auto *node = rb_entry(next, struct regmap_range_node, node);
		next = rb_next(&node->node);
		rb_erase(&node->node, &map->range_tree);
		kfree(node);
	}
	kfree(map->selector_work_buf);
	map->selector_work_buf = nullptr;
}

bool range_insert(struct rb_root *root, struct regmap_range_node *data)
{
	struct rb_node **link = &root->rb_node, *parent = nullptr;

	while (*link) {
		auto *node = rb_entry(*link, struct regmap_range_node, node);
		parent = *link;
		if (data->range_max < node->range_min)
			link = &(*link)->rb_left;
		else if (data->range_min > node->range_max)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&data->node, parent, link);
	rb_insert_color(&data->node, root);
	return true;
}

/* Builds the paging windows; 0, -EINVAL with a message, or -ENOMEM. */
int regmap_ranges_init(struct regmap *map, const struct regmap_config *config)
{
	for (unsigned int i = 0; i < config->num_ranges; i++) {
		const struct regmap_range_cfg *r = &config->ranges[i];

		if (r->range_max < r->range_min) {
			map_err(map, "Invalid range %d: %d < %d\n", i, r->range_max, r->range_min);
			return -EINVAL;
		}
		if (r->range_max > map->max_register) {
			map_err(map, "Invalid range %d: %d > %d\n", i, r->range_max, map->max_register);
			return -EINVAL;
		}
		if (r->selector_reg > map->max_register) {
			map_err(map, "Invalid range %d: selector out of map\n", i);
			return -EINVAL;
		}
		if (r->window_len == 0) {
			map_err(map, "Invalid range %d: window_len 0\n", i);
			return -EINVAL;
		}
		for (unsigned int j = 0; j < config->num_ranges; j++) {
			const struct regmap_range_cfg *o = &config->ranges[j];
			if (j == i)
				continue;
			if (o->selector_reg >= r->range_min && o->selector_reg <= r->range_max) {
				map_err(map, "Range %d: selector for %d in window\n", i, j);
				return -EINVAL;
			}
			if (!(o->window_start + o->window_len - 1 < r->range_min ||
			      o->window_start > r->range_max)) {
				map_err(map, "Range %d: window for %d in window\n", i, j);
				return -EINVAL;
			}
		}
		struct regmap_range_node *node = static_cast<struct regmap_range_node *>(kzalloc(sizeof(*node), GFP_KERNEL));
		if (!node)
			return -ENOMEM;
		node->map = map;
		node->name = r->name;
		node->range_min = r->range_min;
		node->range_max = r->range_max;
		node->selector_reg = r->selector_reg;
		node->selector_mask = r->selector_mask;
		node->selector_shift = r->selector_shift;
		node->window_start = r->window_start;
		node->window_len = r->window_len;
		if (!range_insert(&map->range_tree, node)) {
			map_err(map, "Failed to add range %d\n", i);
			kfree(node);
			return -EINVAL;
		}
		if (!map->selector_work_buf) {
			map->selector_work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
			if (!map->selector_work_buf)
				return -ENOMEM;
		}
	}
	return 0;
}

enum regmap_endian endian_or(enum regmap_endian first, enum regmap_endian second)
{
	if (first != REGMAP_ENDIAN_DEFAULT)
		return first;
	if (second != REGMAP_ENDIAN_DEFAULT)
		return second;
	return REGMAP_ENDIAN_BIG;
}

/* Chooses the formatters; -EINVAL for a combination the core cannot format. */
int regmap_choose_formats(struct regmap *map, const struct regmap_config *config,
			  enum regmap_endian reg_endian, enum regmap_endian val_endian)
{
	struct regmap_format &f = map->format;
	bool big = reg_endian == REGMAP_ENDIAN_BIG && val_endian == REGMAP_ENDIAN_BIG;

	switch (config->reg_bits + map->reg_shift) {
	case 2:
	case 4:
	case 7:
	case 10: {
		static constexpr struct {
			int reg_bits, val_bits;
			void (*write)(struct regmap *, unsigned int, unsigned int);
		} PACKED[] = {
			{ 2, 6, regmap_format_2_6_write },
			{ 4, 12, regmap_format_4_12_write },
			{ 7, 9, regmap_format_7_9_write },
			{ 10, 14, regmap_format_10_14_write },
		};
		for (const auto &p : PACKED) {
			if (p.reg_bits == config->reg_bits + map->reg_shift) {
				if (config->val_bits != p.val_bits || !big)
					return -EINVAL;
				f.format_write = p.write;
			}
		}
		map->use_single_write = true;
		return 0;
	}
	case 8:
		f.format_reg = regmap_format_8;
		break;
	case 16:
		f.format_reg = reg_endian == REGMAP_ENDIAN_BIG ? regmap_format_16_be
			     : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_16_le
								  : regmap_format_16_native;
		break;
	case 24:
		if (reg_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		f.format_reg = regmap_format_24;
		break;
	case 32:
		f.format_reg = reg_endian == REGMAP_ENDIAN_BIG ? regmap_format_32_be
			     : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_32_le
								  : regmap_format_32_native;
		break;
	case 64:
		f.format_reg = reg_endian == REGMAP_ENDIAN_BIG ? regmap_format_64_be
			     : reg_endian == REGMAP_ENDIAN_LITTLE ? regmap_format_64_le
								  : regmap_format_64_native;
		break;
	default:
		return -EINVAL;
	}

	struct ValFormat {
		void (*format)(void *, unsigned int, unsigned int);
		unsigned int (*parse)(const void *);
		void (*inplace)(void *);
	};
	static constexpr ValFormat BE16 = { regmap_format_16_be, regmap_parse_16_be, regmap_parse_16_be_inplace };
	static constexpr ValFormat LE16 = { regmap_format_16_le, regmap_parse_16_le, regmap_parse_16_le_inplace };
	static constexpr ValFormat NA16 = { regmap_format_16_native, regmap_parse_16_native, regmap_parse_inplace_noop };
	static constexpr ValFormat BE32 = { regmap_format_32_be, regmap_parse_32_be, regmap_parse_32_be_inplace };
	static constexpr ValFormat LE32 = { regmap_format_32_le, regmap_parse_32_le, regmap_parse_32_le_inplace };
	static constexpr ValFormat NA32 = { regmap_format_32_native, regmap_parse_32_native, regmap_parse_inplace_noop };
	static constexpr ValFormat BE64 = { regmap_format_64_be, regmap_parse_64_be, regmap_parse_64_be_inplace };
	static constexpr ValFormat LE64 = { regmap_format_64_le, regmap_parse_64_le, regmap_parse_64_le_inplace };
	static constexpr ValFormat NA64 = { regmap_format_64_native, regmap_parse_64_native, regmap_parse_inplace_noop };
	static constexpr ValFormat U8 = { regmap_format_8, regmap_parse_8, regmap_parse_inplace_noop };
	static constexpr ValFormat U24 = { regmap_format_24, regmap_parse_24, nullptr };

	const ValFormat *v;
	int order = val_endian == REGMAP_ENDIAN_BIG ? 0 : val_endian == REGMAP_ENDIAN_LITTLE ? 1 : 2;
	switch (config->val_bits) {
	case 8:
		v = &U8;
		break;
	case 16: {
		static constexpr const ValFormat *BY[] = { &BE16, &LE16, &NA16 };
		v = BY[order];
		break;
	}
	case 24:
		if (val_endian != REGMAP_ENDIAN_BIG)
			return -EINVAL;
		v = &U24;
		break;
	case 32: {
		static constexpr const ValFormat *BY[] = { &BE32, &LE32, &NA32 };
		v = BY[order];
		break;
	}
	case 64: {
		static constexpr const ValFormat *BY[] = { &BE64, &LE64, &NA64 };
		v = BY[order];
		break;
	}
	default:
		return -EINVAL;
	}
	f.format_val = v->format;
	f.parse_val = v->parse;
	f.parse_inplace = v->inplace;
	return 0;
}

void devm_regmap_release(struct device *dev, void *res)
{
	regmap_exit(*static_cast<struct regmap **>(res));
}

void dev_get_regmap_release(struct device *dev, void *res)
{
	/* The binding only serves lookup: the map is not destroyed with it. */
}

int dev_get_regmap_match(struct device *dev, void *res, void *data)
{
	struct regmap *r = *static_cast<struct regmap **>(res);

	if (!r || !r->dev) {
		WARN_ON(!r || !r->dev);
		return 0;
	}
	/* With no name any map matches; a name is compared by pointer. */
	if (data)
		return r->name == data;
	return 1;
}

/* The lookup binding of exactly this map. */
int dev_get_regmap_match_map(struct device *dev, void *res, void *data)
{
	return *static_cast<struct regmap **>(res) == data;
}

void devm_field_release(struct device *dev, void *res) {}

int devm_field_match(struct device *dev, void *res, void *data)
{
	return res == data;
}

} // namespace

extern "C" {

struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg)
{
	struct rb_node *node = map->range_tree.rb_node;

	while (node) {
		auto *r = rb_entry(node, struct regmap_range_node, node);
		if (reg < r->range_min)
			node = node->rb_left;
		else if (reg > r->range_max)
			node = node->rb_right;
		else
			return r;
	}
	return nullptr;
}

bool regmap_reg_in_ranges(unsigned int reg, const struct regmap_range *ranges, unsigned int nranges)
{
	for (unsigned int i = 0; i < nranges; i++)
		if (reg >= ranges[i].range_min && reg <= ranges[i].range_max)
			return true;
	return false;
}
EXPORT_SYMBOL_GPL(regmap_reg_in_ranges);

bool regmap_check_range_table(struct regmap *map, unsigned int reg,
			      const struct regmap_access_table *table)
{
	if (regmap_reg_in_ranges(reg, table->no_ranges, table->n_no_ranges))
		return false;
	if (!table->n_yes_ranges)
		return true;
	return regmap_reg_in_ranges(reg, table->yes_ranges, table->n_yes_ranges);
}
EXPORT_SYMBOL_GPL(regmap_check_range_table);

bool regmap_writeable(struct regmap *map, unsigned int reg)
{
	if (map->max_register && reg > map->max_register)
		return false;
	if (map->writeable_reg)
		return map->writeable_reg(map->dev, reg);
	if (map->wr_table)
		return regmap_check_range_table(map, reg, map->wr_table);
	return true;
}
EXPORT_SYMBOL_GPL(regmap_writeable);

bool regmap_readable(struct regmap *map, unsigned int reg)
{
	if (!map->reg_read)
		return false;
	if (map->max_register && reg > map->max_register)
		return false;
	if (regmap_packed(map))
		return false;
	if (map->readable_reg)
		return map->readable_reg(map->dev, reg);
	if (map->rd_table)
		return regmap_check_range_table(map, reg, map->rd_table);
	return true;
}
EXPORT_SYMBOL_GPL(regmap_readable);

bool regmap_volatile(struct regmap *map, unsigned int reg)
{
	if (!regmap_packed(map) && !regmap_readable(map, reg))
		return false;
	if (map->volatile_reg)
		return map->volatile_reg(map->dev, reg);
	if (map->volatile_table)
		return regmap_check_range_table(map, reg, map->volatile_table);
	return !map->cache_ops;
}
EXPORT_SYMBOL_GPL(regmap_volatile);

bool regmap_precious(struct regmap *map, unsigned int reg)
{
	if (!regmap_readable(map, reg))
		return false;
	if (map->precious_reg)
		return map->precious_reg(map->dev, reg);
	if (map->precious_table)
		return regmap_check_range_table(map, reg, map->precious_table);
	return false;
}
EXPORT_SYMBOL_GPL(regmap_precious);

bool regmap_cached(struct regmap *map, unsigned int reg)
{
	unsigned int val;

	if (map->cache_type == REGCACHE_NONE)
		return false;
	if (!map->cache_ops)
		return false;
	if (map->max_register && reg > map->max_register)
		return false;
	MapLock lock(map);
	return regcache_read(map, reg, &val) == 0;
}
EXPORT_SYMBOL_GPL(regmap_cached);

bool regmap_can_raw_write(struct regmap *map)
{
	return map->bus && map->bus->write && map->format.format_val && map->format.format_reg;
}
EXPORT_SYMBOL_GPL(regmap_can_raw_write);

int regmap_get_val_bytes(struct regmap *map)
{
	if (regmap_packed(map))
		return -EINVAL;
	return (int)map->format.val_bytes;
}
EXPORT_SYMBOL_GPL(regmap_get_val_bytes);

int regmap_get_max_register(struct regmap *map)
{
	return map->max_register ? (int)map->max_register : -EINVAL;
}
EXPORT_SYMBOL_GPL(regmap_get_max_register);

int regmap_get_reg_stride(struct regmap *map)
{
	return map->reg_stride;
}
EXPORT_SYMBOL_GPL(regmap_get_reg_stride);

size_t regmap_get_raw_read_max(struct regmap *map)
{
	return map->max_raw_read;
}
EXPORT_SYMBOL_GPL(regmap_get_raw_read_max);

size_t regmap_get_raw_write_max(struct regmap *map)
{
	return map->max_raw_write;
}
EXPORT_SYMBOL_GPL(regmap_get_raw_write_max);

enum regmap_endian regmap_get_val_endian(struct device *dev, const struct regmap_bus *bus,
					 const struct regmap_config *config)
{
	return endian_or(config->val_format_endian,
			 bus ? bus->val_format_endian_default : REGMAP_ENDIAN_DEFAULT);
}
EXPORT_SYMBOL_GPL(regmap_get_val_endian);

int regmap_parse_val(struct regmap *map, const void *buf, unsigned int *val)
{
	if (!map->format.parse_val)
		return -EINVAL;
	*val = map->format.parse_val(buf);
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_parse_val);

struct device *regmap_get_device(struct regmap *map)
{
	return map->dev;
}
EXPORT_SYMBOL_GPL(regmap_get_device);

int regmap_attach_dev(struct device *dev, struct regmap *map, const struct regmap_config *config)
{
	map->dev = dev;
	regmap_debugfs_init(map, config->name);

	struct regmap **m = static_cast<struct regmap **>(
		devres_alloc_node(dev_get_regmap_release, sizeof(*m), GFP_KERNEL, NUMA_NO_NODE));
	if (!m) {
		regmap_debugfs_exit(map);
		return -ENOMEM;
	}
	*m = map;
	devres_add(dev, m);
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_attach_dev);

struct regmap *dev_get_regmap(struct device *dev, const char *name)
{
	struct regmap **r = static_cast<struct regmap **>(devres_find(
		dev, dev_get_regmap_release, dev_get_regmap_match, const_cast<char *>(name)));
	return r ? *r : nullptr;
}
EXPORT_SYMBOL_GPL(dev_get_regmap);

struct regmap *__regmap_init(struct device *dev, const struct regmap_bus *bus, void *bus_context,
			     const struct regmap_config *config, struct lock_class_key *lock_key,
			     const char *lock_name)
{
	int ret;

	if (!config)
		return static_cast<struct regmap *>(ERR_PTR(-EINVAL));
	struct regmap *map = static_cast<struct regmap *>(kzalloc(sizeof(*map), GFP_KERNEL));
	if (!map)
		return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));

	bool fast = (bus && bus->fast_io) || config->fast_io;
	if (config->lock && config->unlock) {
		map->lock = config->lock;
		map->unlock = config->unlock;
		map->lock_arg = config->lock_arg;
	} else if (fast) {
		spin_lock_init(&map->spinlock);
		map->lock = regmap_lock_spinlock;
		map->unlock = regmap_unlock_spinlock;
		map->lock_arg = map;
	} else {
		mutex_init(&map->mutex);
		map->lock = regmap_lock_mutex;
		map->unlock = regmap_unlock_mutex;
		map->lock_arg = map;
	}
	map->alloc_flags = fast ? GFP_ATOMIC : GFP_KERNEL;

	map->format.reg_bytes = (size_t)(config->reg_bits + 7) / 8;
	map->format.pad_bytes = (size_t)config->pad_bits / 8;
	map->format.val_bytes = (size_t)(config->val_bits + 7) / 8;
	map->format.buf_size = (size_t)(config->reg_bits + config->val_bits + config->pad_bits + 7) / 8;
	map->reg_shift = config->pad_bits % 8;
	map->reg_stride = config->reg_stride ? config->reg_stride : 1;
	if ((map->reg_stride & (map->reg_stride - 1)) == 0)
		map->reg_stride_order = __builtin_ctz((unsigned int)map->reg_stride);
	else
		map->reg_stride_order = -1;

	if (config->use_single_rw || !bus) {
		map->use_single_read = true;
		map->use_single_write = true;
	} else {
		map->use_single_read = !bus->read;
		map->use_single_write = !bus->write;
	}
	map->can_multi_write = config->can_multi_write && bus && bus->write;
	if (bus) {
		map->max_raw_read = bus->max_raw_read;
		map->max_raw_write = bus->max_raw_write;
	}
	map->dev = dev;
	map->bus = bus;
	map->bus_context = bus_context;
	map->max_register = config->max_register;
	map->wr_table = config->wr_table;
	map->rd_table = config->rd_table;
	map->volatile_table = config->volatile_table;
	map->precious_table = config->precious_table;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;
	map->name = config->name;
	map->range_tree = RB_ROOT;

	spin_lock_init(&map->async_lock);
	INIT_LIST_HEAD(&map->async_list);
	INIT_LIST_HEAD(&map->async_free);
	init_waitqueue_head(&map->async_waitq);
	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);

	if (config->read_flag_mask || config->write_flag_mask) {
		map->read_flag_mask = config->read_flag_mask;
		map->write_flag_mask = config->write_flag_mask;
	} else if (bus) {
		map->read_flag_mask = bus->read_flag_mask;
	}

	if (!bus) {
		map->reg_read = config->reg_read;
		map->reg_write = config->reg_write;
	} else if (!bus->read || !bus->write) {
		map->reg_read = _regmap_bus_reg_read;
		map->reg_write = _regmap_bus_reg_write;
	} else {
		map->reg_read = _regmap_bus_read;
		map->reg_update_bits = bus->reg_update_bits;

		enum regmap_endian reg_endian =
			endian_or(config->reg_format_endian, bus->reg_format_endian_default);
		enum regmap_endian val_endian =
			endian_or(config->val_format_endian, bus->val_format_endian_default);
		ret = regmap_choose_formats(map, config, reg_endian, val_endian);
		if (ret)
			goto err_map;
		if (!(map->format.format_reg && map->format.format_val) && !map->format.format_write) {
			ret = -EINVAL;
			goto err_map;
		}
		map->work_buf = kzalloc(map->format.buf_size, GFP_KERNEL);
		if (!map->work_buf) {
			ret = -ENOMEM;
			goto err_map;
		}
		if (map->format.format_write) {
			map->defer_caching = false;
			map->reg_write = _regmap_bus_formatted_write;
		} else {
			map->defer_caching = true;
			map->reg_write = _regmap_bus_raw_write;
		}
	}

	ret = regmap_ranges_init(map, config);
	if (ret)
		goto err_range;

	ret = regcache_init(map, config);
	if (ret)
		goto err_range;

	if (dev) {
		ret = regmap_attach_dev(dev, map, config);
		if (ret)
			goto err_cache;
	}
	return map;

err_cache:
	regcache_exit(map);
err_range:
	regmap_range_exit(map);
	kfree(map->work_buf);
err_map:
	kfree(map);
	return static_cast<struct regmap *>(ERR_PTR(ret));
}
EXPORT_SYMBOL_GPL(__regmap_init);

struct regmap *__devm_regmap_init(struct device *dev, const struct regmap_bus *bus,
				  void *bus_context, const struct regmap_config *config,
				  struct lock_class_key *lock_key, const char *lock_name)
{
	struct regmap **ptr = static_cast<struct regmap **>(
		devres_alloc_node(devm_regmap_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE));
	if (!ptr)
		return static_cast<struct regmap *>(ERR_PTR(-ENOMEM));
	struct regmap *map = __regmap_init(dev, bus, bus_context, config, lock_key, lock_name);
	if (IS_ERR(map)) {
		devres_free(ptr);
		return map;
	}
	*ptr = map;
	devres_add(dev, ptr);
	return map;
}
EXPORT_SYMBOL_GPL(__devm_regmap_init);

void regmap_exit(struct regmap *map)
{
	/* A destroyed map must no longer be found through its device. */
	if (map->dev)
		devres_release(map->dev, dev_get_regmap_release, dev_get_regmap_match_map, map);
	regcache_exit(map);
	regmap_debugfs_exit(map);
	regmap_range_exit(map);
	if (map->bus && map->bus->free_context)
		map->bus->free_context(map->bus_context);
	kfree(map->work_buf);
	while (!list_empty(&map->async_free)) {
		auto *async = list_first_entry(&map->async_free, struct regmap_async, list);
		list_del(&async->list);
		kfree(async->work_buf);
		kfree(async);
	}
	kfree(map->patch);
	kfree(map);
}
EXPORT_SYMBOL_GPL(regmap_exit);

int regmap_reinit_cache(struct regmap *map, const struct regmap_config *config)
{
	regcache_exit(map);
	regmap_debugfs_exit(map);

	map->max_register = config->max_register;
	map->writeable_reg = config->writeable_reg;
	map->readable_reg = config->readable_reg;
	map->volatile_reg = config->volatile_reg;
	map->precious_reg = config->precious_reg;
	map->cache_type = config->cache_type;

	regmap_debugfs_init(map, config->name);
	map->cache_bypass = false;
	map->cache_only = false;
	return regcache_init(map, config);
}
EXPORT_SYMBOL_GPL(regmap_reinit_cache);

int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
			unsigned int val_num)
{
	unsigned int off = (*reg - range->range_min) % range->window_len;
	unsigned int page = (*reg - range->range_min) / range->window_len;

	if (val_num > 1) {
		if (*reg + val_num - 1 > range->range_max)
			return -EINVAL;
		if (val_num > range->window_len - off)
			return -EINVAL;
	}
	if (val_num > 1 || range->window_start + off != range->selector_reg) {
		/* The caller's buffer may hold a formatted value: write the selector elsewhere. */
		void *orig = map->work_buf;
		map->work_buf = map->selector_work_buf;
		int ret = _regmap_update_bits(map, range->selector_reg, range->selector_mask,
					      page << range->selector_shift, nullptr, false);
		map->work_buf = orig;
		if (ret)
			return ret;
	}
	*reg = range->window_start + off;
	return 0;
}

int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_writeable(map, reg))
		return -EIO;
	if (!map->cache_bypass && !map->defer_caching) {
		int ret = regcache_write(map, reg, val);
		if (ret)
			return ret;
		if (map->cache_only) {
			map->cache_dirty = true;
			return 0;
		}
	}
	/* A map that caches in its write routine holds a cache-only write back there: no event. */
	if (!map->cache_only)
		trace_regmap_reg_write(map, reg, val);
	return map->reg_write(access_context(map), reg, val);
}

int regmap_write(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	MapLock lock(map);
	return _regmap_write(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_write);

int regmap_write_async(struct regmap *map, unsigned int reg, unsigned int val)
{
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	MapLock lock(map);
	map->async = true;
	int ret = _regmap_write(map, reg, val);
	map->async = false;
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_write_async);

int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	int ret;

	if (!map->cache_bypass) {
		ret = regcache_read(map, reg, val);
		if (ret == 0)
			return 0;
	}
	if (map->cache_only)
		return -EBUSY;
	if (!regmap_readable(map, reg))
		return -EIO;
	ret = map->reg_read(access_context(map), reg, val);
	if (ret)
		return ret;
	trace_regmap_reg_read(map, reg, *val);
	if (!map->cache_bypass)
		regcache_write(map, reg, *val);
	return 0;
}

int regmap_read(struct regmap *map, unsigned int reg, unsigned int *val)
{
	if (!regmap_reg_aligned(map, reg))
		return -EINVAL;
	MapLock lock(map);
	return _regmap_read(map, reg, val);
}
EXPORT_SYMBOL_GPL(regmap_read);

int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask,
			unsigned int val, bool *change, bool force)
{
	int ret;
	unsigned int orig, tmp;

	if (change)
		*change = false;
	if (regmap_volatile(map, reg) && map->reg_update_bits) {
		ret = map->reg_update_bits(map->bus_context, reg, mask, val);
		if (ret == 0 && change)
			*change = true;
		return ret;
	}
	ret = _regmap_read(map, reg, &orig);
	if (ret)
		return ret;
	tmp = orig ^ ((orig ^ val) & mask);
	if (force || tmp != orig) {
		ret = _regmap_write(map, reg, tmp);
		if (ret == 0 && change)
			*change = true;
	}
	return ret;
}

int regmap_update_bits_base(struct regmap *map, unsigned int reg, unsigned int mask,
			    unsigned int val, bool *change, bool async, bool force)
{
	MapLock lock(map);
	map->async = async;
	int ret = _regmap_update_bits(map, reg, mask, val, change, force);
	map->async = false;
	return ret;
}
EXPORT_SYMBOL_GPL(regmap_update_bits_base);

struct regmap_field *regmap_field_alloc(struct regmap *regmap, struct reg_field reg_field)
{
	struct regmap_field *f = static_cast<struct regmap_field *>(kzalloc(sizeof(*f), GFP_KERNEL));
	if (!f)
		return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
	f->regmap = regmap;
	f->mask = (unsigned int)(((~0ULL) >> (63 - reg_field.msb)) & (~0ULL << reg_field.lsb));
	f->shift = reg_field.lsb;
	f->reg = reg_field.reg;
	f->id_size = reg_field.id_size;
	f->id_offset = reg_field.id_offset;
	return f;
}
EXPORT_SYMBOL_GPL(regmap_field_alloc);

void regmap_field_free(struct regmap_field *field)
{
	kfree(field);
}
EXPORT_SYMBOL_GPL(regmap_field_free);

struct regmap_field *devm_regmap_field_alloc(struct device *dev, struct regmap *regmap,
					     struct reg_field reg_field)
{
	struct regmap_field *f = static_cast<struct regmap_field *>(
		devres_alloc_node(devm_field_release, sizeof(*f), GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE));
	if (!f)
		return static_cast<struct regmap_field *>(ERR_PTR(-ENOMEM));
	struct regmap_field *tmp = regmap_field_alloc(regmap, reg_field);
	if (IS_ERR(tmp)) {
		devres_free(f);
		return tmp;
	}
	*f = *tmp;
	kfree(tmp);
	devres_add(dev, f);
	return f;
}
EXPORT_SYMBOL_GPL(devm_regmap_field_alloc);

void devm_regmap_field_free(struct device *dev, struct regmap_field *field)
{
	WARN_ON(devres_release(dev, devm_field_release, devm_field_match, field));
}
EXPORT_SYMBOL_GPL(devm_regmap_field_free);

int regmap_field_read(struct regmap_field *field, unsigned int *val)
{
	unsigned int reg_val;
	int ret = regmap_read(field->regmap, field->reg, &reg_val);
	if (ret)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_field_read);

int regmap_fields_read(struct regmap_field *field, unsigned int id, unsigned int *val)
{
	unsigned int reg_val;

	if (id >= field->id_size)
		return -EINVAL;
	int ret = regmap_read(field->regmap, field->reg + field->id_offset * id, &reg_val);
	if (ret)
		return ret;
	*val = (reg_val & field->mask) >> field->shift;
	return 0;
}
EXPORT_SYMBOL_GPL(regmap_fields_read);

int regmap_field_update_bits_base(struct regmap_field *field, unsigned int mask, unsigned int val,
				  bool *change, bool async, bool force)
{
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg, mask, val << field->shift, change,
				       async, force);
}
EXPORT_SYMBOL_GPL(regmap_field_update_bits_base);

int regmap_fields_update_bits_base(struct regmap_field *field, unsigned int id, unsigned int mask,
				   unsigned int val, bool *change, bool async, bool force)
{
	if (id >= field->id_size)
		return -EINVAL;
	mask = (mask << field->shift) & field->mask;
	return regmap_update_bits_base(field->regmap, field->reg + field->id_offset * id, mask,
				       val << field->shift, change, async, force);
}
EXPORT_SYMBOL_GPL(regmap_fields_update_bits_base);

} // extern "C"
