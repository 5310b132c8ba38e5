/*
 * The clock framework's own records: the core of each registered clock and
 * the consumer handles on it, and the calls its files share. Providers and
 * consumers see only clk-provider.h and clk.h.
 */
#pragma once
#include <varno/clk-provider.h>
#include <varno/kref.h>
#include <varno/list.h>

struct module;

struct clk_core {
	const char *name;
	const struct clk_ops *ops;
	struct clk_hw *hw;
	struct module *owner;
	struct clk_core *parent;
	const char **parent_names;
	struct clk_core **parents;	/* filled by name lookup as needed */
	u8 num_parents;
	u8 new_parent_index;
	unsigned long rate;		/* cached, in Hz */
	unsigned long req_rate;
	unsigned long new_rate;
	struct clk_core *new_parent;
	struct clk_core *new_child;
	unsigned long flags;
	bool orphan;
	unsigned int enable_count;
	unsigned int prepare_count;
	unsigned long min_rate;
	unsigned long max_rate;
	unsigned long accuracy;		/* parts per billion */
	int phase;			/* degrees */
	struct hlist_head children;
	struct hlist_node child_node;
	struct hlist_head clks;
	unsigned int notifier_count;
	struct dentry *dentry;
	struct hlist_node debug_node;
	struct kref ref;
};

/* One consumer handle. */
struct clk {
	struct clk_core *core;
	const char *dev_id;
	const char *con_id;
	unsigned long min_rate;
	unsigned long max_rate;
	struct hlist_node clks_node;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct hlist_head clk_root_list;
extern struct hlist_head clk_orphan_list;

void clk_prepare_lock(void);
void clk_prepare_unlock(void);

struct clk *__clk_create_clk(struct clk_hw *hw, const char *dev_id, const char *con_id);
void __clk_free_clk(struct clk *clk);
bool __clk_get(struct clk *clk);
void __clk_put(struct clk *clk);
struct clk *__clk_lookup(const char *name);

/* With the prepare lock held: what clk_get_rate and clk_get_accuracy answer. */
unsigned long clk_core_get_rate_recalc(struct clk_core *core);
unsigned long clk_core_get_accuracy_recalc(struct clk_core *core);

void clk_debug_register(struct clk_core *core);
void clk_debug_unregister(struct clk_core *core);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* Holds the framework's prepare lock for a scope (the lock is re-entrant for its owner). */
class [[nodiscard]] ClkPrepareLock {
public:
	ClkPrepareLock() { clk_prepare_lock(); }
	~ClkPrepareLock() { clk_prepare_unlock(); }
	ClkPrepareLock(const ClkPrepareLock &) = delete;
	ClkPrepareLock &operator=(const ClkPrepareLock &) = delete;
};
#endif
