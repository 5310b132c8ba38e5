/*
 * Process identifiers: the per-namespace number bitmaps, the global hash
 * from (number, namespace) to struct pid, allocation and freeing of pid
 * objects, linking tasks to them and the lookups in both directions.
 *
 * Numbers are taken from the bitmaps with atomic bit operations and no lock;
 * pidmap_lock only serialises the hash chains, the nr_hashed counts and the
 * installation of bitmap pages. Lookups run under RCU: a pid that is
 * unhashed stays readable until a grace period has passed.
 */
#include <varno/pid.h>
#include <varno/pid_namespace.h>
#include <varno/spinlock_rt_inline.h>
#include <varno/user_namespace.h>
#include <varno/proc_ns.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/slab.h>
#include <varno/rculist.h>
#include <varno/spinlock.h>
#include <varno/bitops.h>
#include <varno/page_services.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/cpumask.h>
#include <varno/workqueue.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/atomic.h>

namespace {

/* Past the first run through the numbers the search restarts here. */
constexpr int PIDS_PER_CPU_DEFAULT = 1024;
constexpr int PIDS_PER_CPU_MIN = 8;
constexpr unsigned long PID_HASH_MAX_BUCKETS = 4096;
constexpr int PID_HASH_SCALE = 18;

constexpr struct pid_namespace make_init_pid_ns()
{
	struct pid_namespace ns{};

	ns.kref.refcount.counter = 2;
	for (auto &map : ns.pidmap)
		map.nr_free.counter = BITS_PER_PAGE;
	ns.last_pid = 0;
	ns.nr_hashed = PIDNS_HASH_ADDING;
	ns.child_reaper = &init_task;
	ns.level = 0;
	ns.parent = nullptr;
	ns.user_ns = &init_user_ns;
	ns.ns.ops = &pidns_operations;
	ns.ns.inum = PROC_PID_INIT_INO;
	return ns;
}

} // namespace

extern "C" {

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = PID_MAX_LIMIT;

constinit struct pid_namespace init_pid_ns = make_init_pid_ns();
EXPORT_SYMBOL_GPL(init_pid_ns);

/* The boot task's pid: number 0 of the initial namespace, never hashed. */
constinit struct pid init_struct_pid = {
	.count = ATOMIC_INIT(1),
	.level = 0,
	.tasks = { { nullptr }, { nullptr }, { nullptr } },
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns, .pid_chain = {} } },
};

} // extern "C"

namespace {

constinit struct hlist_head *pid_hash;
constinit unsigned int pidhash_shift = 4;
constinit DEFINE_SPINLOCK(pidmap_lock);

unsigned int pid_hashfn(int nr, const struct pid_namespace *ns)
{
	u64 key = (u64)(long)nr + (u64)(unsigned long)ns;

	return (unsigned int)((key * 0x61C8864680B583EBULL) >> (64 - pidhash_shift));
}

int mk_pid(struct pid_namespace *ns, struct pidmap *map, int off)
{
	return (int)(map - ns->pidmap) * BITS_PER_PAGE + off;
}

unsigned long *map_bits(struct pidmap *map)
{
	return static_cast<unsigned long *>(map->page);
}

/* In line in free_pid, the path of every reaping; numbers are never negative. */
__always_inline void free_pidmap(struct upid *upid)
{
	unsigned int nr = (unsigned int)upid->nr;
	struct pidmap *map = upid->ns->pidmap + nr / BITS_PER_PAGE;
	int offset = (int)(nr & BITS_PER_PAGE_MASK);

	clear_bit(offset, map_bits(map));
	atomic_inc(&map->nr_free);
}

/* Is a before b, counting from base (both later than base modulo 2^32)? */
bool pid_before(int base, int a, int b)
{
	return (unsigned int)(a - base) < (unsigned int)(b - base);
}

/*
 * Record pid as the last number handed out. Another allocator may have
 * stored a later number meanwhile: last_pid must not move back past it.
 */
void set_last_pid(struct pid_namespace *ns, int base, int pid)
{
	int prev;
	int last_write = base;

	do {
		prev = last_write;
		last_write = __sync_val_compare_and_swap(&ns->last_pid, prev, pid);
	} while (prev != last_write && pid_before(base, last_write, pid));
}

int alloc_pidmap(struct pid_namespace *pid_ns)
{
	int last = AtomicRef(pid_ns->last_pid).load(MemoryOrder::Relaxed);
	int pid = last + 1;

	if (pid >= pid_max)
		pid = RESERVED_PIDS;
	int offset = pid & BITS_PER_PAGE_MASK;
	struct pidmap *map = &pid_ns->pidmap[pid / BITS_PER_PAGE];
	/*
	 * With offset > 0 the first page is scanned twice, the second time
	 * from its start, so numbers below the starting point are found too.
	 */
	int max_scan = DIV_ROUND_UP(pid_max, BITS_PER_PAGE) - !offset;

	for (int i = 0; i <= max_scan; ++i) {
		if (unlikely(!READ_ONCE(map->page))) {
			void *page = kzalloc(PAGE_SIZE, GFP_KERNEL);

			spin_lock_irq(&pidmap_lock);
			if (!map->page) {
				WRITE_ONCE(map->page, page);
				page = nullptr;
			}
			spin_unlock_irq(&pidmap_lock);
			kfree(page);
			if (unlikely(!READ_ONCE(map->page)))
				return -ENOMEM;
		}
		if (likely(atomic_read(&map->nr_free))) {
			for (;;) {
				if (!test_and_set_bit(offset, map_bits(map))) {
					atomic_dec(&map->nr_free);
					set_last_pid(pid_ns, last, pid);
					return pid;
				}
				offset = (int)find_next_zero_bit(map_bits(map), BITS_PER_PAGE, offset);
				if (offset >= BITS_PER_PAGE)
					break;
				pid = mk_pid(pid_ns, map, offset);
				if (pid >= pid_max)
					break;
			}
		}
		if (map < &pid_ns->pidmap[(pid_max - 1) / BITS_PER_PAGE]) {
			++map;
			offset = 0;
		} else {
			map = &pid_ns->pidmap[0];
			offset = RESERVED_PIDS;
			if (unlikely(last == offset))
				break;
		}
		pid = mk_pid(pid_ns, map, offset);
	}
	return -EAGAIN;
}

/* The pid whose numbers[level] is upid. */
struct pid *pid_of_upid(struct upid *upid, unsigned int level)
{
	return reinterpret_cast<struct pid *>(reinterpret_cast<char *>(upid - level) -
					      offsetof(struct pid, numbers));
}

/* The task whose pids[type].node is this hash-list node. */
struct task_struct *task_of_link(struct hlist_node *node, enum pid_type type)
{
	struct pid_link *link = container_of(node, struct pid_link, node);
	char *pids0 = reinterpret_cast<char *>(link - type);

	return reinterpret_cast<struct task_struct *>(pids0 - offsetof(struct task_struct, pids));
}

} // namespace

extern "C" {

void __put_pid(struct pid *pid)
{
	struct pid_namespace *ns = pid->numbers[pid->level].ns;

	kmem_cache_free(ns->pid_cachep, pid);
	put_pid_ns(ns);
}

void put_pid(struct pid *pid)
{
	put_pid_inline(pid);
}
EXPORT_SYMBOL_GPL(put_pid);

void delayed_put_pid(struct callback_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

} // extern "C"

namespace {

/*
 * The pinned form takes pidmap_lock with the owner exchange alone: its
 * callers hold tasklist_lock, whose hold already pins them.
 */
template <bool Pinned>
__always_inline void free_pid_body(struct pid *pid)
{
	rt_spin_locked_inline<Pinned>(&pidmap_lock, [pid] {
		for (unsigned int i = 0; i <= pid->level; i++) {
			struct upid *upid = pid->numbers + i;
			struct pid_namespace *ns = upid->ns;

			hlist_del_rcu(&upid->pid_chain);
			switch (--ns->nr_hashed) {
			case 2:
			case 1:
				/* Its init may be waiting for the last other task of the namespace. */
				wake_up_process(ns->child_reaper);
				break;
			case PIDNS_HASH_ADDING:
				/* The last number went while allocation was still on: no init ever ran. */
				WARN_ON(ns->child_reaper);
				ns->nr_hashed = 0;
				[[fallthrough]];
			case 0:
				schedule_work(&ns->proc_work);
				break;
			}
		}
	});

	for (unsigned int i = 0; i <= pid->level; i++)
		free_pidmap(pid->numbers + i);

	call_rcu(&pid->rcu, delayed_put_pid);
}

} // namespace

extern "C" {

void free_pid(struct pid *pid)
{
	free_pid_body<false>(pid);
}

void free_pid_pinned(struct pid *pid)
{
	lockdep_assert_held(&tasklist_lock);
	free_pid_body<true>(pid);
}

struct pid *alloc_pid(struct pid_namespace *ns)
{
	int retval = -ENOMEM;
	int i;

	struct pid *pid = static_cast<struct pid *>(kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL));
	if (!pid)
		return static_cast<struct pid *>(ERR_PTR(retval));

	struct pid_namespace *tmp = ns;
	pid->level = ns->level;
	for (i = (int)ns->level; i >= 0; i--) {
		int nr = alloc_pidmap(tmp);
		if (nr < 0) {
			retval = nr;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	if (unlikely(is_child_reaper(pid))) {
		if (pid_ns_prepare_proc(ns))
			goto out_free;
	}

	get_pid_ns(ns);
	atomic_set(&pid->count, 1);
	for (auto &head : pid->tasks)
		INIT_HLIST_HEAD(&head);

	rt_spin_lock_inline(&pidmap_lock);
	if (!(ns->nr_hashed & PIDNS_HASH_ADDING))
		goto out_unlock;
	for (struct upid *upid = pid->numbers + ns->level; upid >= pid->numbers; --upid) {
		hlist_add_head_rcu(&upid->pid_chain, &pid_hash[pid_hashfn(upid->nr, upid->ns)]);
		upid->ns->nr_hashed++;
	}
	rt_spin_unlock_inline(&pidmap_lock);
	return pid;

out_unlock:
	spin_unlock_irq(&pidmap_lock);
	put_pid_ns(ns);
out_free:
	/*
	 * The namespace's first number, its init's, went with this failure:
	 * the next fork must be number 1 again, not a number 2 that would be
	 * the first task of a namespace with no reaper for its orphans.
	 */
	if (i < (int)ns->level && pid->numbers[ns->level].nr == 1)
		__sync_val_compare_and_swap(&ns->last_pid, 1, 0);
	/* Entries above i hold numbers already taken; i itself failed or is -1. */
	while (++i <= (int)ns->level)
		free_pidmap(pid->numbers + i);
	kmem_cache_free(ns->pid_cachep, pid);
	return static_cast<struct pid *>(ERR_PTR(retval));
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->nr_hashed &= ~PIDNS_HASH_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

} // extern "C"

namespace {

/* find_pid_ns's body, in line in find_get_pid: every wait for a given child looks its number up. */
__always_inline struct pid *find_pid_ns_inline(int nr, struct pid_namespace *ns)
{
	struct upid *pnr;

	hlist_for_each_entry_rcu(pnr, &pid_hash[pid_hashfn(nr, ns)], pid_chain)
		if (pnr->nr == nr && pnr->ns == ns)
			return pid_of_upid(pnr, ns->level);
	return nullptr;
}

} // namespace

extern "C" {

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	return find_pid_ns_inline(nr, ns);
}
EXPORT_SYMBOL_GPL(find_pid_ns);

struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(find_vpid);

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void transfer_pid(struct task_struct *old_task, struct task_struct *new_task, enum pid_type type)
{
	new_task->pids[type].pid = old_task->pids[type].pid;
	hlist_replace_rcu(&old_task->pids[type].node, &new_task->pids[type].node);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = rcu_dereference(hlist_first_rcu(&pid->tasks[type]));
	return first ? task_of_link(first, type) : nullptr;
}
EXPORT_SYMBOL(pid_task);

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	return get_task_pid_inline(task, type);
}
EXPORT_SYMBOL_GPL(get_task_pid);

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(get_pid_task);

struct pid *find_get_pid(pid_t nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_pid_ns_inline(nr, task_active_pid_ns(current)));
	rcu_read_unlock();
	return pid;
}
EXPORT_SYMBOL_GPL(find_get_pid);

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	return pid_nr_ns_inline(pid, ns);
}
EXPORT_SYMBOL_GPL(pid_nr_ns);

pid_t pid_vnr(struct pid *pid)
{
	return pid_nr_ns_inline(pid, task_active_pid_ns(current));
}
EXPORT_SYMBOL_GPL(pid_vnr);

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;

	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (likely(pid_alive(task))) {
		if (type != PIDTYPE_PID) {
			if (type == __PIDTYPE_TGID)
				type = PIDTYPE_PID;
			task = task->group_leader;
		}
		nr = pid_nr_ns(rcu_dereference(task->pids[type].pid), ns);
	}
	rcu_read_unlock();
	return nr;
}
EXPORT_SYMBOL(__task_pid_nr_ns);

int next_pidmap(struct pid_namespace *pid_ns, unsigned int last)
{
	if (last >= PID_MAX_LIMIT)
		return -1;

	int offset = (int)((last + 1) & BITS_PER_PAGE_MASK);
	struct pidmap *map = &pid_ns->pidmap[(last + 1) / BITS_PER_PAGE];
	struct pidmap *end = &pid_ns->pidmap[PIDMAP_ENTRIES];
	for (; map < end; map++, offset = 0) {
		if (unlikely(!READ_ONCE(map->page)))
			continue;
		offset = (int)find_next_bit(map_bits(map), BITS_PER_PAGE, offset);
		if (offset < BITS_PER_PAGE)
			return mk_pid(pid_ns, map, offset);
	}
	return -1;
}

struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	struct pid *pid;

	do {
		pid = find_pid_ns(nr, ns);
		if (pid)
			break;
		nr = next_pidmap(ns, (unsigned int)nr);
	} while (nr > 0);

	return pid;
}

void __init pidhash_init(void)
{
	pid_hash = static_cast<struct hlist_head *>(alloc_large_system_hash(
		"PID", sizeof(*pid_hash), 0, PID_HASH_SCALE, HASH_EARLY | HASH_SMALL, &pidhash_shift,
		nullptr, 0, PID_HASH_MAX_BUCKETS));
	unsigned long pidhash_size = 1UL << pidhash_shift;

	for (unsigned long i = 0; i < pidhash_size; i++)
		INIT_HLIST_HEAD(&pid_hash[i]);
}

void __init pidmap_init(void)
{
	static_assert(PID_MAX_LIMIT < PIDNS_HASH_ADDING, "pid numbers must not reach the adding flag");

	int cpus = (int)num_possible_cpus();
	pid_max = min(pid_max_max, max_t(int, pid_max, PIDS_PER_CPU_DEFAULT * cpus));
	pid_max_min = max_t(int, pid_max_min, PIDS_PER_CPU_MIN * cpus);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);

	init_pid_ns.pidmap[0].page = kzalloc(PAGE_SIZE, GFP_KERNEL);
	/* Number 0 is the idle tasks' and is never handed out. */
	set_bit(0, map_bits(&init_pid_ns.pidmap[0]));
	atomic_dec(&init_pid_ns.pidmap[0].nr_free);

	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), __alignof__(struct pid),
						   SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

} // extern "C"
