/*
 * The text search registry and the single-buffer feeder. No algorithm is
 * built in: they come as modules and register their ts_ops tables here.
 */
#include <varno/textsearch.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kmod.h>
#include <varno/module.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

/* The registry; the name is the list's, struct ts_ops stays spelt out in full. */
static constinit LIST_HEAD(ts_ops);
static constinit DEFINE_SPINLOCK(ts_mod_lock);

namespace {

struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;

	rcu_read_lock();
	list_for_each_entry_rcu(o, &ts_ops, list) {
		if (!strcmp(name, o->name)) {
			if (!try_module_get(o->owner))
				o = nullptr;
			rcu_read_unlock();
			return o;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
			     struct ts_state *state)
{
	auto *st = reinterpret_cast<struct ts_linear_state *>(state->cb);

	if (consumed < st->len) {
		*dst = static_cast<const u8 *>(st->data) + consumed;
		return st->len - consumed;
	}
	return 0;
}

} // namespace

extern "C" {

int textsearch_register(struct ts_ops *ops)
{
	struct ts_ops *o;

	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	SpinLock guard(ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	list_add_tail_rcu(&ops->list, &ts_ops);
	return 0;
}

/*
 * Readers may still be walking past the entry; the caller must not free
 * the table before they are done (unregister does not wait for them).
 */
int textsearch_unregister(struct ts_ops *ops)
{
	struct ts_ops *o;

	SpinLock guard(ts_mod_lock);
	list_for_each_entry(o, &ts_ops, list) {
		if (o == ops) {
			list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len,
				     gfp_t gfp, int flags)
{
	struct ts_ops *ops;
	struct ts_config *conf;

	if (len == 0)
		return static_cast<struct ts_config *>(ERR_PTR(-EINVAL));

	ops = lookup_ts_algo(algo);
	if (!ops && (flags & TEXTSEARCH_AUTOLOAD)) {
		request_module("ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return static_cast<struct ts_config *>(ERR_PTR(-ENOENT));

	conf = ops->init(pattern, len, gfp, flags);
	if (IS_ERR(conf)) {
		module_put(ops->owner);
		return conf;
	}
	conf->ops = ops;
	return conf;
}

void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		module_put(conf->ops->owner);
	}
	kfree(conf);
}

unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state,
					const void *data, unsigned int len)
{
	auto *st = reinterpret_cast<struct ts_linear_state *>(state->cb);
	unsigned int ret;

	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	state->offset = 0;

	ret = conf->ops->find(conf, state);
	if (conf->finish)
		conf->finish(conf, state);
	return ret;
}

} // extern "C"
