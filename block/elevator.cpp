/*
 * The I/O scheduler framework of request-function queues: the registry of
 * scheduler types, one instance per queue with its "iosched" directory,
 * switching through the queue's "scheduler" file, and the machinery all
 * schedulers share: the back-merge hash keyed by a request's end sector,
 * sector-sorted trees, the order in which merge candidates are tried and
 * the one-way sweep that places requests on the dispatch list.
 */
#include <varno/trace_events_block.h>
#include <varno/elevator.h>
#include <varno/iocontext.h>
#include <varno/blkdev.h>
#include <varno/blktrace_api.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <varno/ctype.h>
#include <varno/sprintf.h>
#include <varno/module.h>
#include <varno/kmod.h>
#include <varno/rcupdate.h>
#include <varno/lock_guard.h>
#include <varno/spinlock.h>
#include <varno/bug.h>

namespace {

DEFINE_SPINLOCK(elv_list_lock);
LIST_HEAD(elv_list);
constinit char chosen_elevator[ELV_NAME_MAX];
/* Forced-drain complaints left for this boot, over all queues. */
constinit int drain_complaints = 10;

constexpr u64 ELV_HASH_MUL = 0x61C8864680B583EBULL;

unsigned int rq_hash_key(u64 sector) { return (unsigned int)((sector * ELV_HASH_MUL) >> (64 - ELV_HASH_BITS)); }

struct elevator_type *elevator_find(const char *name)
{
	struct elevator_type *e;

	list_for_each_entry(e, &elv_list, list)
		if (!strcmp(e->elevator_name, name))
			return e;
	return nullptr;
}

struct elevator_type *elevator_get(const char *name, bool try_loading)
{
	struct elevator_type *e;

	spin_lock(&elv_list_lock);
	e = elevator_find(name);
	if (!e && try_loading) {
		spin_unlock(&elv_list_lock);
		request_module("%s-iosched", name);
		spin_lock(&elv_list_lock);
		e = elevator_find(name);
	}
	if (e && !try_module_get(e->elevator_owner))
		e = nullptr;
	spin_unlock(&elv_list_lock);
	return e;
}

void elevator_put(struct elevator_type *e) { module_put(e->elevator_owner); }

bool elv_may_merge_into(struct request *rq) { return rq_mergeable(rq); }

/* The "iosched" directory's files. */
ssize_t elv_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);

	if (!entry->show)
		return -EIO;
	MutexGuard guard(e->sysfs_lock);
	return e->type ? entry->show(e, page) : -ENOENT;
}

ssize_t elv_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	struct elv_fs_entry *entry = container_of(attr, struct elv_fs_entry, attr);
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);

	if (!entry->store)
		return -EIO;
	MutexGuard guard(e->sysfs_lock);
	return e->type ? entry->store(e, page, length) : -ENOENT;
}

constinit const struct sysfs_ops elv_sysfs_ops = {
	.show = elv_attr_show,
	.store = elv_attr_store,
};

void elevator_release(struct kobject *kobj)
{
	struct elevator_queue *e = container_of(kobj, struct elevator_queue, kobj);

	/* An instance torn down by elevator_exit gave its pin back there. */
	if (e->type)
		elevator_put(e->type);
	kfree(e);
}

constinit const struct kobj_type elv_ktype = {
	.release = elevator_release,
	.sysfs_ops = &elv_sysfs_ops,
	.default_attrs = nullptr,
};

/* Removes rq from the scheduler's accounting as it moves to the dispatch list. */
void elv_leave_scheduler(struct request_queue *q, struct request *rq)
{
	if (q->last_merge == rq)
		q->last_merge = nullptr;
	elv_rqhash_del(q, rq);
	q->nr_sorted--;
}

} // namespace

extern "C" {

/* "elevator=NAME": the scheduler every queue set up afterwards starts with. */
int __init elevator_setup(char *str);
int __init elevator_setup(char *str)
{
	strlcpy(chosen_elevator, str, sizeof(chosen_elevator));
	return 1;
}
__setup("elevator=", elevator_setup);

void __init load_default_elevator_module(void)
{
	struct elevator_type *e;

	if (!chosen_elevator[0])
		return;
	spin_lock(&elv_list_lock);
	e = elevator_find(chosen_elevator);
	spin_unlock(&elv_list_lock);
	if (!e)
		request_module("%s-iosched", chosen_elevator);
}

int elv_register(struct elevator_type *e)
{
	const char *def = "";

	/*
	 * The new cache becomes the type's only once the name is its own: a
	 * type registered already and offered again keeps the cache its
	 * contexts' records come from.
	 */
	struct kmem_cache *icq_cache = nullptr;

	if (e->icq_size) {
		if (WARN_ON(e->icq_size < sizeof(struct io_cq)) || WARN_ON(e->icq_align < __alignof__(struct io_cq)))
			return -EINVAL;
		char cache_name[sizeof(e->icq_cache_name)];
		snprintf(cache_name, sizeof(cache_name), "%s_io_cq", e->elevator_name);
		icq_cache = kmem_cache_create(cache_name, e->icq_size, e->icq_align, 0, nullptr);
		if (!icq_cache)
			return -ENOMEM;
	}
	spin_lock(&elv_list_lock);
	if (elevator_find(e->elevator_name)) {
		spin_unlock(&elv_list_lock);
		if (icq_cache)
			kmem_cache_destroy(icq_cache);
		return -EBUSY;
	}
	if (icq_cache) {
		snprintf(e->icq_cache_name, sizeof(e->icq_cache_name), "%s_io_cq", e->elevator_name);
		e->icq_cache = icq_cache;
	}
	list_add_tail(&e->list, &elv_list);
	spin_unlock(&elv_list_lock);
	if (!strcmp(e->elevator_name, chosen_elevator) || (!chosen_elevator[0] && !strcmp(e->elevator_name, "cfq")))
		def = " (default)";
	printk(KERN_INFO "io scheduler %s registered%s\n", e->elevator_name, def);
	return 0;
}
EXPORT_SYMBOL_GPL(elv_register);

void elv_unregister(struct elevator_type *e)
{
	spin_lock(&elv_list_lock);
	list_del_init(&e->list);
	spin_unlock(&elv_list_lock);
	if (e->icq_cache) {
		rcu_barrier();
		kmem_cache_destroy(e->icq_cache);
		e->icq_cache = nullptr;
	}
}
EXPORT_SYMBOL_GPL(elv_unregister);

struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e)
{
	struct elevator_queue *eq = (struct elevator_queue *)kzalloc_node(sizeof(*eq), GFP_KERNEL, q->node);

	if (!eq)
		return nullptr;
	/*
	 * The instance pins the type's module for itself, so that its release
	 * drops exactly what it took: a scheduler whose set-up fails after
	 * allocating drops the instance, and the caller still drops the pin
	 * its lookup took.
	 */
	__module_get(e->elevator_owner);
	eq->type = e;
	kobject_init(&eq->kobj, &elv_ktype);
	mutex_init(&eq->sysfs_lock);
	for (auto &h : eq->hash)
		INIT_HLIST_HEAD(&h);
	return eq;
}
EXPORT_SYMBOL(elevator_alloc);

int elevator_init(struct request_queue *q, const char *name)
{
	struct elevator_type *e = nullptr;

	lockdep_assert_held(&q->sysfs_lock);
	if (q->elevator)
		return 0;
	INIT_LIST_HEAD(&q->queue_head);
	q->last_merge = nullptr;
	q->end_sector = 0;
	q->boundary_rq = nullptr;
	if (name) {
		e = elevator_get(name, true);
		if (!e)
			return -EINVAL;
	}
	if (!e && chosen_elevator[0]) {
		e = elevator_get(chosen_elevator, false);
		if (!e)
			printk(KERN_ERR "I/O scheduler %s not found\n", chosen_elevator);
	}
	if (!e) {
		e = elevator_get("cfq", false);
		if (!e) {
			printk(KERN_ERR "Default I/O scheduler not found. Using noop.\n");
			e = elevator_get("noop", false);
		}
	}
	if (!e)
		return -EINVAL;
	/* A new instance holds its own pin on the module: the lookup's goes either way. */
	int err = e->ops.elevator_init_fn(q, e);
	elevator_put(e);
	return err;
}
EXPORT_SYMBOL(elevator_init);

void elevator_exit(struct elevator_queue *e)
{
	struct elevator_type *type;

	{
		MutexGuard guard(e->sysfs_lock);
		type = e->type;
		if (type->ops.elevator_exit_fn)
			type->ops.elevator_exit_fn(e);
		/*
		 * The scheduler's data is gone: a tunable's reader or writer that
		 * waited for the lock, or comes while the directory is still
		 * there, finds no type and is refused.
		 */
		e->type = nullptr;
	}
	kobject_put(&e->kobj);
	elevator_put(type);
}
EXPORT_SYMBOL(elevator_exit);

int elv_register_queue(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;
	int error = kobject_add(&e->kobj, &q->kobj, "%s", "iosched");

	if (error)
		return error;
	struct elv_fs_entry *attr = e->type->elevator_attrs;
	if (attr) {
		for (; attr->attr.name; attr++)
			if (sysfs_create_file(&e->kobj, &attr->attr))
				break;
	}
	kobject_uevent(&e->kobj, KOBJ_ADD);
	e->registered = 1;
	if (e->type->ops.elevator_registered_fn)
		e->type->ops.elevator_registered_fn(q);
	return 0;
}
EXPORT_SYMBOL(elv_register_queue);

void elv_unregister_queue(struct request_queue *q)
{
	if (!q || !q->elevator)
		return;
	struct elevator_queue *e = q->elevator;

	kobject_uevent(&e->kobj, KOBJ_REMOVE);
	kobject_del(&e->kobj);
	e->registered = 0;
}
EXPORT_SYMBOL(elv_unregister_queue);

/*
 * Exchanges the queue's scheduler for the type named: with the queue in
 * bypass mode no request carries the old scheduler's data while the two are
 * swapped. A failure puts the old one back.
 */
int __elevator_change(struct request_queue *q, const char *name)
{
	char elevator_name[ELV_NAME_MAX];
	struct elevator_type *e;

	if (!q->elevator)
		return -ENXIO;
	strlcpy(elevator_name, name, sizeof(elevator_name));
	char *stripped = strim(elevator_name);
	e = elevator_get(stripped, true);
	if (!e) {
		printk(KERN_ERR "elevator: type %s not found\n", stripped);
		return -EINVAL;
	}
	if (!strcmp(q->elevator->type->elevator_name, e->elevator_name)) {
		elevator_put(e);
		return 0;
	}

	struct elevator_queue *old = q->elevator;
	bool old_registered = old->registered;
	int err;

	blk_queue_bypass_start(q);
	if (old_registered)
		elv_unregister_queue(q);
	{
		/* The contexts' records belong to the old scheduler: they go while it is still installed. */
		SpinLockIrq guard(*q->queue_lock);
		ioc_clear_queue(q);
	}
	err = e->ops.elevator_init_fn(q, e);
	elevator_put(e);
	if (err)
		goto fail_init;
	if (old_registered) {
		err = elv_register_queue(q);
		if (err)
			goto fail_register;
	}
	elevator_exit(old);
	blk_queue_bypass_end(q);
	blk_trace_note(q, [&](struct blk_trace *bt) { __trace_note_message(bt, "elv switch: %s", e->elevator_name); });
	return 0;

fail_register:
	{
		/* The old one is back before the new one is torn down: no request hook meets a dead instance. */
		struct elevator_queue *failed = q->elevator;
		{
			SpinLockIrq guard(*q->queue_lock);
			q->elevator = old;
		}
		elevator_exit(failed);
	}
fail_init:
	{
		SpinLockIrq guard(*q->queue_lock);
		q->elevator = old;
	}
	if (old_registered)
		elv_register_queue(q);
	blk_queue_bypass_end(q);
	return err;
}
EXPORT_SYMBOL(__elevator_change);

int elevator_change(struct request_queue *q, const char *name)
{
	MutexGuard guard(q->sysfs_lock);
	return __elevator_change(q, name);
}
EXPORT_SYMBOL(elevator_change);

ssize_t elv_iosched_show(struct request_queue *q, char *page)
{
	struct elevator_queue *eq = q->elevator;
	struct elevator_type *e;
	size_t len = 0;

	if (!eq || q->mq_ops)
		return sprintf(page, "none\n");
	spin_lock(&elv_list_lock);
	list_for_each_entry(e, &elv_list, list) {
		if (!strcmp(eq->type->elevator_name, e->elevator_name))
			len += (size_t)sprintf(page + len, "[%s] ", e->elevator_name);
		else
			len += (size_t)sprintf(page + len, "%s ", e->elevator_name);
	}
	spin_unlock(&elv_list_lock);
	len += (size_t)sprintf(page + len, "\n");
	return (ssize_t)len;
}

ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count)
{
	if (!q->elevator)
		return (ssize_t)count;
	int ret = __elevator_change(q, page);
	if (!ret)
		return (ssize_t)count;
	printk(KERN_ERR "elevator: switch to %s failed\n", page);
	return ret;
}

/* The back-merge hash. */
void elv_rqhash_del(struct request_queue *q, struct request *rq)
{
	if (!(rq->cmd_flags & REQ_HASHED))
		return;
	hlist_del_init(&rq->hash);
	rq->cmd_flags &= ~REQ_HASHED;
}
EXPORT_SYMBOL_GPL(elv_rqhash_del);

void elv_rqhash_add(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	BUG_ON(rq->cmd_flags & REQ_HASHED);
	hlist_add_head(&rq->hash, &e->hash[rq_hash_key(blk_rq_end_sector(rq))]);
	rq->cmd_flags |= REQ_HASHED;
}
EXPORT_SYMBOL_GPL(elv_rqhash_add);

void elv_rqhash_reposition(struct request_queue *q, struct request *rq)
{
	elv_rqhash_del(q, rq);
	elv_rqhash_add(q, rq);
}

struct request *elv_rqhash_find(struct request_queue *q, u64 offset)
{
	struct hlist_head *head = &q->elevator->hash[rq_hash_key(offset)];
	struct hlist_node *next;
	struct request *rq;

	hlist_for_each_entry_safe(rq, next, head, hash) {
		BUG_ON(!(rq->cmd_flags & REQ_HASHED));
		if (!elv_may_merge_into(rq)) {
			hlist_del_init(&rq->hash);
			rq->cmd_flags &= ~REQ_HASHED;
			continue;
		}
		if (blk_rq_end_sector(rq) == offset)
			return rq;
	}
	return nullptr;
}

/* Sector-sorted trees: equal starts keep their arrival order. */
void elv_rb_add(struct rb_root *root, struct request *rq)
{
	struct rb_node **p = &root->rb_node;
	struct rb_node *parent = nullptr;

	while (*p) {
		parent = *p;
		struct request *__rq = rb_entry(parent, struct request, rb_node);

		if (blk_rq_pos(rq) < blk_rq_pos(__rq))
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	rb_link_node(&rq->rb_node, parent, p);
	rb_insert_color(&rq->rb_node, root);
}
EXPORT_SYMBOL(elv_rb_add);

void elv_rb_del(struct rb_root *root, struct request *rq)
{
	BUG_ON(RB_EMPTY_NODE(&rq->rb_node));
	rb_erase(&rq->rb_node, root);
	RB_CLEAR_NODE(&rq->rb_node);
}
EXPORT_SYMBOL(elv_rb_del);

struct request *elv_rb_find(struct rb_root *root, u64 sector)
{
	struct rb_node *n = root->rb_node;

	while (n) {
		struct request *rq = rb_entry(n, struct request, rb_node);

		if (sector < blk_rq_pos(rq))
			n = n->rb_left;
		else if (sector > blk_rq_pos(rq))
			n = n->rb_right;
		else
			return rq;
	}
	return nullptr;
}
EXPORT_SYMBOL(elv_rb_find);

struct request *elv_rb_former_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *rbprev = rb_prev(&rq->rb_node);

	return rbprev ? rb_entry_rq(rbprev) : nullptr;
}
EXPORT_SYMBOL(elv_rb_former_request);

struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq)
{
	struct rb_node *rbnext = rb_next(&rq->rb_node);

	return rbnext ? rb_entry_rq(rbnext) : nullptr;
}
EXPORT_SYMBOL(elv_rb_latter_request);

/*
 * Places rq on the dispatch list by a one-way sweep from the boundary: after
 * the last started request or soft barrier, those at or above end_sector in
 * ascending order, then the wrapped-around ones below it.
 */
void elv_dispatch_sort(struct request_queue *q, struct request *rq)
{
	sector_t boundary = q->end_sector;
	struct list_head *entry;

	elv_leave_scheduler(q, rq);
	list_for_each_prev(entry, &q->queue_head) {
		struct request *pos = list_entry(entry, struct request, queuelist);

		if (req_op(rq) != req_op(pos))
			break;
		if (pos->cmd_flags & (REQ_SOFTBARRIER | REQ_STARTED))
			break;
		if (blk_rq_pos(rq) >= boundary) {
			if (blk_rq_pos(pos) < boundary)
				continue;
		} else {
			if (blk_rq_pos(pos) >= boundary)
				break;
		}
		if (blk_rq_pos(rq) >= blk_rq_pos(pos))
			break;
	}
	list_add(&rq->queuelist, entry);
}
EXPORT_SYMBOL(elv_dispatch_sort);

void elv_dispatch_add_tail(struct request_queue *q, struct request *rq)
{
	elv_leave_scheduler(q, rq);
	q->end_sector = blk_rq_end_sector(rq);
	q->boundary_rq = rq;
	list_add_tail(&rq->queuelist, &q->queue_head);
}
EXPORT_SYMBOL(elv_dispatch_add_tail);

bool elv_bio_merge_ok(struct request *rq, struct bio *bio)
{
	struct request_queue *q = rq->q;
	struct elevator_queue *e = q->elevator;

	if (!blk_rq_merge_ok(rq, bio))
		return false;
	if (e->type->ops.elevator_allow_bio_merge_fn)
		return e->type->ops.elevator_allow_bio_merge_fn(q, rq, bio) != 0;
	return true;
}
EXPORT_SYMBOL(elv_bio_merge_ok);

int elv_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;
	struct request *__rq;

	if (blk_queue_nomerges(q) || (bio->bi_opf & REQ_NOMERGE_FLAGS))
		return ELEVATOR_NO_MERGE;
	if (q->last_merge && elv_bio_merge_ok(q->last_merge, bio)) {
		int ret = blk_try_merge(q->last_merge, bio);

		if (ret != ELEVATOR_NO_MERGE) {
			*req = q->last_merge;
			return ret;
		}
	}
	if (blk_queue_noxmerges(q))
		return ELEVATOR_NO_MERGE;
	__rq = elv_rqhash_find(q, bio->bi_iter.bi_sector);
	if (__rq && elv_bio_merge_ok(__rq, bio)) {
		*req = __rq;
		return ELEVATOR_BACK_MERGE;
	}
	if (e->type->ops.elevator_merge_fn)
		return e->type->ops.elevator_merge_fn(q, req, bio);
	return ELEVATOR_NO_MERGE;
}

void elv_merged_request(struct request_queue *q, struct request *rq, int type)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_merged_fn)
		e->type->ops.elevator_merged_fn(q, rq, type);
	if (type == ELEVATOR_BACK_MERGE)
		elv_rqhash_reposition(q, rq);
	q->last_merge = rq;
}

void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next)
{
	struct elevator_queue *e = q->elevator;
	bool next_sorted = next->cmd_flags & REQ_SORTED;

	if (next_sorted && e->type->ops.elevator_merge_req_fn)
		e->type->ops.elevator_merge_req_fn(q, rq, next);
	elv_rqhash_reposition(q, rq);
	if (next_sorted) {
		elv_rqhash_del(q, next);
		q->nr_sorted--;
	}
	q->last_merge = rq;
}

void elv_bio_merged(struct request_queue *q, struct request *rq, struct bio *bio)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_bio_merged_fn)
		e->type->ops.elevator_bio_merged_fn(q, rq, bio);
}

int elv_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_set_req_fn)
		return e->type->ops.elevator_set_req_fn(q, rq, bio, gfp_mask);
	return 0;
}

void elv_put_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_put_req_fn)
		e->type->ops.elevator_put_req_fn(rq);
}

int elv_may_queue(struct request_queue *q, unsigned int op, unsigned int op_flags)
{
	struct elevator_queue *e = q->elevator;

	if (e->type->ops.elevator_may_queue_fn)
		return e->type->ops.elevator_may_queue_fn(q, op, op_flags);
	return ELV_MQUEUE_MAY;
}

struct request *elv_former_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	return e->type->ops.elevator_former_req_fn ? e->type->ops.elevator_former_req_fn(q, rq) : nullptr;
}

struct request *elv_latter_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	return e->type->ops.elevator_latter_req_fn ? e->type->ops.elevator_latter_req_fn(q, rq) : nullptr;
}

void elv_completed_request(struct request_queue *q, struct request *rq)
{
	struct elevator_queue *e = q->elevator;

	if (rq->cmd_type == REQ_TYPE_FS && (rq->cmd_flags & REQ_STARTED)) {
		q->in_flight[rq_is_sync(rq)]--;
		if ((rq->cmd_flags & REQ_SORTED) && e->type->ops.elevator_completed_req_fn)
			e->type->ops.elevator_completed_req_fn(q, rq);
	}
}

void elv_requeue_request(struct request_queue *q, struct request *rq)
{
	if (rq->cmd_type == REQ_TYPE_FS && (rq->cmd_flags & REQ_STARTED)) {
		q->in_flight[rq_is_sync(rq)]--;
		if ((rq->cmd_flags & REQ_SORTED) && q->elevator->type->ops.elevator_deactivate_req_fn)
			q->elevator->type->ops.elevator_deactivate_req_fn(q, rq);
	}
	rq->cmd_flags &= ~REQ_STARTED;
	/* Adding it again counts it again: it is still the one pending request, not two. */
	if (rq->pm_counted) {
		rq->pm_counted = false;
		q->nr_pending--;
	}
	__elv_add_request(q, rq, ELEVATOR_INSERT_REQUEUE);
}

void elv_drain_elevator(struct request_queue *q)
{
	struct elevator_queue *e = q->elevator;

	while (e->type->ops.elevator_dispatch_fn(q, 1))
		;
	if (q->nr_sorted && drain_complaints > 0) {
		drain_complaints--;
		printk(KERN_ERR "%s: forced dispatching is broken (nr_sorted=%u), please report this\n",
		       e->type->elevator_name, q->nr_sorted);
	}
}

/* Merges rq into a queued request that ends where it starts; true when rq is gone. */
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq)
{
	struct request *__rq;
	bool ret = false;

	if (blk_queue_nomerges(q))
		return false;
	if (q->last_merge && blk_attempt_req_merge(q, q->last_merge, rq))
		return true;
	if (blk_queue_noxmerges(q))
		return false;
	for (;;) {
		__rq = elv_rqhash_find(q, blk_rq_pos(rq));
		if (!__rq || !blk_attempt_req_merge(q, __rq, rq))
			break;
		ret = true;
		rq = __rq;
	}
	return ret;
}

void __elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	/* Every way in is traced here: plug flushes and prepared requests as well as bios. */
	trace_block_rq_insert(q, rq);
	rq->q = q;
	/*
	 * The first normal request for a device that suspends, or has, wakes
	 * it. The request notes that it is counted: only a counted one uncounts
	 * itself when it is freed or given back.
	 */
	if (q->dev && !(rq->cmd_flags & REQ_PM) && !rq->pm_counted) {
		rq->pm_counted = true;
		if (q->nr_pending++ == 0 && (q->rpm_status == RPM_SUSPENDED || q->rpm_status == RPM_SUSPENDING))
			pm_request_resume(q->dev);
	}
	if (rq->cmd_flags & REQ_SOFTBARRIER) {
		if (rq->cmd_type == REQ_TYPE_FS) {
			q->end_sector = blk_rq_end_sector(rq);
			q->boundary_rq = rq;
		}
	} else if (!(rq->cmd_flags & REQ_ELVPRIV) &&
		   (where == ELEVATOR_INSERT_SORT || where == ELEVATOR_INSERT_SORT_MERGE)) {
		where = ELEVATOR_INSERT_BACK;
	}

	switch (where) {
	case ELEVATOR_INSERT_REQUEUE:
	case ELEVATOR_INSERT_FRONT:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		list_add(&rq->queuelist, &q->queue_head);
		break;
	case ELEVATOR_INSERT_BACK:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		elv_drain_elevator(q);
		list_add_tail(&rq->queuelist, &q->queue_head);
		/* The scheduler may have held requests back; do not delay them. */
		__blk_run_queue(q);
		break;
	case ELEVATOR_INSERT_SORT_MERGE:
		if (elv_attempt_insert_merge(q, rq))
			break;
		[[fallthrough]];
	case ELEVATOR_INSERT_SORT:
		BUG_ON(rq->cmd_type != REQ_TYPE_FS);
		rq->cmd_flags |= REQ_SORTED;
		q->nr_sorted++;
		if (rq_mergeable(rq)) {
			elv_rqhash_add(q, rq);
			if (!q->last_merge)
				q->last_merge = rq;
		}
		/* The scheduler may run the queue at once: rq is not ours any more. */
		q->elevator->type->ops.elevator_add_req_fn(q, rq);
		break;
	case ELEVATOR_INSERT_FLUSH:
		rq->cmd_flags |= REQ_SOFTBARRIER;
		blk_insert_flush(rq);
		break;
	default:
		printk(KERN_ERR "%s: bad insertion point %d\n", "__elv_add_request", where);
		BUG();
	}
}
EXPORT_SYMBOL(__elv_add_request);

void elv_add_request(struct request_queue *q, struct request *rq, int where)
{
	SpinLockIrqSave guard(*q->queue_lock);
	__elv_add_request(q, rq, where);
}
EXPORT_SYMBOL(elv_add_request);

} // extern "C"
