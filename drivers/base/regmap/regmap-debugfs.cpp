/*
 * Register maps in debugfs: a directory per map under "regmap" with the
 * bound driver's name, the runs of printable registers, a dump of every
 * readable register, the access rights of each register, the cache-mode
 * switches and a dump per named paging window. Maps made before debugfs is
 * up wait on a list until the start-up call creates "regmap".
 */
#include "internal.h"
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/string_helpers.h>
#include <varno/debugfs.h>
#include <varno/seq_file.h>
#include <varno/fs.h>
#include <varno/libfs.h>
#include <varno/rw.h>
#include <varno/uaccess.h>
#include <varno/kernel.h>
#include <varno/init.h>

struct regmap_debugfs_off_cache {
	struct list_head list;
	loff_t min;
	loff_t max;
	unsigned int base_reg;
	unsigned int max_reg;
};

struct regmap_debugfs_node {
	struct regmap *map;
	const char *name;
	struct list_head link;
};

extern "C" {
struct dentry *regmap_debugfs_root;
}

namespace {

constinit LIST_HEAD(regmap_debugfs_early_list);
constinit DEFINE_MUTEX(regmap_debugfs_early_lock);

/*
 * A read fills a kernel buffer of its count before copying out; a larger
 * count than one allocation can give is cut (reads return whole lines, so
 * a shorter read is only a partial one), not refused.
 */
size_t regmap_debugfs_read_len(size_t count)
{
	return count < KMALLOC_MAX_SIZE ? count : KMALLOC_MAX_SIZE;
}

bool regmap_printable(struct regmap *map, unsigned int reg)
{
	if (regmap_precious(map, reg))
		return false;
	return regmap_readable(map, reg) || regmap_cached(map, reg);
}

void regmap_calc_reg_len(struct regmap *map)
{
	char buf[16];

	map->debugfs_reg_len = (unsigned int)snprintf(buf, sizeof(buf), "%x", map->max_register);
	map->debugfs_val_len = 2 * (unsigned int)map->format.val_bytes;
	map->debugfs_tot_len = map->debugfs_reg_len + map->debugfs_val_len + 3;
}

void regmap_debugfs_free_dump_cache(struct regmap *map)
{
	while (!list_empty(&map->debugfs_off_cache)) {
		auto *c = list_first_entry(&map->debugfs_off_cache, struct regmap_debugfs_off_cache, list);
		list_del(&c->list);
		kfree(c);
	}
}

/*
 * The register whose dump line holds file position `from`, counting the
 * lines of every printable register from 0; *pos receives the position of
 * that line.
 */
unsigned int regmap_debugfs_get_dump_start(struct regmap *map, unsigned int base, loff_t from,
					   loff_t *pos)
{
	struct regmap_debugfs_off_cache *c = nullptr;
	loff_t p = 0;
	unsigned int reg_offset, last = 0;

	/* A dump from a window's first register starts there. */
	if (base) {
		*pos = 0;
		return base;
	}

	MutexGuard guard(map->cache_lock);
	if (list_empty(&map->debugfs_off_cache)) {
		for (unsigned int i = base; i <= map->max_register; i += (unsigned int)map->reg_stride) {
			if (!regmap_printable(map, i)) {
				if (c) {
					c->max = p - 1;
					c->max_reg = last;
					list_add_tail(&c->list, &map->debugfs_off_cache);
					c = nullptr;
				}
			} else {
				if (!c) {
					c = static_cast<struct regmap_debugfs_off_cache *>(
						kzalloc(sizeof(*c), GFP_KERNEL));
					if (!c) {
						regmap_debugfs_free_dump_cache(map);
						*pos = 0;
						return base;
					}
					c->min = p;
					c->base_reg = i;
				}
				p += map->debugfs_tot_len;
				last = i;
			}
			if (i + (unsigned int)map->reg_stride < i)
				break;
		}
		if (c) {
			c->max = p - 1;
			c->max_reg = last;
			list_add_tail(&c->list, &map->debugfs_off_cache);
		}
	}
	WARN_ON(list_empty(&map->debugfs_off_cache));

	unsigned int ret = base;
	*pos = 0;
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		if (from >= c->min && from <= c->max) {
			reg_offset = (unsigned int)((from - c->min) / map->debugfs_tot_len);
			*pos = c->min + (loff_t)reg_offset * map->debugfs_tot_len;
			return c->base_reg + reg_offset * (unsigned int)map->reg_stride;
		}
		*pos = c->max;
		ret = c->max_reg;
	}
	return ret;
}

ssize_t regmap_read_debugfs(struct regmap *map, unsigned int from, unsigned int to,
			    char __user *user_buf, size_t count, loff_t *ppos)
{
	size_t buf_pos = 0;
	loff_t p;
	ssize_t ret;

	if (*ppos < 0 || !count)
		return -EINVAL;
	count = regmap_debugfs_read_len(count);
	char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;

	regmap_calc_reg_len(map);
	unsigned int start_reg = regmap_debugfs_get_dump_start(map, from, *ppos, &p);

	for (unsigned int i = start_reg; i <= to; i += (unsigned int)map->reg_stride) {
		if (regmap_printable(map, i)) {
			if (p >= *ppos) {
				if (buf_pos + map->debugfs_tot_len > count)
					break;
				snprintf(buf + buf_pos, count - buf_pos, "%.*x: ", (int)map->debugfs_reg_len,
					 i - from);
				buf_pos += map->debugfs_reg_len + 2;
				unsigned int val;
				if (regmap_read(map, i, &val) == 0)
					snprintf(buf + buf_pos, count - buf_pos, "%.*x", (int)map->debugfs_val_len, val);
				else
					memset(buf + buf_pos, 'X', map->debugfs_val_len);
				buf_pos += map->debugfs_val_len;
				buf[buf_pos++] = '\n';
			}
			p += map->debugfs_tot_len;
		}
		if (i + (unsigned int)map->reg_stride < i)
			break;
	}
	ret = (ssize_t)buf_pos;
	if (copy_to_user(user_buf, buf, buf_pos))
		ret = -EFAULT;
	else
		*ppos += (loff_t)buf_pos;
	kfree(buf);
	return ret;
}

ssize_t regmap_map_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = static_cast<struct regmap *>(file->private_data);

	return regmap_read_debugfs(map, 0, map->max_register, user_buf, count, ppos);
}

ssize_t regmap_range_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap_range_node *range = static_cast<struct regmap_range_node *>(file->private_data);

	return regmap_read_debugfs(range->map, range->range_min, range->range_max, user_buf, count, ppos);
}

ssize_t regmap_reg_ranges_read_file(struct file *file, char __user *user_buf, size_t count,
				    loff_t *ppos)
{
	struct regmap *map = static_cast<struct regmap *>(file->private_data);
	struct regmap_debugfs_off_cache *c;
	loff_t p = 0, pos;
	size_t buf_pos = 0;
	char line[32];

	if (*ppos < 0 || !count)
		return -EINVAL;
	count = regmap_debugfs_read_len(count);
	char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;

	regmap_calc_reg_len(map);
	regmap_debugfs_get_dump_start(map, 0, *ppos, &pos);

	mutex_lock(&map->cache_lock);
	list_for_each_entry(c, &map->debugfs_off_cache, list) {
		size_t len = (size_t)snprintf(line, sizeof(line), "%x-%x\n", c->base_reg, c->max_reg);
		if (p >= *ppos) {
			if (buf_pos + len > count)
				break;
			memcpy(buf + buf_pos, line, len);
			buf_pos += len;
		}
		p += (loff_t)len;
	}
	mutex_unlock(&map->cache_lock);

	ssize_t ret = (ssize_t)buf_pos;
	if (copy_to_user(user_buf, buf, buf_pos))
		ret = -EFAULT;
	else
		*ppos += (loff_t)buf_pos;
	kfree(buf);
	return ret;
}

ssize_t regmap_name_read_file(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
	struct regmap *map = static_cast<struct regmap *>(file->private_data);
	/* A map without a bound driver shows an empty line. */
	const char *name = map->dev && map->dev->driver && map->dev->driver->name ? map->dev->driver->name : "";

	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int len = snprintf(buf, PAGE_SIZE, "%s\n", name);
	if (len >= (int)PAGE_SIZE)
		len = (int)PAGE_SIZE - 1;
	ssize_t ret = simple_read_from_buffer(user_buf, count, ppos, buf, (size_t)len);
	kfree(buf);
	return ret;
}

int regmap_access_show(struct seq_file *s, void *ignored)
{
	struct regmap *map = static_cast<struct regmap *>(s->private_);
	char tmp[16];
	int reg_len = snprintf(tmp, sizeof(tmp), "%x", map->max_register);

	for (unsigned int i = 0; i <= map->max_register; i += (unsigned int)map->reg_stride) {
		if (regmap_readable(map, i) || regmap_writeable(map, i))
			seq_printf(s, "%.*x: %c %c %c %c\n", reg_len, i,
				   regmap_readable(map, i) ? 'y' : 'n',
				   regmap_writeable(map, i) ? 'y' : 'n',
				   regmap_volatile(map, i) ? 'y' : 'n',
				   regmap_precious(map, i) ? 'y' : 'n');
		if (i + (unsigned int)map->reg_stride < i)
			break;
	}
	return 0;
}

int access_open(struct inode *inode, struct file *file)
{
	return single_open(file, regmap_access_show, inode->i_private);
}

struct regmap *map_of_flag(bool *flag, size_t offset)
{
	return reinterpret_cast<struct regmap *>(reinterpret_cast<char *>(flag) - offset);
}

ssize_t regmap_cache_only_write_file(struct file *file, const char __user *user_buf, size_t count,
				     loff_t *ppos)
{
	struct regmap *map = map_of_flag(static_cast<bool *>(file->private_data),
					 __builtin_offsetof(struct regmap, cache_only));
	bool was_on, require_sync = false;
	ssize_t result;

	{
		MapLock lock(map);
		was_on = map->cache_only;
		result = debugfs_write_file_bool(file, user_buf, count, ppos);
		if (result < 0)
			return result;
		if (map->cache_only && !was_on) {
			map_warn(map, "debugfs cache_only=Y forced\n");
			add_taint(TAINT_USER, LOCKDEP_STILL_OK);
		} else if (!map->cache_only && was_on) {
			map_warn(map, "debugfs cache_only=N forced: syncing cache\n");
			require_sync = true;
		}
	}
	if (require_sync) {
		int err = regcache_sync(map);
		if (err)
			map_err(map, "Failed to sync cache %d\n", err);
	}
	return result;
}

ssize_t regmap_cache_bypass_write_file(struct file *file, const char __user *user_buf,
				       size_t count, loff_t *ppos)
{
	struct regmap *map = map_of_flag(static_cast<bool *>(file->private_data),
					 __builtin_offsetof(struct regmap, cache_bypass));
	MapLock lock(map);
	bool was_on = map->cache_bypass;
	ssize_t result = debugfs_write_file_bool(file, user_buf, count, ppos);
	if (result < 0)
		return result;
	if (map->cache_bypass && !was_on) {
		map_warn(map, "debugfs cache_bypass=Y forced\n");
		add_taint(TAINT_USER, LOCKDEP_STILL_OK);
	} else if (!map->cache_bypass && was_on) {
		map_warn(map, "debugfs cache_bypass=N forced\n");
	}
	return result;
}

const struct file_operations regmap_name_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = regmap_name_read_file,
	.open = simple_open,
};

const struct file_operations regmap_reg_ranges_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = regmap_reg_ranges_read_file,
	.open = simple_open,
};

const struct file_operations regmap_map_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = regmap_map_read_file,
	.open = simple_open,
};

const struct file_operations regmap_range_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = regmap_range_read_file,
	.open = simple_open,
};

const struct file_operations regmap_access_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = access_open,
	.release = single_release,
};

const struct file_operations regmap_cache_only_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.write = regmap_cache_only_write_file,
	.open = simple_open,
};

const struct file_operations regmap_cache_bypass_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = debugfs_read_file_bool,
	.write = regmap_cache_bypass_write_file,
	.open = simple_open,
};

} // namespace

extern "C" {

void regmap_debugfs_init(struct regmap *map, const char *name)
{
	if (!regmap_debugfs_root) {
		struct regmap_debugfs_node *node = static_cast<struct regmap_debugfs_node *>(kzalloc(sizeof(*node), GFP_KERNEL));
		if (!node)
			return;
		node->map = map;
		node->name = name;
		MutexGuard guard(regmap_debugfs_early_lock);
		list_add(&node->link, &regmap_debugfs_early_list);
		return;
	}

	INIT_LIST_HEAD(&map->debugfs_off_cache);
	mutex_init(&map->cache_lock);

	const char *devname = map->dev ? dev_name(map->dev) : "dummy";
	if (name) {
		map->debugfs_name = kasprintf(GFP_KERNEL, "%s-%s", devname, name);
		if (!map->debugfs_name)
			return;
		name = map->debugfs_name;
	} else {
		name = devname;
	}

	map->debugfs = debugfs_create_dir(name, regmap_debugfs_root);
	if (!map->debugfs) {
		map_warn(map, "Failed to create debugfs directory\n");
		kfree(map->debugfs_name);
		map->debugfs_name = nullptr;
		return;
	}

	debugfs_create_file("name", 0400, map->debugfs, map, &regmap_name_fops);
	debugfs_create_file("range", 0400, map->debugfs, map, &regmap_reg_ranges_fops);
	if (map->max_register || regmap_readable(map, 0)) {
		debugfs_create_file("registers", 0400, map->debugfs, map, &regmap_map_fops);
		debugfs_create_file("access", 0400, map->debugfs, map, &regmap_access_fops);
	}
	if (map->cache_type) {
		debugfs_create_file("cache_only", 0600, map->debugfs, &map->cache_only,
				    &regmap_cache_only_fops);
		debugfs_create_bool("cache_dirty", 0400, map->debugfs, &map->cache_dirty);
		debugfs_create_file("cache_bypass", 0600, map->debugfs, &map->cache_bypass,
				    &regmap_cache_bypass_fops);
	}
	for (struct rb_node *next = rb_first(&map->range_tree); next; next = rb_next(next)) {
		auto *r = rb_entry(next, struct regmap_range_node, node);
		if (r->name)
			debugfs_create_file(r->name, 0400, map->debugfs, r, &regmap_range_fops);
	}
	if (map->cache_ops && map->cache_ops->debugfs_init)
		map->cache_ops->debugfs_init(map);
}

void regmap_debugfs_exit(struct regmap *map)
{
	if (map->debugfs) {
		debugfs_remove_recursive(map->debugfs);
		map->debugfs = nullptr;
		mutex_lock(&map->cache_lock);
		regmap_debugfs_free_dump_cache(map);
		mutex_unlock(&map->cache_lock);
		kfree(map->debugfs_name);
		map->debugfs_name = nullptr;
		return;
	}
	MutexGuard guard(regmap_debugfs_early_lock);
	struct regmap_debugfs_node *node, *tmp;
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		if (node->map == map) {
			list_del(&node->link);
			kfree(node);
		}
	}
}

void regmap_debugfs_initcall(void)
{
	regmap_debugfs_root = debugfs_create_dir("regmap", nullptr);
	if (!regmap_debugfs_root) {
		pr_warn("regmap: Failed to create debugfs root\n");
		return;
	}
	MutexGuard guard(regmap_debugfs_early_lock);
	struct regmap_debugfs_node *node, *tmp;
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		regmap_debugfs_init(node->map, node->name);
		list_del(&node->link);
		kfree(node);
	}
}

} // extern "C"

static int __init regmap_initcall(void)
{
	regmap_debugfs_initcall();
	return 0;
}
postcore_initcall(regmap_initcall);
