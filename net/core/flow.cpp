/*
 * The flow cache. Each processor keeps, per namespace, a hash table of flow
 * keys and the object a resolver found for each (the IPsec policy of a flow),
 * so that the next packet of the flow is a probe of processor-local memory.
 * Entries are valid while their generation is the namespace's and their
 * object's check agrees; stale entries are unlinked in softirq context and
 * destroyed later by a work item.
 *
 * A bottom-half-disabled section pins its task to the processor but lets
 * other tasks (and the flush tasklet) run there, and a resolver may sleep:
 * each processor's table has a local lock, held by a lookup from its first
 * probe to storing the resolver's result and by the flush of that table.
 */
#include <net/flow.h>
#include <net/xfrm.h>
#include <varno/net_namespace.h>
#include <varno/percpu.h>
#include <varno/cpumask.h>
#include <varno/cpu.h>
#include <varno/smp.h>
#include <varno/interrupt.h>
#include <varno/completion.h>
#include <varno/workqueue.h>
#include <varno/timer.h>
#include <varno/jiffies.h>
#include <varno/jhash.h>
#include <varno/random.h>
#include <varno/slab.h>
#include <varno/topology.h>
#include <varno/err.h>
#include <varno/printk.h>
#include <varno/bottom_half.h>
#include <varno/locallock.h>
#include <varno/export.h>

struct flow_cache_entry {
	union {
		struct hlist_node hlist;
		struct list_head gc_list;
	} u;
	struct net *net;
	u16 family;
	u8 dir;
	u32 genid;
	struct flowi key;
	// Null is an answer too: with a current genid it means that the resolver found no object.
	struct flow_cache_object *object;
};

struct flow_cache_percpu {
	struct local_irq_lock lock; /* the table's user on this processor */
	struct hlist_head *hash_table;
	int hash_count;
	u32 hash_rnd;
	// Raised by the rekey timer for every possible processor; the seed itself is replaced by the
	// next lookup there, under the lock.
	int hash_rnd_recalc;
	struct tasklet_struct flush_tasklet;
};

// Shared by one flush and the processors it waits for. It lives on the flushing task's stack, so a
// processor is done with it once it has dropped cpuleft, apart from the last one, which then
// completes.
struct flow_flush_info {
	struct flow_cache *cache;
	atomic_t cpuleft;
	struct completion completion;
};

struct flow_cache {
	u32 hash_shift;
	struct flow_cache_percpu *percpu;
	struct notifier_block hotcpu_notifier;
	int low_watermark;
	int high_watermark;
	struct timer_list rnd_timer;
	struct net *net;
};

namespace {

constexpr unsigned long FLOW_REKEY_PERIOD = 10 * 60 * HZ;

// One slab and one queue serve all namespaces: the first flow_cache_init creates them under
// flow_cachep_mutex, and flow_cache_fini leaves them in place.
constinit struct kmem_cache *flow_cachep;
constinit DEFINE_MUTEX(flow_cachep_mutex);
/*
 * The collector and the deferred flush: a namespace's teardown (itself on the
 * reclaim-safe "netns" queue) waits for both, so they run on a queue of that
 * kind too.
 */
constinit struct workqueue_struct *flow_cache_wq;

inline unsigned int flow_cache_hash_size(const struct flow_cache *fc)
{
	return 1U << fc->hash_shift;
}

/* The key words compared and hashed for a family; 0: the family is not cached. */
inline size_t flow_key_words(u16 family)
{
	switch (family) {
	case AF_INET:
		return sizeof(struct flowi4) / sizeof(u32);
	case AF_INET6:
		return sizeof(struct flowi6) / sizeof(u32);
	}
	return 0;
}
static_assert(sizeof(struct flowi4) % sizeof(u32) == 0 && sizeof(struct flowi6) % sizeof(u32) == 0);

// Compares raw words, so every byte of the family's structure counts, padding included; equal
// flows match only if their keys were filled alike.
inline bool flow_key_equal(const struct flowi *a, const struct flowi *b, size_t words)
{
	const u32 *k1 = reinterpret_cast<const u32 *>(a), *k2 = reinterpret_cast<const u32 *>(b);

	for (size_t i = 0; i < words; i++)
		if (k1[i] != k2[i])
			return false;
	return true;
}

// The bucket depends on this processor's hash_rnd, so an entry can be found only while the seed it
// was linked under stays.
inline u32 flow_hash_code(const struct flow_cache *fc, const struct flow_cache_percpu *fcp,
			  const struct flowi *key, size_t words)
{
	return jhash2(reinterpret_cast<const u32 *>(key), (u32)words, fcp->hash_rnd) &
	       (flow_cache_hash_size(fc) - 1);
}

// An object's check() is asked only when the generations agree. A null object of the current
// generation is valid, so negative answers survive a flush.
bool flow_entry_valid(const struct flow_cache_entry *fle, const struct netns_xfrm *xfrm)
{
	if (atomic_read(&xfrm->flow_cache_genid) != (int)fle->genid)
		return false;
	if (fle->object && !fle->object->ops->check(fle->object))
		return false;
	return true;
}

void flow_entry_kill(struct flow_cache_entry *fle)
{
	if (fle->object)
		fle->object->ops->delete_(fle->object);
	kmem_cache_free(flow_cachep, fle);
}

void flow_cache_gc_task(struct work_struct *work)
{
	struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_gc_work);
	struct list_head gc_list;
	struct flow_cache_entry *fce, *n;

	INIT_LIST_HEAD(&gc_list);
	spin_lock_bh(&xfrm->flow_cache_gc_lock);
	list_splice_tail_init(&xfrm->flow_cache_gc_list, &gc_list);
	spin_unlock_bh(&xfrm->flow_cache_gc_lock);
	list_for_each_entry_safe(fce, n, &gc_list, u.gc_list) {
		// This frees the entry, hence the safe iterator. The count falls only afterwards, so it
		// covers entries being destroyed as well as those waiting.
		flow_entry_kill(fce);
		atomic_dec(&xfrm->flow_cache_gc_count);
	}
}

// Hands a private list of unlinked entries to the collector. The callers have taken them out of
// the table but not out of hash_count, which is corrected here, so deleted must be the length of
// gc_list.
void flow_cache_queue_garbage(struct flow_cache_percpu *fcp, int deleted, struct list_head *gc_list,
			      struct netns_xfrm *xfrm)
{
	if (!deleted)
		return;
	// Counted before the splice, or the collector could destroy an entry and decrement before it
	// was added.
	atomic_add(deleted, &xfrm->flow_cache_gc_count);
	fcp->hash_count -= deleted;
	spin_lock_bh(&xfrm->flow_cache_gc_lock);
	list_splice_tail(gc_list, &xfrm->flow_cache_gc_list);
	spin_unlock_bh(&xfrm->flow_cache_gc_lock);
	queue_work(flow_cache_wq, &xfrm->flow_cache_gc_work);
}

/* Keep the first shrink_to valid entries of every bucket; the rest go to the garbage. */
void __flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp, int shrink_to)
{
	struct netns_xfrm *xfrm = net_xfrm(fc->net);
	struct flow_cache_entry *fle;
	struct hlist_node *tmp;
	struct list_head gc_list;
	int deleted = 0;

	INIT_LIST_HEAD(&gc_list);
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
		int saved = 0;

		hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
			// New entries are linked at the head, so those kept are the most recently added. With
			// shrink_to 0 the test fails at once and every entry goes, valid or not.
			if (saved < shrink_to && flow_entry_valid(fle, xfrm)) {
				saved++;
			} else {
				deleted++;
				hlist_del(&fle->u.hlist);
				list_add_tail(&fle->u.gc_list, &gc_list);
			}
		}
	}
	flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);
}

void flow_cache_shrink(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
	// With 1024 buckets and a low watermark of 2048 this keeps at most 2 entries a bucket.
	__flow_cache_shrink(fc, fcp, fc->low_watermark / (int)flow_cache_hash_size(fc));
}

// Under a new seed the entries already linked would be looked for in other buckets, so the table
// is emptied in the same step. The caller holds its lock.
void flow_new_hash_rnd(struct flow_cache *fc, struct flow_cache_percpu *fcp)
{
	get_random_bytes(&fcp->hash_rnd, sizeof(u32));
	fcp->hash_rnd_recalc = 0;
	__flow_cache_shrink(fc, fcp, 0);
}

// Only raises flags, leaving each table to its own processor. It arms itself again, which is why
// teardown uses del_timer_sync.
void flow_cache_new_hashrnd(unsigned long arg)
{
	auto *fc = reinterpret_cast<struct flow_cache *>(arg);
	int i;

	for_each_possible_cpu(i)
		per_cpu_ptr(fc->percpu, i)->hash_rnd_recalc = 1;
	mod_timer(&fc->rnd_timer, jiffies + FLOW_REKEY_PERIOD);
}

/* Unlink every stale entry of this processor's table and report to the flush that waits. */
void flow_cache_flush_tasklet(unsigned long data)
{
	auto *info = reinterpret_cast<struct flow_flush_info *>(data);
	struct flow_cache *fc = info->cache;
	struct netns_xfrm *xfrm = net_xfrm(fc->net);
	struct flow_cache_percpu *fcp = this_cpu_ptr(fc->percpu);
	struct flow_cache_entry *fle;
	struct hlist_node *tmp;
	struct list_head gc_list;
	int deleted = 0;

	INIT_LIST_HEAD(&gc_list);
	// A lookup on this processor may be asleep in its resolver with an entry in hand; the flush
	// waits here until that entry is filled in.
	__local_lock(&fcp->lock);
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++) {
		hlist_for_each_entry_safe(fle, tmp, &fcp->hash_table[i], u.hlist) {
			if (flow_entry_valid(fle, xfrm))
				continue;
			deleted++;
			hlist_del(&fle->u.hlist);
			list_add_tail(&fle->u.gc_list, &gc_list);
		}
	}
	flow_cache_queue_garbage(fcp, deleted, &gc_list, xfrm);
	__local_unlock(&fcp->lock);
	// Comes last, after the unlock: info is on the flusher's stack and may be gone once the
	// completion wakes it.
	if (atomic_dec_and_test(&info->cpuleft))
		complete(&info->completion);
}

/* Run from another processor's interrupt: let its tasklet do the flush. */
void flow_cache_flush_per_cpu(void *data)
{
	auto *info = static_cast<struct flow_flush_info *>(data);
	struct tasklet_struct *tasklet = &this_cpu_ptr(info->cache->percpu)->flush_tasklet;

	// One data word per tasklet is enough, because flow_flush_sem lets a single flush run per
	// namespace.
	tasklet->data = (unsigned long)info;
	tasklet_schedule(tasklet);
}

// A peek without the table's lock. A null table counts as empty, so a flush is not sent to a
// processor whose table and tasklet were not set up.
bool flow_cache_percpu_empty(struct flow_cache *fc, int cpu)
{
	struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);

	if (!fcp->hash_table)
		return true;
	for (unsigned int i = 0; i < flow_cache_hash_size(fc); i++)
		if (!hlist_empty(&fcp->hash_table[i]))
			return false;
	return true;
}

void flow_cache_flush_task(struct work_struct *work)
{
	struct netns_xfrm *xfrm = container_of(work, struct netns_xfrm, flow_cache_flush_work);

	flow_cache_flush(xfrm->net);
}

int flow_cache_cpu_prepare(struct flow_cache *fc, int cpu)
{
	struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, cpu);
	size_t sz = sizeof(struct hlist_head) * flow_cache_hash_size(fc);

	// A table outlives its processor going offline; when the processor returns, the table is found
	// here and kept.
	if (!fcp->hash_table) {
		fcp->hash_table = static_cast<struct hlist_head *>(kzalloc_node(sz, GFP_KERNEL, cpu_to_node(cpu)));
		if (!fcp->hash_table) {
			pr_err("NET: failed to allocate flow cache sz %zu\n", sz);
			return -ENOMEM;
		}
		fcp->hash_rnd_recalc = 1;
		fcp->hash_count = 0;
		tasklet_init(&fcp->flush_tasklet, flow_cache_flush_tasklet, 0);
	}
	return 0;
}

int flow_cache_cpu(struct notifier_block *nfb, unsigned long action, void *hcpu)
{
	struct flow_cache *fc = container_of(nfb, struct flow_cache, hotcpu_notifier);
	int cpu = (int)(unsigned long)hcpu;

	switch (action) {
	case CPU_UP_PREPARE:
	case CPU_UP_PREPARE | CPU_TASKS_FROZEN: {
		int res = flow_cache_cpu_prepare(fc, cpu);

		if (res)
			return notifier_from_errno(res);
		break;
	}
	case CPU_DEAD:
	case CPU_DEAD_FROZEN:
		// The dead processor runs no lookups and no tasklet, so its entries are put in the garbage
		// from here.
		__flow_cache_shrink(fc, per_cpu_ptr(fc->percpu, cpu), 0);
		break;
	}
	return NOTIFIER_RESULT_OK;
}

void flow_cache_free_tables(struct flow_cache *fc)
{
	int i;

	for_each_possible_cpu(i) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);

		kfree(fcp->hash_table);
		fcp->hash_table = nullptr;
	}
}

} // namespace

// Finds or makes the object for a flow on this processor. On a miss the resolver's answer is both
// cached and returned, so it must carry one reference for the entry and one for the caller. The
// result may be null (no object) or an error pointer, -ENOBUFS when too much garbage is waiting.
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
					    flow_resolve_t resolver, void *ctx)
{
	struct netns_xfrm *xfrm = net_xfrm(net);
	struct flow_cache *fc = xfrm->flow_cache_global;
	struct flow_cache_percpu *fcp;
	struct flow_cache_entry *fle = nullptr, *tfle;
	struct flow_cache_object *flo;
	size_t keysize = flow_key_words(family);
	unsigned int hash;
	bool locked = false;

	local_bh_disable();
	fcp = this_cpu_ptr(fc->percpu);
	if (!keysize || !fcp->hash_table)
		goto nocache;
	__local_lock(&fcp->lock);
	locked = true;
	// Must come before the hash is computed, as it changes the seed and empties the table.
	if (fcp->hash_rnd_recalc)
		flow_new_hash_rnd(fc, fcp);
	hash = flow_hash_code(fc, fcp, key, keysize);
	hlist_for_each_entry(tfle, &fcp->hash_table[hash], u.hlist) {
		if (tfle->net == net && tfle->family == family && tfle->dir == dir &&
		    flow_key_equal(key, &tfle->key, keysize)) {
			fle = tfle;
			break;
		}
	}
	if (unlikely(!fle)) {
		if (fcp->hash_count > fc->high_watermark)
			flow_cache_shrink(fc, fcp);
		// A brake for when the collector falls behind: with 4 processors online and a high
		// watermark of 4096 the limit is 2 * 4 * 4096 = 32768 entries.
		if (atomic_read(&xfrm->flow_cache_gc_count) > 2 * (int)num_online_cpus() * fc->high_watermark) {
			flo = static_cast<struct flow_cache_object *>(ERR_PTR(-ENOBUFS));
			goto ret_object;
		}
		// Failure is not an error: fle stays null and the flow is resolved without being cached.
		fle = static_cast<struct flow_cache_entry *>(kmem_cache_alloc(flow_cachep, GFP_ATOMIC));
		if (fle) {
			fle->net = net;
			fle->family = family;
			fle->dir = dir;
			memcpy(&fle->key, key, keysize * sizeof(u32));
			fle->object = nullptr;
			hlist_add_head(&fle->u.hlist, &fcp->hash_table[hash]);
			fcp->hash_count++;
		}
	} else if (likely((int)fle->genid == atomic_read(&xfrm->flow_cache_genid))) {
		// A null object here is a remembered negative answer, returned without asking the
		// resolver.
		flo = fle->object;
		if (!flo)
			goto ret_object;
		// If get() refuses with null, control falls through to the resolver, which is handed the
		// old object.
		flo = flo->ops->get(flo);
		if (flo)
			goto ret_object;
	} else if (fle->object) {
		flo = fle->object;
		flo->ops->delete_(flo);
		fle->object = nullptr;
	}

nocache:
	flo = nullptr;
	if (fle) {
		// The old object passes to the resolver, so the entry must not keep a pointer to it.
		flo = fle->object;
		fle->object = nullptr;
	}
	flo = resolver(net, key, family, dir, flo, ctx);
	if (fle) {
		fle->genid = (u32)atomic_read(&xfrm->flow_cache_genid);
		// On an error the entry keeps a null object and a genid one behind, 6 when the namespace
		// is at 7, so the next lookup resolves again.
		if (!IS_ERR(flo))
			fle->object = flo;
		else
			fle->genid--;
	} else if (!IS_ERR_OR_NULL(flo)) {
		// With no entry to own it, the cache's reference is given back and the caller's remains.
		flo->ops->delete_(flo);
	}
ret_object:
	if (locked)
		__local_unlock(&fcp->lock);
	local_bh_enable();
	return flo;
}
EXPORT_SYMBOL(flow_cache_lookup);

// Unlinks the stale entries of every online processor and waits until all have reported. Valid
// entries stay, so the caller must first have moved the generation on or made the objects fail
// check(). It sleeps.
void flow_cache_flush(struct net *net)
{
	struct netns_xfrm *xfrm = net_xfrm(net);
	struct flow_flush_info info;
	struct cpumask mask;
	bool self;
	int i;

	get_online_cpus();
	mutex_lock(&xfrm->flow_flush_sem);
	cpumask_clear(&mask);
	for_each_online_cpu(i)
		if (!flow_cache_percpu_empty(xfrm->flow_cache_global, i))
			cpumask_set_cpu((unsigned int)i, &mask);
	if (cpumask_empty(&mask))
		goto done;
	info.cache = xfrm->flow_cache_global;
	atomic_set(&info.cpuleft, (int)cpumask_weight(&mask));
	init_completion(&info.completion);

	/*
	 * This processor's own table is flushed here, pinned to it but
	 * preemptible: the flush hands its garbage to a work item, and queueing
	 * work takes a sleeping lock.
	 */
	local_bh_disable();
	migrate_disable();
	// smp_call_function_many needs preemption off. Whether this processor is in the mask is
	// settled only now, since the task could have moved while the mask was built.
	preempt_disable();
	self = cpumask_test_cpu((int)smp_processor_id(), &mask);
	cpumask_clear_cpu((int)smp_processor_id(), &mask);
	smp_call_function_many(&mask, flow_cache_flush_per_cpu, &info, false);
	preempt_enable();
	if (self)
		flow_cache_flush_tasklet((unsigned long)&info);
	migrate_enable();
	local_bh_enable();
	wait_for_completion(&info.completion);
done:
	mutex_unlock(&xfrm->flow_flush_sem);
	put_online_cpus();
}
EXPORT_SYMBOL(flow_cache_flush);

// Does not wait for the flush. A request made while the work is still pending adds nothing, as one
// run serves both.
void flow_cache_flush_deferred(struct net *net)
{
	queue_work(flow_cache_wq, &net_xfrm(net)->flow_cache_flush_work);
}
EXPORT_SYMBOL(flow_cache_flush_deferred);

int flow_cache_init(struct net *net)
{
	struct netns_xfrm *xfrm = net_xfrm(net);
	int i;

	{
		MutexGuard g(flow_cachep_mutex);

		if (!flow_cachep)
			flow_cachep = kmem_cache_create("flow_cache", sizeof(struct flow_cache_entry), 0,
							SLAB_PANIC, nullptr);
		if (!flow_cache_wq)
			flow_cache_wq = alloc_workqueue("flow_cache", WQ_MEM_RECLAIM, 0);
		if (!flow_cache_wq)
			return -ENOMEM;
	}
	spin_lock_init(&xfrm->flow_cache_gc_lock);
	INIT_LIST_HEAD(&xfrm->flow_cache_gc_list);
	INIT_WORK(&xfrm->flow_cache_gc_work, flow_cache_gc_task);
	INIT_WORK(&xfrm->flow_cache_flush_work, flow_cache_flush_task);
	mutex_init(&xfrm->flow_flush_sem);
	atomic_set(&xfrm->flow_cache_gc_count, 0);

	auto *fc = static_cast<struct flow_cache *>(kzalloc(sizeof(struct flow_cache), GFP_KERNEL));

	if (!fc)
		return -ENOMEM;
	fc->net = net;
	fc->hash_shift = 10;
	fc->low_watermark = 2 * (int)flow_cache_hash_size(fc);
	fc->high_watermark = 4 * (int)flow_cache_hash_size(fc);
	fc->percpu = alloc_percpu(struct flow_cache_percpu);
	if (!fc->percpu) {
		kfree(fc);
		return -ENOMEM;
	}
	for_each_possible_cpu(i)
		local_irq_lock_init_one(&per_cpu_ptr(fc->percpu, i)->lock);
	xfrm->flow_cache_global = fc;

	// Held from the loop to the registration, so that no processor comes up between them without
	// getting a table.
	cpu_maps_update_begin();
	for_each_online_cpu(i) {
		if (flow_cache_cpu_prepare(fc, i)) {
			cpu_maps_update_done();
			flow_cache_free_tables(fc);
			free_percpu(fc->percpu);
			kfree(fc);
			xfrm->flow_cache_global = nullptr;
			return -ENOMEM;
		}
	}
	fc->hotcpu_notifier.notifier_call = flow_cache_cpu;
	__register_cpu_notifier(&fc->hotcpu_notifier);
	cpu_maps_update_done();

	setup_timer(&fc->rnd_timer, flow_cache_new_hashrnd, (unsigned long)fc);
	fc->rnd_timer.expires = jiffies + FLOW_REKEY_PERIOD;
	add_timer(&fc->rnd_timer);
	return 0;
}
EXPORT_SYMBOL(flow_cache_init);

void flow_cache_fini(struct net *net)
{
	struct netns_xfrm *xfrm = net_xfrm(net);
	struct flow_cache *fc = xfrm->flow_cache_global;

	if (!fc)
		return;
	// What could start new work is stopped first: the timer, then the hotplug callback.
	del_timer_sync(&fc->rnd_timer);
	unregister_cpu_notifier(&fc->hotcpu_notifier);
	/* A deferred flush still to come would walk the tables emptied below. */
	flush_work(&xfrm->flow_cache_flush_work);
	/* Every entry goes to the garbage, which is then destroyed here. */
	int i;

	for_each_possible_cpu(i) {
		struct flow_cache_percpu *fcp = per_cpu_ptr(fc->percpu, i);

		if (fcp->hash_table) {
			local_bh_disable();
			__flow_cache_shrink(fc, fcp, 0);
			local_bh_enable();
		}
		tasklet_kill(&fcp->flush_tasklet);
	}
	flush_work(&xfrm->flow_cache_gc_work);
	// Run directly for whatever is still listed once the work has finished; the entries must be
	// gone before the tables and the cache are.
	flow_cache_gc_task(&xfrm->flow_cache_gc_work);
	flow_cache_free_tables(fc);
	free_percpu(fc->percpu);
	kfree(fc);
	xfrm->flow_cache_global = nullptr;
}
EXPORT_SYMBOL(flow_cache_fini);
