/*
 * Queued spinlock slow paths.
 *
 * The first contender waits on the lock word itself through the pending
 * bit; everyone after it queues an MCS node of its own CPU and spins on that
 * node, so that waiting costs each CPU one local cache line. A CPU can be
 * queued on up to four locks at once (task, softirq, hard interrupt, NMI),
 * one node per nesting level.
 *
 * The paravirtual form lets a virtual CPU halt instead of spinning when its
 * predecessor or the owner is not running, and lets the releasing CPU kick
 * it; a halted queue head is found at release time through a hash table of
 * (lock, node) pairs.
 */
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/percpu.h>
#include <varno/smp.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/cpumask.h>
#include <varno/debug_locks.h>
#include <varno/page_services.h>
#include <varno/init.h>
#include <varno/spinlock.h>
#include <asm/cpufeature.h>
#include <asm/qspinlock.h>
#include <asm/qrwlock.h>
#include <asm/paravirt_types.h>
#include <varno/atomic.h>

namespace {

constexpr int MAX_NODES = 4;

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked;
	int count;
};

enum vcpu_state : u8 {
	vcpu_running = 0,
	vcpu_halted = 1,
	vcpu_hashed = 2,
};

/* Every nesting level's node is a paravirtual node; the native path uses only mcs. */
struct pv_node {
	struct mcs_spinlock mcs;
	struct mcs_spinlock __res[3];
	int cpu;
	u8 state;
};

struct pv_hash_entry {
	struct qspinlock *lock;
	struct pv_node *node;
};

} // namespace

#ifdef __VARNO_HOST_TEST
/*
 * Host threads stand for processors (host_cpu) but share the one copy of
 * static per-CPU data: each simulated processor gets its own row of nodes.
 */
static struct pv_node host_qnodes[HOST_NR_CPUS][MAX_NODES];
static inline struct pv_node *cpu_nodes(int cpu) { return host_qnodes[cpu]; }
static inline int this_cpu_id(void) { return host_cpu; }
#else
DEFINE_PER_CPU(struct pv_node[MAX_NODES], qnodes);
static inline struct pv_node *cpu_nodes(int cpu) { return *per_cpu_ptr(&qnodes, cpu); }
static inline int this_cpu_id(void) { return (int)smp_processor_id(); }
#endif

static inline u32 encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static inline struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (int)((tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET);

	return &cpu_nodes(cpu)[idx].mcs;
}

static inline u32 lock_val(struct qspinlock *lock)
{
	return AtomicRef(lock->val).load(MemoryOrder::Relaxed);
}

static inline bool lock_cmpxchg(struct qspinlock *lock, u32 *old, u32 val)
{
	return AtomicRef(lock->val).compare_exchange(*old, val, MemoryOrder::Acquire, MemoryOrder::Relaxed);
}

static inline u32 xchg_tail(struct qspinlock *lock, u32 tail)
{
	return (u32)AtomicRef(lock->tail).exchange((u16)(tail >> _Q_TAIL_OFFSET), MemoryOrder::Release)
	       << _Q_TAIL_OFFSET;
}

/* Takes this CPU's node of the next nesting level. */
static inline struct pv_node *grab_node(int *idx)
{
	struct pv_node *base = cpu_nodes(this_cpu_id());

	*idx = base[0].mcs.count++;
	struct pv_node *node = &base[*idx];
	node->mcs.locked = 0;
	node->mcs.next = nullptr;
	return node;
}

static inline void release_node(void)
{
	cpu_nodes(this_cpu_id())[0].mcs.count--;
}

extern "C" void native_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	/*
	 * A queue of virtual CPUs stalls behind any waiter the hypervisor
	 * deschedules; test-and-set has no queue to stall.
	 */
	if (static_cpu_has(X86_FEATURE_HYPERVISOR)) {
		for (;;) {
			while (lock_val(lock) != 0)
				cpu_relax();
			u32 zero = 0;
			if (lock_cmpxchg(lock, &zero, _Q_LOCKED_VAL))
				return;
		}
	}

	/* A pending waiter is taking the lock over: wait for that to finish. */
	if (val == _Q_PENDING_VAL) {
		while ((val = lock_val(lock)) == _Q_PENDING_VAL)
			cpu_relax();
	}

	/* Trylock or become the pending waiter, unless others are already queued. */
	u32 newval;
	for (;;) {
		if (val & ~_Q_LOCKED_MASK)
			goto queue;
		newval = val ? val | _Q_PENDING_VAL : _Q_LOCKED_VAL;
		if (lock_cmpxchg(lock, &val, newval))
			break;
	}
	if (newval == _Q_LOCKED_VAL)
		return;

	/* Pending: the owner releases, then lock and clear pending in one 16-bit store. */
	while (AtomicRef(lock->locked).load(MemoryOrder::Acquire) != 0)
		cpu_relax();
	AtomicRef(lock->locked_pending).store((u16)_Q_LOCKED_VAL, MemoryOrder::Relaxed);
	return;

queue:
	int idx;
	struct pv_node *pn = grab_node(&idx);
	struct mcs_spinlock *node = &pn->mcs;
	u32 tail = encode_tail(this_cpu_id(), idx);

	/* The lock may have been released while the node was set up. */
	{
		u32 zero = 0;
		if (lock_val(lock) == 0 && lock_cmpxchg(lock, &zero, _Q_LOCKED_VAL))
			goto release;
	}

	{
		u32 old = xchg_tail(lock, tail);
		struct mcs_spinlock *next = nullptr;

		if (old & _Q_TAIL_MASK) {
			struct mcs_spinlock *prev = decode_tail(old);

			AtomicRef(prev->next).store(node, MemoryOrder::Release);
			while (!AtomicRef(node->locked).load(MemoryOrder::Acquire))
				cpu_relax();
			next = AtomicRef(node->next).load(MemoryOrder::Relaxed);
			if (next)
				__builtin_prefetch(next, 1);
		}

		/* Queue head: wait for the owner and any pending waiter to leave. */
		while ((val = AtomicRef(lock->val).load(MemoryOrder::Acquire)) &
		       (_Q_LOCKED_MASK | _Q_PENDING_MASK))
			cpu_relax();

		for (;;) {
			if ((val & _Q_TAIL_MASK) != tail)
				break;
			if (lock_cmpxchg(lock, &val, _Q_LOCKED_VAL))
				goto release;
		}

		/* Somebody queued behind: take the lock, leave the tail, pass the head on. */
		AtomicRef(lock->locked).store((u8)_Q_LOCKED_VAL, MemoryOrder::Relaxed);
		while (!(next = AtomicRef(node->next).load(MemoryOrder::Acquire)))
			cpu_relax();
		AtomicRef(next->locked).store(1, MemoryOrder::Release);
	}
release:
	release_node();
}

extern "C" void queued_spin_unlock_wait(struct qspinlock *lock)
{
	u32 val = AtomicRef(lock->val).load(MemoryOrder::Acquire);

	if (!val)
		return;
	/* Only pending or queued: wait for the word to empty or for an owner. */
	while (!(val & _Q_LOCKED_MASK)) {
		cpu_relax();
		val = AtomicRef(lock->val).load(MemoryOrder::Acquire);
		if (!val)
			return;
	}
	while (AtomicRef(lock->locked).load(MemoryOrder::Acquire))
		cpu_relax();
}

/* Paravirtual form. */

constexpr int PV_SPIN_THRESHOLD = 1 << 15;
constexpr u64 PV_HASH_MULT = 0x61c8864680b583ebULL;
constexpr unsigned int PV_HE_PER_LINE = 4;

extern "C" {
unsigned int pv_lock_hash_bits;
}
static struct pv_hash_entry *pv_lock_hash;

extern "C" void __init __pv_init_lock_hash(void)
{
	unsigned long entries = max(256UL, 4UL * num_possible_cpus());

	if (pv_lock_hash)
		return;
	pv_lock_hash = (struct pv_hash_entry *)alloc_large_system_hash(
		"PV qspinlock", sizeof(struct pv_hash_entry), entries, 0, HASH_EARLY,
		&pv_lock_hash_bits, nullptr, entries, entries);
}

static inline unsigned long pv_hash_start(struct qspinlock *lock)
{
	u64 h = (u64)(unsigned long)lock * PV_HASH_MULT;
	unsigned long idx = pv_lock_hash_bits ? (unsigned long)(h >> (64 - pv_lock_hash_bits)) : 0;

	return idx & ~(unsigned long)(PV_HE_PER_LINE - 1);
}

static struct qspinlock **pv_hash(struct qspinlock *lock, struct pv_node *node)
{
	unsigned long size = 1UL << pv_lock_hash_bits;
	unsigned long start = pv_hash_start(lock);

	for (unsigned long n = 0; n < size; n++) {
		struct pv_hash_entry *he = &pv_lock_hash[(start + n) & (size - 1)];
		struct qspinlock *none = nullptr;

		if (AtomicRef(he->lock).compare_exchange(none, lock,
							 MemoryOrder::SeqCst, MemoryOrder::Relaxed)) {
			AtomicRef(he->node).store(node, MemoryOrder::Release);
			return &he->lock;
		}
	}
	BUG();
}

static struct pv_node *pv_unhash(struct qspinlock *lock)
{
	unsigned long size = 1UL << pv_lock_hash_bits;
	unsigned long start = pv_hash_start(lock);

	for (unsigned long n = 0; n < size; n++) {
		struct pv_hash_entry *he = &pv_lock_hash[(start + n) & (size - 1)];

		if (AtomicRef(he->lock).load(MemoryOrder::Acquire) == lock) {
			struct pv_node *node = AtomicRef(he->node).load(MemoryOrder::Relaxed);
			AtomicRef(he->lock).store((struct qspinlock *)nullptr, MemoryOrder::Release);
			return node;
		}
	}
	BUG();
}

static inline void pv_wait(u8 *ptr, u8 val)
{
	pv_lock_ops.wait(ptr, val);
}

static inline void pv_kick(int cpu)
{
	pv_lock_ops.kick(cpu);
}

static void pv_wait_node(struct pv_node *pn, struct pv_node *prev)
{
	for (;;) {
		for (int loop = PV_SPIN_THRESHOLD; loop; loop--) {
			if (AtomicRef(pn->mcs.locked).load(MemoryOrder::Acquire))
				return;
			/* A predecessor that is not running will not hand over soon. */
			if (!(loop & 0xff) && AtomicRef(prev->state).load(MemoryOrder::Relaxed) != vcpu_running)
				break;
			cpu_relax();
		}
		AtomicRef(pn->state).exchange((u8)vcpu_halted, MemoryOrder::SeqCst);
		if (!AtomicRef(pn->mcs.locked).load(MemoryOrder::Acquire))
			pv_wait(&pn->state, vcpu_halted);
		u8 halted = vcpu_halted;
		AtomicRef(pn->state).compare_exchange(halted, (u8)vcpu_running,
						      MemoryOrder::SeqCst, MemoryOrder::Relaxed);
		if (AtomicRef(pn->mcs.locked).load(MemoryOrder::Acquire))
			return;
	}
}

static void pv_kick_node(struct qspinlock *lock, struct pv_node *pn)
{
	u8 halted = vcpu_halted;

	if (!AtomicRef(pn->state).compare_exchange(halted, (u8)vcpu_hashed,
						   MemoryOrder::SeqCst, MemoryOrder::Relaxed))
		return;
	/* The releaser of this lock (this CPU) will kick it through the hash. */
	AtomicRef(lock->locked).store((u8)_Q_SLOW_VAL, MemoryOrder::Relaxed);
	pv_hash(lock, pn);
}

/* Queue head: spin for the lock, then hash it and halt until kicked. */
static u32 pv_wait_head_or_lock(struct qspinlock *lock, struct pv_node *pn)
{
	struct qspinlock **lp = nullptr;

	if (AtomicRef(pn->state).load(MemoryOrder::Relaxed) == vcpu_hashed)
		lp = (struct qspinlock **)1;

	for (;;) {
		AtomicRef(pn->state).store((u8)vcpu_running, MemoryOrder::Relaxed);
		AtomicRef(lock->pending).store((u8)1, MemoryOrder::Relaxed);
		for (int loop = PV_SPIN_THRESHOLD; loop; loop--) {
			if (!AtomicRef(lock->locked).load(MemoryOrder::Relaxed)) {
				u16 expect = _Q_PENDING_VAL;
				if (AtomicRef(lock->locked_pending).compare_exchange(expect, (u16)_Q_LOCKED_VAL,
										     MemoryOrder::Acquire, MemoryOrder::Relaxed))
					goto gotlock;
			}
			cpu_relax();
		}
		AtomicRef(lock->pending).store((u8)0, MemoryOrder::Relaxed);

		if (!lp) {
			lp = pv_hash(lock, pn);
			if (AtomicRef(lock->locked).exchange((u8)_Q_SLOW_VAL, MemoryOrder::SeqCst) == 0) {
				/* The lock was free: take it and take the hash entry back. */
				AtomicRef(lock->locked).store((u8)_Q_LOCKED_VAL, MemoryOrder::Relaxed);
				AtomicRef(*lp).store((struct qspinlock *)nullptr, MemoryOrder::Release);
				goto gotlock;
			}
		}
		AtomicRef(pn->state).store((u8)vcpu_hashed, MemoryOrder::Relaxed);
		pv_wait(&lock->locked, _Q_SLOW_VAL);
	}
gotlock:
	return AtomicRef(lock->val).load(MemoryOrder::Acquire);
}

extern "C" void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	int idx;
	struct pv_node *pn = grab_node(&idx);
	struct mcs_spinlock *node = &pn->mcs;
	u32 tail = encode_tail(this_cpu_id(), idx);

	pn->cpu = this_cpu_id();
	pn->state = vcpu_running;

	/* Lock stealing: no pending bit in this form, take a free lock at once. */
	if (!(lock_val(lock) & (_Q_LOCKED_MASK | _Q_PENDING_MASK))) {
		u8 zero = 0;
		if (AtomicRef(lock->locked).compare_exchange(zero, (u8)_Q_LOCKED_VAL,
							     MemoryOrder::Acquire, MemoryOrder::Relaxed))
			goto release;
	}

	{
		u32 old = xchg_tail(lock, tail);
		struct mcs_spinlock *next;

		if (old & _Q_TAIL_MASK) {
			struct mcs_spinlock *prev = decode_tail(old);

			AtomicRef(prev->next).store(node, MemoryOrder::Release);
			pv_wait_node(pn, container_of(prev, struct pv_node, mcs));
		}

		val = pv_wait_head_or_lock(lock, pn);

		for (;;) {
			if ((val & _Q_TAIL_MASK) != tail)
				break;
			/* The lock is already ours: compare with the locked byte as 1. */
			u32 expect = (val & ~_Q_LOCKED_MASK) | _Q_LOCKED_VAL;
			if (lock_cmpxchg(lock, &expect, _Q_LOCKED_VAL))
				goto release;
			val = expect;
		}

		/* A successor is queued: keep the tail, hand the head over. */
		while (!(next = AtomicRef(node->next).load(MemoryOrder::Acquire)))
			cpu_relax();
		AtomicRef(next->locked).store(1, MemoryOrder::Release);
		pv_kick_node(lock, container_of(next, struct pv_node, mcs));
	}
release:
	release_node();
}

extern "C" void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked)
{
	if (locked != _Q_SLOW_VAL) {
		if (!debug_locks_silent)
			pr_warn("pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n",
				(unsigned long)lock, lock_val(lock));
		return;
	}
	struct pv_node *node = pv_unhash(lock);

	AtomicRef(lock->locked).store((u8)0, MemoryOrder::Release);
	pv_kick(node->cpu);
}

extern "C" void __pv_queued_spin_unlock(struct qspinlock *lock)
{
	u8 locked = _Q_LOCKED_VAL;

	if (__builtin_expect(AtomicRef(lock->locked).compare_exchange(locked, (u8)0,
								      MemoryOrder::Release, MemoryOrder::Relaxed), 1))
		return;
	__pv_queued_spin_unlock_slowpath(lock, locked);
}

/* The callee-save form of the paravirtual unlock: only rax may change. */
asm(".pushsection .text,\"ax\"\n"
    ".globl __raw_callee_save___pv_queued_spin_unlock\n"
    "__raw_callee_save___pv_queued_spin_unlock:\n"
    "\tpushq %rcx\n\tpushq %rdx\n\tpushq %rsi\n\tpushq %rdi\n"
    "\tpushq %r8\n\tpushq %r9\n\tpushq %r10\n\tpushq %r11\n"
    "\tcall __pv_queued_spin_unlock\n"
    "\tpopq %r11\n\tpopq %r10\n\tpopq %r9\n\tpopq %r8\n"
    "\tpopq %rdi\n\tpopq %rsi\n\tpopq %rdx\n\tpopq %rcx\n"
    "\tret\n"
    ".popsection\n");

/* Queued reader/writer lock slow paths. */

extern "C" void queued_read_lock_slowpath(struct qrwlock *lock, u32 cnts)
{
	/* An interrupt-context reader is not stopped by a waiting writer. */
	if (in_interrupt()) {
		while ((AtomicRef(lock->cnts).load(MemoryOrder::Acquire) & _QW_WMASK) == _QW_LOCKED)
			cpu_relax();
		return;
	}
	AtomicRef(lock->cnts).fetch_sub(_QR_BIAS, MemoryOrder::Relaxed);

	queued_spin_lock(&lock->wait_lock);
	AtomicRef(lock->cnts).fetch_add(_QR_BIAS, MemoryOrder::Acquire);
	while ((AtomicRef(lock->cnts).load(MemoryOrder::Acquire) & _QW_WMASK) == _QW_LOCKED)
		cpu_relax();
	queued_spin_unlock(&lock->wait_lock);
}

extern "C" void queued_write_lock_slowpath(struct qrwlock *lock)
{
	queued_spin_lock(&lock->wait_lock);

	u32 cnts = 0;
	if (AtomicRef(lock->cnts).load(MemoryOrder::Relaxed) == 0 &&
	    AtomicRef(lock->cnts).compare_exchange(cnts, _QW_LOCKED,
						   MemoryOrder::Acquire, MemoryOrder::Relaxed))
		goto unlock;

	/* Announce the writer so that new readers queue behind it. */
	for (;;) {
		u8 zero = 0;
		if (AtomicRef(lock->wlocked).load(MemoryOrder::Relaxed) == 0 &&
		    AtomicRef(lock->wlocked).compare_exchange(zero, (u8)_QW_WAITING,
							      MemoryOrder::Relaxed, MemoryOrder::Relaxed))
			break;
		cpu_relax();
	}
	for (;;) {
		cnts = _QW_WAITING;
		if (AtomicRef(lock->cnts).load(MemoryOrder::Relaxed) == _QW_WAITING &&
		    AtomicRef(lock->cnts).compare_exchange(cnts, _QW_LOCKED,
							   MemoryOrder::Acquire, MemoryOrder::Relaxed))
			break;
		cpu_relax();
	}
unlock:
	queued_spin_unlock(&lock->wait_lock);
}
