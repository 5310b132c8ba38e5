/*
 * Component aggregation: a logical device (the master) built from several
 * devices bound by their own drivers; it is bound once all its components
 * are there and taken down when one leaves. drivers/base/component.cpp.
 */
#pragma once
#include <varno/types.h>

struct device;
struct component_match;

struct component_ops {
	int (*bind)(struct device *comp, struct device *master, void *master_data);
	void (*unbind)(struct device *comp, struct device *master, void *master_data);
};

struct component_master_ops {
	int (*bind)(struct device *master);
	void (*unbind)(struct device *master);
};

extern "C" {
int component_add(struct device *dev, const struct component_ops *ops);
void component_del(struct device *dev, const struct component_ops *ops);

/* Called from a master's bind and unbind routines (which run with the aggregation lock held). */
int component_bind_all(struct device *master, void *master_data);
void component_unbind_all(struct device *master, void *master_data);

int component_master_add_with_match(struct device *dev, const struct component_master_ops *ops,
				    struct component_match *match);
void component_master_del(struct device *dev, const struct component_master_ops *ops);

/*
 * Appends an entry to the master's match list (created on first use as a
 * managed resource of the master device). On allocation failure *matchptr
 * becomes an error pointer and later calls do nothing.
 */
void component_match_add_release(struct device *master, struct component_match **matchptr,
				 void (*release)(struct device *, void *),
				 int (*compare)(struct device *, void *), void *compare_data);
}

static inline void component_match_add(struct device *master, struct component_match **matchptr,
				       int (*compare)(struct device *, void *), void *compare_data)
{
	component_match_add_release(master, matchptr, nullptr, compare, compare_data);
}
