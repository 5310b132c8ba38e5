/*
 * The "mq" directory of a multi-queue disk: one directory per mapped
 * hardware queue ("mq/0" ...) with its counters, tags and processors, and
 * in it one directory per processor it serves ("mq/0/cpu0" ...).
 */
#include <varno/blk-mq.h>
#include <varno/blkdev.h>
#include <varno/device.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <varno/sprintf.h>
#include <varno/lock_guard.h>
#include <varno/export.h>
#include <varno/errno.h>
#include "blk.h"

namespace {

// Turns reads and writes of sysfs attributes into calls on software and hardware queue contexts,
// and adds and removes the kobjects that carry those attributes. An access enters through the
// sysfs_ops of the object's kobj_type, which recovers context and entry with container_of, takes
// the queue's sysfs_lock, refuses a dying queue and calls the entry's handler. blk_mq_sysfs_init
// and blk_mq_hctx_kobj_init must run before blk_mq_register_dev, which adds the kobjects parent
// first and then sets mq_sysfs_init_done. That flag gates blk_mq_sysfs_unregister and
// blk_mq_sysfs_register, which take down and re-add the hardware queues' directories while "mq"
// stays.
struct blk_mq_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_ctx *, char *);
	ssize_t (*store)(struct blk_mq_ctx *, const char *, size_t);
};

// The handlers take a hardware context here, so an entry of this type may only hang from a kobject
// whose type uses blk_mq_hw_sysfs_ops; the other ops would cast it to the wrong struct.
struct blk_mq_hw_ctx_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct blk_mq_hw_ctx *, char *);
	ssize_t (*store)(struct blk_mq_hw_ctx *, const char *, size_t);
};

/* The memory belongs to the queue, the context and the software queues. */
void blk_mq_sysfs_release(struct kobject *kobj) {}

// Both container_of calls rely on the kobject being embedded in a blk_mq_ctx and the attribute in
// a blk_mq_ctx_sysfs_entry; nothing checks this at run time.
ssize_t blk_mq_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
	struct request_queue *q = ctx->queue;

	if (!entry->show)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	// Tested with sysfs_lock held, and the lock stays held through the handler, so handlers need
	// not take it themselves.
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->show(ctx, page);
}

ssize_t blk_mq_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct blk_mq_ctx_sysfs_entry, attr);
	struct blk_mq_ctx *ctx = container_of(kobj, struct blk_mq_ctx, kobj);
	struct request_queue *q = ctx->queue;

	// None of the entries in ctx_entries has a store handler, so a write to one of them ends here
	// with -EIO.
	if (!entry->store)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->store(ctx, page, length);
}

ssize_t blk_mq_hw_sysfs_show(struct kobject *kobj, struct attribute *attr, char *page)
{
	auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	struct request_queue *q = hctx->queue;

	if (!entry->show)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->show(hctx, page);
}

ssize_t blk_mq_hw_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
	auto *entry = container_of(attr, struct blk_mq_hw_ctx_sysfs_entry, attr);
	struct blk_mq_hw_ctx *hctx = container_of(kobj, struct blk_mq_hw_ctx, kobj);
	struct request_queue *q = hctx->queue;

	if (!entry->store)
		return -EIO;
	MutexGuard guard(q->sysfs_lock);
	if (blk_queue_dying(q))
		return -ENOENT;
	return entry->store(hctx, page, length);
}

ssize_t ctx_dispatched_show(struct blk_mq_ctx *ctx, char *page)
{
	// Index 1 is printed before index 0, so the columns run opposite to the array;
	// ctx_completed_show uses the same order.
	return sprintf(page, "%lu %lu\n", ctx->rq_dispatched[1], ctx->rq_dispatched[0]);
}

ssize_t ctx_merged_show(struct blk_mq_ctx *ctx, char *page) { return sprintf(page, "%lu\n", ctx->rq_merged); }

ssize_t ctx_completed_show(struct blk_mq_ctx *ctx, char *page)
{
	return sprintf(page, "%lu %lu\n", ctx->rq_completed[1], ctx->rq_completed[0]);
}

ssize_t ctx_rq_list_show(struct blk_mq_ctx *ctx, char *page)
{
	// sysfs_list_show takes no lock of its own, so the list's lock is held here for the whole
	// walk. It nests inside the sysfs_lock taken by blk_mq_sysfs_show.
	SpinLock guard(ctx->lock);
	return sysfs_list_show(page, &ctx->rq_list, "CTX pending");
}

ssize_t hctx_queued_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->queued); }

ssize_t hctx_run_show(struct blk_mq_hw_ctx *hctx, char *page) { return sprintf(page, "%lu\n", hctx->run); }

// One line per bucket, labelled 0, 1, 2, 4, 8, 16 and "32+". Bucket i from 1 to 5 gets the label 1
// << (i - 1), so dispatched[3] is shown beside 4; dispatched[6] is the open-ended last one.
ssize_t hctx_dispatched_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	int n = sprintf(page, "%8u\t%lu\n", 0U, hctx->dispatched[0]);

	for (unsigned int i = 1; i < 6; i++)
		n += sprintf(page + n, "%8u\t%lu\n", 1U << (i - 1), hctx->dispatched[i]);
	n += sprintf(page + n, "%8u+\t%lu\n", 1U << 5, hctx->dispatched[6]);
	return n;
}

ssize_t hctx_pending_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	SpinLock guard(hctx->lock);
	return sysfs_list_show(page, &hctx->dispatch, "HCTX pending");
}

ssize_t hctx_tags_show(struct blk_mq_hw_ctx *hctx, char *page) { return blk_mq_tag_sysfs_show(hctx->tags, page); }

ssize_t hctx_cpus_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	unsigned int cpu;
	int n = 0;

	// n is still 0 for the first processor only, which is what leaves out its separator:
	// processors 0 and 2 give "0, 2".
	for_each_cpu(cpu, &hctx->cpumask)
		n += sprintf(page + n, n ? ", %u" : "%u", cpu);
	n += sprintf(page + n, "\n");
	return n;
}

ssize_t hctx_active_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	// A relaxed load gives an untorn value but no ordering with other fields, so the number is
	// just a snapshot.
	return sprintf(page, "%u\n", (unsigned int)__atomic_load_n(&hctx->nr_active, __ATOMIC_RELAXED));
}

ssize_t hctx_io_poll_show(struct blk_mq_hw_ctx *hctx, char *page)
{
	return sprintf(page, "considered=%lu, invoked=%lu, success=%lu\n", hctx->poll_considered,
		       hctx->poll_invoked, hctx->poll_success);
}

// Whatever is written clears the three counters; the text is not parsed. Returning size reports
// the whole write as consumed, so the writer does not retry the rest.
ssize_t hctx_io_poll_store(struct blk_mq_hw_ctx *hctx, const char *page, size_t size)
{
	hctx->poll_considered = hctx->poll_invoked = hctx->poll_success = 0;
	return (ssize_t)size;
}

// default_ctx_attrs picks these by index, so an entry added here shows up only once its attr is
// listed there too.
constinit struct blk_mq_ctx_sysfs_entry ctx_entries[] = {
	{.attr = {.name = "dispatched", .mode = 0444}, .show = ctx_dispatched_show, .store = nullptr},
	{.attr = {.name = "merged", .mode = 0444}, .show = ctx_merged_show, .store = nullptr},
	{.attr = {.name = "completed", .mode = 0444}, .show = ctx_completed_show, .store = nullptr},
	{.attr = {.name = "rq_list", .mode = 0444}, .show = ctx_rq_list_show, .store = nullptr},
};

constinit struct blk_mq_hw_ctx_sysfs_entry hctx_entries[] = {
	{.attr = {.name = "queued", .mode = 0444}, .show = hctx_queued_show, .store = nullptr},
	{.attr = {.name = "run", .mode = 0444}, .show = hctx_run_show, .store = nullptr},
	{.attr = {.name = "dispatched", .mode = 0444}, .show = hctx_dispatched_show, .store = nullptr},
	{.attr = {.name = "pending", .mode = 0444}, .show = hctx_pending_show, .store = nullptr},
	{.attr = {.name = "tags", .mode = 0444}, .show = hctx_tags_show, .store = nullptr},
	{.attr = {.name = "cpu_list", .mode = 0444}, .show = hctx_cpus_show, .store = nullptr},
	{.attr = {.name = "active", .mode = 0444}, .show = hctx_active_show, .store = nullptr},
	{.attr = {.name = "io_poll", .mode = 0644}, .show = hctx_io_poll_show, .store = hctx_io_poll_store},
};

constinit struct attribute *default_ctx_attrs[] = {
	&ctx_entries[0].attr, &ctx_entries[1].attr, &ctx_entries[2].attr, &ctx_entries[3].attr, nullptr,
};

// The list must end in nullptr, which is how sysfs finds its end.
constinit struct attribute *default_hw_ctx_attrs[] = {
	&hctx_entries[0].attr, &hctx_entries[1].attr, &hctx_entries[2].attr, &hctx_entries[3].attr,
	&hctx_entries[4].attr, &hctx_entries[5].attr, &hctx_entries[6].attr, &hctx_entries[7].attr,
	nullptr,
};

constinit const struct sysfs_ops blk_mq_sysfs_ops = {
	.show = blk_mq_sysfs_show,
	.store = blk_mq_sysfs_store,
};

constinit const struct sysfs_ops blk_mq_hw_sysfs_ops = {
	.show = blk_mq_hw_sysfs_show,
	.store = blk_mq_hw_sysfs_store,
};

// The "mq" kobject sits in the request_queue, not in a blk_mq_ctx, so the container_of in
// blk_mq_sysfs_show would not fit it. It has no default attributes, so none of those lead there.
constinit const struct kobj_type blk_mq_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_sysfs_ops,
	.default_attrs = nullptr,
};

constinit const struct kobj_type blk_mq_ctx_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_sysfs_ops,
	.default_attrs = default_ctx_attrs,
};

constinit const struct kobj_type blk_mq_hw_ktype = {
	.release = blk_mq_sysfs_release,
	.sysfs_ops = &blk_mq_hw_sysfs_ops,
	.default_attrs = default_hw_ctx_attrs,
};

// Takes the directories down without dropping the kobjects' own references, so
// blk_mq_register_hctx can add them again. It finds the children through ctxs and nr_ctx, so it
// must run while these still describe the mapping that was registered.
void blk_mq_unregister_hctx(struct blk_mq_hw_ctx *hctx)
{
	if (!hctx->nr_ctx)
		return;
	// Children go before their parent. The state_in_sysfs tests let this run on a context that was
	// never added or is already removed, as happens after a failed registration.
	for (unsigned int i = 0; i < hctx->nr_ctx; i++)
		if (hctx->ctxs[i]->kobj.state_in_sysfs)
			kobject_del(&hctx->ctxs[i]->kobj);
	if (hctx->kobj.state_in_sysfs)
		kobject_del(&hctx->kobj);
}

int blk_mq_register_hctx(struct blk_mq_hw_ctx *hctx)
{
	struct request_queue *q = hctx->queue;

	// A hardware queue with no software queues gets no directory, and that counts as success.
	if (!hctx->nr_ctx)
		return 0;
	int ret = kobject_add(&hctx->kobj, &q->mq_kobj, "%u", hctx->queue_num);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < hctx->nr_ctx; i++) {
		struct blk_mq_ctx *ctx = hctx->ctxs[i];

		ret = kobject_add(&ctx->kobj, &hctx->kobj, "cpu%u", ctx->cpu);
		if (ret) {
			// Undoes just the children already added: a failure at i = 2 deletes 1 and then 0, and
			// the parent last. The caller sees either the whole subtree or none of it.
			while (i--)
				kobject_del(&hctx->ctxs[i]->kobj);
			kobject_del(&hctx->kobj);
			return ret;
		}
	}
	return 0;
}

/* Removes every directory; also the undo of a registration that failed after "mq" was added. */
void __blk_mq_unregister_dev(struct device *dev, struct request_queue *q)
{
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		struct blk_mq_hw_ctx *hctx = q->queue_hw_ctx[i];

		blk_mq_unregister_hctx(hctx);
		// These puts drop the references from kobject_init, also for queues that had no directory.
		// The release function is empty, so the memory stays with its owners.
		for (unsigned int j = 0; j < hctx->nr_ctx; j++)
			kobject_put(&hctx->ctxs[j]->kobj);
		kobject_put(&hctx->kobj);
	}
	// Sent before kobject_del, while the object still has its place in the tree, since the event
	// carries its path.
	kobject_uevent(&q->mq_kobj, KOBJ_REMOVE);
	kobject_del(&q->mq_kobj);
	kobject_put(&q->mq_kobj);
	// Pairs with the get_device in blk_mq_register_dev.
	put_device(dev);
	q->mq_sysfs_init_done = false;
}

} // namespace

extern "C" {

/*
 * A list of requests as "name:\n" and one "\t%p\n" line each (18 bytes are
 * kept for a line); a list that does not fit ends in "\t...\n" and the text
 * never passes a page less one byte. Every line that fits is shown; when not
 * even the marker fits after the last of them, that line gives way to it.
 */
ssize_t sysfs_list_show(char *page, struct list_head *list, const char *msg)
{
	constexpr int size = 4096 - 1;	/* the room for the whole text */
	constexpr int rq_len = 18;	/* "\t", 16 hex digits, "\n" */
	struct request *rq;
	int len = snprintf(page, size, "%s:\n", msg);

	list_for_each_entry(rq, list, queuelist) {
		if (len + rq_len > size) {
			// For "CTX pending" the heading takes 13 bytes and 226 lines bring len to 4081.
			// Another 18 would pass 4095, but the 5 bytes of the marker fit, so the text ends at
			// 4086 with no line given up. Only a len above 4090 makes the last line give way.
			if (len + 5 > size)
				len -= rq_len;
			len += snprintf(page + len, size - len, "\t...\n");
			break;
		}
		len += snprintf(page + len, size - len, "\t%p\n", rq);
	}
	return len;
}

void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx)
{
	kobject_init(&hctx->kobj, &blk_mq_hw_ktype);
}
EXPORT_SYMBOL(blk_mq_hctx_kobj_init);

// Covers the "mq" object and the software queues; each hardware context needs its own
// blk_mq_hctx_kobj_init call.
void blk_mq_sysfs_init(struct request_queue *q)
{
	kobject_init(&q->mq_kobj, &blk_mq_ktype);
	for (unsigned int cpu = 0; cpu < q->nr_queues; cpu++)
		kobject_init(&q->queue_ctx[cpu].kobj, &blk_mq_ctx_ktype);
}
EXPORT_SYMBOL(blk_mq_sysfs_init);

int blk_mq_register_dev(struct device *dev, struct request_queue *q)
{
	/* The contexts' directories must not change under a CPU-map rebuild. */
	blk_mq_disable_hotplug();
	// Keeps the parent device referenced for as long as "mq" is registered; the failure path below
	// and __blk_mq_unregister_dev give it back.
	get_device(dev);
	int ret = kobject_add(&q->mq_kobj, &dev->kobj, "%s", "mq");
	if (ret) {
		put_device(dev);
		blk_mq_enable_hotplug();
		return ret;
	}
	kobject_uevent(&q->mq_kobj, KOBJ_ADD);
	for (unsigned int i = 0; i < q->nr_hw_queues; i++) {
		ret = blk_mq_register_hctx(q->queue_hw_ctx[i]);
		if (ret) {
			// Called directly because blk_mq_unregister_dev would do nothing here:
			// mq_sysfs_init_done is not set yet. Hotplug is also already disabled at this point.
			__blk_mq_unregister_dev(dev, q);
			blk_mq_enable_hotplug();
			return ret;
		}
	}
	q->mq_sysfs_init_done = true;
	blk_mq_enable_hotplug();
	return 0;
}
EXPORT_SYMBOL(blk_mq_register_dev);

void blk_mq_unregister_dev(struct device *dev, struct request_queue *q)
{
	blk_mq_disable_hotplug();
	// The flag is cleared by the teardown, so a second call, or one without a successful
	// registration, does not drop the references twice.
	if (q->mq_sysfs_init_done)
		__blk_mq_unregister_dev(dev, q);
	blk_mq_enable_hotplug();
}
EXPORT_SYMBOL(blk_mq_unregister_dev);

void blk_mq_sysfs_unregister(struct request_queue *q)
{
	if (!q->mq_sysfs_init_done)
		return;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		blk_mq_unregister_hctx(q->queue_hw_ctx[i]);
}
EXPORT_SYMBOL(blk_mq_sysfs_unregister);

// Counterpart of blk_mq_sysfs_unregister. Before "mq" is registered there is no parent to add to,
// so it reports success and leaves the work to blk_mq_register_dev. On an error the flag stays
// set, so a later unregister still removes the queues added before the failing one.
int blk_mq_sysfs_register(struct request_queue *q)
{
	if (!q->mq_sysfs_init_done)
		return 0;
	for (unsigned int i = 0; i < q->nr_hw_queues; i++)
		if (int ret = blk_mq_register_hctx(q->queue_hw_ctx[i]))
			return ret;
	return 0;
}
EXPORT_SYMBOL(blk_mq_sysfs_register);

} // extern "C"
