/*
 * The register map's own record and what its parts (core, block access,
 * cache, debugfs, interrupt chips, bus glue) share.
 */
#pragma once
#include <varno/regmap.h>
#include <varno/device.h>
#include <varno/mutex.h>
#include <varno/spinlock.h>
#include <varno/wait.h>
#include <varno/rbtree.h>
#include <varno/gfp.h>
#include <varno/printk.h>
#include <varno/bug.h>

/* Defines the record that describes one register map, together with the function tables and
   helpers that work on it. A map combines a lock, a wire format, access callbacks and a cache,
   each reached through pointers in struct regmap, so code using a map need not know which variant
   is behind them. The routines with a leading underscore expect the map lock to be held, and
   MapLock takes it for a scope. The small inline helpers turn indexes into register offsets and
   test alignment and format. */
struct dentry;
struct regmap;

struct regmap_format {
	size_t buf_size;
	size_t reg_bytes;
	size_t pad_bytes;
	size_t val_bytes;
	/* Receives the map, register and value together and no buffer, unlike the two formatters
	   below. A non-null pointer here is what regmap_packed tests for. */
	void (*format_write)(struct regmap *map, unsigned int reg, unsigned int val);
	/* Has the same signature as format_val, so one formatter, such as regmap_format_8, fits either
	   slot. */
	void (*format_reg)(void *buf, unsigned int reg, unsigned int shift);
	void (*format_val)(void *buf, unsigned int val, unsigned int shift);
	unsigned int (*parse_val)(const void *buf);
	/* Converts the value in the buffer itself and returns nothing, whereas parse_val leaves its
	   const buffer unchanged and returns the number. */
	void (*parse_inplace)(void *buf);
};

/* Declared ahead because the two structures refer to each other: the map points to its cache
   operations, and those take a map. */
struct regcache_ops;

struct regmap {
	/* The mutex and the spinlock share storage, so a map can use only one of them, and
	   initialising or taking the other would corrupt it. The saved flags sit beside the spinlock. */
	union {
		struct mutex mutex;
		struct {
			spinlock_t spinlock;
			unsigned long spinlock_flags;
		};
	};
	/* MapLock calls this and unlock with the same lock_arg, so the two must be a matching pair
	   that accept that argument. */
	regmap_lock lock;
	regmap_unlock unlock;
	void *lock_arg;
	/* Allocations made while a spinlock is held must not sleep, so flags such as GFP_KERNEL fit
	   only a lock that allows sleeping. */
	gfp_t alloc_flags;

	struct device *dev;
	void *work_buf;
	struct regmap_format format;
	const struct regmap_bus *bus;
	void *bus_context;
	const char *name;

	bool async;
	spinlock_t async_lock;
	wait_queue_head_t async_waitq;
	struct list_head async_list;
	struct list_head async_free;
	int async_ret;

	struct dentry *debugfs;
	const char *debugfs_name;
	unsigned int debugfs_reg_len;
	unsigned int debugfs_val_len;
	unsigned int debugfs_tot_len;
	struct list_head debugfs_off_cache;
	struct mutex cache_lock;

	unsigned int max_register;
	bool (*writeable_reg)(struct device *dev, unsigned int reg);
	bool (*readable_reg)(struct device *dev, unsigned int reg);
	bool (*volatile_reg)(struct device *dev, unsigned int reg);
	bool (*precious_reg)(struct device *dev, unsigned int reg);
	const struct regmap_access_table *wr_table;
	const struct regmap_access_table *rd_table;
	const struct regmap_access_table *volatile_table;
	const struct regmap_access_table *precious_table;

	/* The value comes back through val and the return is a status, so a register content cannot be
	   mistaken for an error code. */
	int (*reg_read)(void *context, unsigned int reg, unsigned int *val);
	int (*reg_write)(void *context, unsigned int reg, unsigned int val);
	int (*reg_update_bits)(void *context, unsigned int reg, unsigned int mask, unsigned int val);

	bool defer_caching;

	unsigned long read_flag_mask;
	unsigned long write_flag_mask;

	int reg_shift;
	/* The distance between neighbouring registers. It must not be 0, because regmap_reg_aligned
	   divides by it. */
	int reg_stride;
	/* When not negative, the shift that equals multiplying by reg_stride, so the two must agree:
	   stride 4 goes with order 2. A negative value makes regmap_get_offset multiply instead, as a
	   stride of 3 needs. */
	int reg_stride_order;

	const struct regcache_ops *cache_ops;
	enum regcache_type cache_type;
	unsigned int cache_size_raw;
	unsigned int cache_word_size;
	unsigned int num_reg_defaults;
	unsigned int num_reg_defaults_raw;
	bool cache_only;
	bool cache_bypass;
	bool cache_free;
	struct reg_default *reg_defaults;
	const void *reg_defaults_raw;
	/* Untyped, so this header ties the map to no particular cache layout. */
	void *cache;
	bool cache_dirty;
	bool no_sync_defaults;

	struct reg_sequence *patch;
	int patch_regs;

	bool use_single_read;
	bool use_single_write;
	bool can_multi_write;

	size_t max_raw_read;
	size_t max_raw_write;

	/* Root of the tree in which regmap_range_node entries are linked through their embedded
	   rb_node. */
	struct rb_root range_tree;
	void *selector_work_buf;
};

/* The operations of one cache type. Each function receives the map, so the tables can be constant
   and shared while the state stays in the map. */
struct regcache_ops {
	const char *name;
	enum regcache_type type;
	int (*init)(struct regmap *map);
	int (*exit)(struct regmap *map);
	void (*debugfs_init)(struct regmap *map);
	int (*read)(struct regmap *map, unsigned int reg, unsigned int *value);
	int (*write)(struct regmap *map, unsigned int reg, unsigned int value);
	int (*sync)(struct regmap *map, unsigned int min, unsigned int max);
	int (*drop)(struct regmap *map, unsigned int min, unsigned int max);
};

struct regmap_range_node {
	/* Embedded rather than pointed to, so a tree walk gets from this member back to the whole
	   range with container_of. */
	struct rb_node node;
	const char *name;
	struct regmap *map;
	unsigned int range_min;
	unsigned int range_max;
	unsigned int selector_reg;
	unsigned int selector_mask;
	int selector_shift;
	unsigned int window_start;
	unsigned int window_len;
};

/* Offset of the index-th register after a base register. */
static inline unsigned int regmap_get_offset(const struct regmap *map, unsigned int index)
{
	/* With order 2, index 3 gives 3 << 2 = 12. With stride 3 and a negative order, the line below
	   gives 3 * 3 = 9. */
	if (map->reg_stride_order >= 0)
		return index << map->reg_stride_order;
	return index * (unsigned int)map->reg_stride;
}

static inline bool regmap_reg_aligned(const struct regmap *map, unsigned int reg)
{
	/* With stride 4, register 8 is aligned and 10 is not, since 10 % 4 is 2. */
	return reg % (unsigned int)map->reg_stride == 0;
}

static inline bool regmap_packed(const struct regmap *map)
{
	return map->format.format_write != nullptr;
}

/* The map lock, held for the life of the object. */
class [[nodiscard]] MapLock {
public:
	/* Locks at once, and the map must outlive the object. The nodiscard on the class warns about
	   an unnamed temporary, which would release the lock at the end of its own statement. */
	explicit MapLock(struct regmap *map) : map_(map) { map_->lock(map_->lock_arg); }
	/* Runs on every way out of the scope, early returns included, so the lock holder needs no
	   unlock calls of its own. */
	~MapLock() { map_->unlock(map_->lock_arg); }
	/* A copy would unlock a second time for a single lock, so copying is ruled out. */
	MapLock(const MapLock &) = delete;
	MapLock &operator=(const MapLock &) = delete;

private:
	struct regmap *map_;
};

/* Messages about a map: attributed to its device when it has one. */
#define map_printk(level, map, fmt, ...)                                               \
	printk(level "%s: " fmt,                                                       \
	       (map)->dev ? dev_name((map)->dev) : "regmap", ##__VA_ARGS__)
/* The level and fmt are joined by literal concatenation, so fmt must be a string literal. The map
   argument is evaluated twice and should have no side effects. */
#define map_err(map, fmt, ...) map_printk(KERN_ERR, map, fmt, ##__VA_ARGS__)
#define map_warn(map, fmt, ...) map_printk(KERN_WARNING, map, fmt, ##__VA_ARGS__)
/* Uses pr_debug, which supplies its own level and normally prints nothing unless debugging is
   enabled, so its arguments must not do needed work. */
#define map_dbg(map, fmt, ...)                                                         \
	pr_debug("%s: " fmt, (map)->dev ? dev_name((map)->dev) : "regmap", ##__VA_ARGS__)

extern "C" {
/* Internal access routines: the map lock is held. */
int _regmap_read(struct regmap *map, unsigned int reg, unsigned int *val);
/* The kernel's mutexes and spinlocks are not recursive: code that already holds the map lock calls
   these directly and must not create a second MapLock on the same map. */
int _regmap_write(struct regmap *map, unsigned int reg, unsigned int val);
int _regmap_update_bits(struct regmap *map, unsigned int reg, unsigned int mask,
			unsigned int val, bool *change, bool force);
int _regmap_raw_write(struct regmap *map, unsigned int reg, const void *val, size_t val_len);
int _regmap_raw_read(struct regmap *map, unsigned int reg, void *val, unsigned int val_len);
int _regmap_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs);
int _regmap_raw_multi_reg_write(struct regmap *map, const struct reg_sequence *regs, size_t num_regs);
/* Takes reg by address, so the call may change it; callers go on with the value it leaves there. */
int _regmap_select_page(struct regmap *map, unsigned int *reg, struct regmap_range_node *range,
			unsigned int val_num);
struct regmap_range_node *_regmap_range_lookup(struct regmap *map, unsigned int reg);

/* The cache front end. */
int regcache_init(struct regmap *map, const struct regmap_config *config);
void regcache_exit(struct regmap *map);
int regcache_read(struct regmap *map, unsigned int reg, unsigned int *value);
int regcache_write(struct regmap *map, unsigned int reg, unsigned int value);
int regcache_lookup_reg(struct regmap *map, unsigned int reg);
unsigned int regcache_get_val(struct regmap *map, const void *base, unsigned int idx);
bool regcache_set_val(struct regmap *map, void *base, unsigned int idx, unsigned int val);
int regcache_sync_block(struct regmap *map, void *block, unsigned long *cache_present,
			unsigned int block_base, unsigned int start, unsigned int end);
bool regcache_reg_needs_sync(struct regmap *map, unsigned int reg, unsigned int val);

extern const struct regcache_ops regcache_rbtree_ops;
extern const struct regcache_ops regcache_lzo_ops;
extern const struct regcache_ops regcache_flat_ops;

/* debugfs. */
void regmap_debugfs_init(struct regmap *map, const char *name);
void regmap_debugfs_exit(struct regmap *map);
void regmap_debugfs_initcall(void);
extern struct dentry *regmap_debugfs_root;

/* The formatters (chosen at creation). */
void regmap_format_2_6_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_4_12_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_7_9_write(struct regmap *map, unsigned int reg, unsigned int val);
void regmap_format_10_14_write(struct regmap *map, unsigned int reg, unsigned int val);
/* This and the following buffer formatters match format_reg and format_val in struct
   regmap_format. */
void regmap_format_8(void *buf, unsigned int val, unsigned int shift);
void regmap_format_16_be(void *buf, unsigned int val, unsigned int shift);
void regmap_format_16_le(void *buf, unsigned int val, unsigned int shift);
void regmap_format_16_native(void *buf, unsigned int val, unsigned int shift);
void regmap_format_24(void *buf, unsigned int val, unsigned int shift);
void regmap_format_32_be(void *buf, unsigned int val, unsigned int shift);
void regmap_format_32_le(void *buf, unsigned int val, unsigned int shift);
void regmap_format_32_native(void *buf, unsigned int val, unsigned int shift);
void regmap_format_64_be(void *buf, unsigned int val, unsigned int shift);
void regmap_format_64_le(void *buf, unsigned int val, unsigned int shift);
void regmap_format_64_native(void *buf, unsigned int val, unsigned int shift);
/* The parsers from here on match parse_val. */
unsigned int regmap_parse_8(const void *buf);
unsigned int regmap_parse_16_be(const void *buf);
unsigned int regmap_parse_16_le(const void *buf);
unsigned int regmap_parse_16_native(const void *buf);
unsigned int regmap_parse_24(const void *buf);
unsigned int regmap_parse_32_be(const void *buf);
unsigned int regmap_parse_32_le(const void *buf);
unsigned int regmap_parse_32_native(const void *buf);
unsigned int regmap_parse_64_be(const void *buf);
unsigned int regmap_parse_64_le(const void *buf);
unsigned int regmap_parse_64_native(const void *buf);
/* The in-place converters match parse_inplace. */
void regmap_parse_16_be_inplace(void *buf);
void regmap_parse_32_be_inplace(void *buf);
void regmap_parse_64_be_inplace(void *buf);
void regmap_parse_16_le_inplace(void *buf);
void regmap_parse_32_le_inplace(void *buf);
void regmap_parse_64_le_inplace(void *buf);
/* Fits the parse_inplace slot as well, so a format that needs no conversion can still supply a
   callable function. */
void regmap_parse_inplace_noop(void *buf);
}
