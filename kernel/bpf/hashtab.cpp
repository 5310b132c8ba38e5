/*
 * Hash maps: key/value pairs of fixed sizes in a table of buckets, each a
 * list under its own raw lock, so that programs in any context can update
 * them; the per-CPU kind keeps one value per possible processor. By
 * default every element is allocated at creation and kept on per-processor
 * free lists, so updates never allocate; BPF_F_NO_PREALLOC allocates
 * elements at update time instead and counts them.
 *
 * Lookups walk the bucket lock-free under RCU. A replacement links the new
 * element before unlinking the old, so a reader finds one or the other;
 * each processor keeps one spare element so that replacing a key still
 * works in a full table.
 */
#include <varno/migrate_disable.h>
#include "percpu_freelist.h"
#include <varno/bpf.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/lock_guard.h>
#include <varno/percpu.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

namespace {

// Finds an entry by hashing the key, masking the hash down to a bucket and comparing hash and key
// along that bucket's list. Creation checks the sizes, works out and charges the memory, then
// builds buckets, spare elements and the element pool in that order. Updates of both kinds go
// through one locked template that hands the present element to a callback: the plain kind swaps
// whole elements, the per-CPU kind overwrites the present element's value block. An unlinked
// element goes through free_htab_elem, which marks it spare, returns it to the free list or queues
// it for RCU. The two operation tables differ only in lookup and update.
struct bucket {
	struct hlist_head head;
	raw_spinlock_t lock;
};

// Tells free_htab_elem where an unlinked element belongs. USED marks a processor's spare that is
// linked in the table; it goes back by a change of state alone, while an element that is no spare
// goes to the free list or to call_rcu.
enum extra_elem_state {
	HTAB_NOT_AN_EXTRA_ELEM = 0,
	HTAB_EXTRA_ELEM_FREE,
	HTAB_EXTRA_ELEM_USED,
};

struct htab_elem;

// The generic map is embedded, so the operations, which get only a bpf_map pointer, reach the
// table with container_of.
struct bpf_htab {
	struct bpf_map map;
	struct bucket *buckets;
	// One block of max_entries elements, each elem_size bytes; stays null with BPF_F_NO_PREALLOC.
	void *elems;
	struct pcpu_freelist freelist;
	// One spare per possible processor. Null for the per-CPU kind, whose updates change a present
	// value in place and so need no second element.
	struct htab_elem **extra_elems;
	// Elements in use, kept only with BPF_F_NO_PREALLOC; spares are not counted, and with
	// preallocation the free list itself is the limit.
	atomic_t count;
	// A power of two, since __select_bucket masks the hash with n_buckets - 1.
	u32 n_buckets;
	u32 elem_size;
};

struct htab_elem {
	/*
	 * The owner and the free-list link share the word hash_node's pprev
	 * holds: a reader still standing on an unlinked element follows its
	 * next link, which must stay what it was until the grace period ends.
	 */
	union {
		struct hlist_node hash_node;
		struct {
			void *padding;
			union {
				// Written just before call_rcu, because the callback receives only the rcu head
				// and needs the table to know how to free the element.
				struct bpf_htab *htab;
				struct pcpu_freelist_node fnode;
			};
		};
	};
	// Queueing the element with call_rcu overwrites state, so free_htab_elem reads the state
	// first.
	union {
		struct callback_head rcu;
		enum extra_elem_state state;
	};
	// The full hash, not the bucket number: a list walk compares it first and runs memcmp only
	// when it matches.
	u32 hash;
	// The key, then the value at the next multiple of 8. With a key of 5 bytes and a value of 12,
	// the value starts at key + 8 and the two take 8 + 16 = 24 bytes after the header. In the
	// per-CPU kind the pointer fills bytes 5 to 12 of the 16 reserved.
	char key[0] __aligned(8);
};

constexpr u32 MAX_KEY_SIZE = 512;
// Works out to 2096600; htab_map_alloc refuses a value_size equal to it as well as larger ones.
constexpr u32 MAX_VALUE_SIZE = (1U << 21) - 512 - 40;

bool htab_is_prealloc(const struct bpf_htab *htab)
{
	return !(htab->map.map_flags & BPF_F_NO_PREALLOC);
}

// The index is widened before the multiplication, as the product of two 32-bit numbers could wrap
// for a large table.
struct htab_elem *get_htab_elem(struct bpf_htab *htab, u32 i)
{
	return reinterpret_cast<struct htab_elem *>(static_cast<char *>(htab->elems) + (size_t)i * htab->elem_size);
}

bool htab_is_percpu(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_PERCPU_HASH;
}

// Must round the key size exactly as htab_map_alloc does for elem_size, or the value would run
// past the element.
void *htab_elem_value(struct htab_elem *l, u32 key_size)
{
	return l->key + ALIGN(key_size, 8U);
}

/* The per-CPU value block's pointer sits right after the key bytes, unpadded. */
void htab_elem_set_ptr(struct htab_elem *l, u32 key_size, void *pptr)
{
	memcpy(l->key + key_size, &pptr, sizeof(pptr));
}

// Goes through memcpy because the address need not be aligned: a 5-byte key puts the pointer at
// key + 5.
void *htab_elem_get_ptr(struct htab_elem *l, u32 key_size)
{
	void *pptr;

	memcpy(&pptr, l->key + key_size, sizeof(pptr));
	return pptr;
}

void freelist_push(struct bpf_htab *htab, struct htab_elem *l)
{
	pcpu_freelist_push(&htab->freelist, &l->fnode);
}

// An empty list must be tested for before container_of, which would turn null into a bogus
// non-null address.
struct htab_elem *freelist_pop(struct bpf_htab *htab)
{
	struct pcpu_freelist_node *n = pcpu_freelist_pop(&htab->freelist);

	return n ? container_of(n, struct htab_elem, fnode) : nullptr;
}

// Also cleans up after a prealloc_elems that stopped halfway: the zeroed block leaves null
// pointers in the elements not yet reached, and free_percpu ignores null.
void htab_free_elems(struct bpf_htab *htab)
{
	if (htab_is_percpu(htab))
		for (u32 i = 0; i < htab->map.max_entries; i++)
			free_percpu(htab_elem_get_ptr(get_htab_elem(htab, i), htab->map.key_size));
	vfree(htab->elems);
}

// Copes with a missing array and with one filled only in part, so htab_map_alloc can call it after
// any failure past the buckets.
void free_extra_elems(struct bpf_htab *htab)
{
	int cpu;

	if (!htab->extra_elems)
		return;
	for_each_possible_cpu(cpu)
		kfree(*per_cpu_ptr(htab->extra_elems, cpu));
	free_percpu(htab->extra_elems);
}

// On failure it leaves what it has allocated in place; htab_map_alloc then releases it through
// free_extra_elems. The per-CPU array comes zeroed, so slots not yet filled hold null, which kfree
// ignores.
int alloc_extra_elems(struct bpf_htab *htab)
{
	int cpu;

	htab->extra_elems = static_cast<struct htab_elem **>(
		__alloc_percpu_gfp(sizeof(struct htab_elem *), 8, GFP_USER | __GFP_NOWARN));
	if (!htab->extra_elems)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		auto *l = static_cast<struct htab_elem *>(kzalloc(htab->elem_size, GFP_USER | __GFP_NOWARN));

		if (!l)
			return -ENOMEM;
		l->state = HTAB_EXTRA_ELEM_FREE;
		*per_cpu_ptr(htab->extra_elems, cpu) = l;
	}
	return 0;
}

// Allocates the element block, for the per-CPU kind a value block for each element, and last the
// free list that holds them all. On failure it undoes its own work, so the caller has only the
// earlier steps to release.
int prealloc_elems(struct bpf_htab *htab)
{
	int err = -ENOMEM;

	htab->elems = vzalloc((size_t)htab->elem_size * htab->map.max_entries);
	if (!htab->elems)
		return -ENOMEM;
	if (htab_is_percpu(htab)) {
		u32 size = ALIGN(htab->map.value_size, 8U);

		for (u32 i = 0; i < htab->map.max_entries; i++) {
			void *pptr = __alloc_percpu_gfp(size, 8, GFP_USER | __GFP_NOWARN);

			if (!pptr)
				goto free_elems;
			htab_elem_set_ptr(get_htab_elem(htab, i), htab->map.key_size, pptr);
		}
	}
	// The last step that can fail, so the error path never has a free list to destroy.
	err = pcpu_freelist_init(&htab->freelist);
	if (err)
		goto free_elems;
	// The list links through fnode inside each element: it starts at the first element's fnode and
	// steps by elem_size.
	pcpu_freelist_populate(&htab->freelist, static_cast<char *>(htab->elems) + offsetof(struct htab_elem, fnode),
			       htab->elem_size, htab->map.max_entries);
	return 0;
free_elems:
	htab_free_elems(htab);
	return err;
}

// Builds a table of either kind from the user's attributes and returns the embedded map or an
// error pointer. err is set ahead of each group of checks, so a new check must sit under the right
// code.
struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	struct bpf_htab *htab;
	u64 cost;
	int err;

	if (attr->map_flags & ~BPF_F_NO_PREALLOC)
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	htab = static_cast<struct bpf_htab *>(kzalloc(sizeof(*htab), GFP_USER));
	if (!htab)
		return static_cast<struct bpf_map *>(ERR_PTR(-ENOMEM));
	htab->map.map_type = static_cast<enum bpf_map_type>(attr->map_type);
	htab->map.key_size = attr->key_size;
	htab->map.value_size = attr->value_size;
	htab->map.max_entries = attr->max_entries;
	htab->map.map_flags = attr->map_flags;

	err = -EINVAL;
	if (htab->map.max_entries == 0 || htab->map.key_size == 0 || htab->map.value_size == 0)
		goto free_htab;
	err = -E2BIG;
	/* Keys are built on the program's 512-byte stack. */
	if (htab->map.key_size > MAX_KEY_SIZE || htab->map.value_size >= MAX_VALUE_SIZE)
		goto free_htab;
	if (htab->map.max_entries > (1U << 27))
		goto free_htab;
	if (htab_is_percpu(htab) && ALIGN(htab->map.value_size, 8U) > 32768)
		goto free_htab;
	// Rounds max_entries up to a power of two. For 5 entries, 4 has 29 leading zero bits, giving 1
	// << 3 = 8 buckets; for 4 entries, 3 has 30, giving 4. The | 1 keeps __builtin_clz from
	// getting 0, for which it is undefined; one entry would then yield 2 buckets and is set to 1
	// below.
	htab->n_buckets = 1U << (32 - __builtin_clz((htab->map.max_entries - 1) | 1));
	if (htab->map.max_entries == 1)
		htab->n_buckets = 1;
	// Header and padded key, then either the value block's pointer or the padded value.
	htab->elem_size = (u32)sizeof(struct htab_elem) + ALIGN(htab->map.key_size, 8U);
	if (htab_is_percpu(htab))
		htab->elem_size += (u32)sizeof(void *);
	else
		htab->elem_size += ALIGN(htab->map.value_size, 8U);

	// Summed in 64 bits, since the factors together can exceed 32. The per-CPU kind adds a value
	// for every possible processor and element, the plain kind one spare element for every
	// possible processor.
	cost = (u64)htab->n_buckets * sizeof(struct bucket) + (u64)htab->elem_size * htab->map.max_entries;
	if (htab_is_percpu(htab))
		cost += (u64)ALIGN(htab->map.value_size, 8U) * num_possible_cpus() * htab->map.max_entries;
	else
		cost += (u64)htab->elem_size * num_possible_cpus();
	// Keeps the cost, once rounded up to whole pages, within 32 bits.
	if (cost >= (u64)U32_MAX - PAGE_SIZE)
		goto free_htab;
	htab->map.pages = (u32)(ALIGN(cost, (u64)PAGE_SIZE) >> PAGE_SHIFT);
	// Asked before the buckets and elements are allocated, so a refusal has only the htab
	// structure to free.
	err = bpf_map_precharge_memlock(htab->map.pages);
	if (err)
		goto free_htab;

	err = -ENOMEM;
	htab->buckets = static_cast<struct bucket *>(bpf_map_area_alloc(htab->n_buckets * sizeof(struct bucket)));
	if (!htab->buckets)
		goto free_htab;
	for (u32 i = 0; i < htab->n_buckets; i++) {
		INIT_HLIST_HEAD(&htab->buckets[i].head);
		raw_spin_lock_init(&htab->buckets[i].lock);
	}
	if (!htab_is_percpu(htab)) {
		err = alloc_extra_elems(htab);
		if (err)
			goto free_extra;
	}
	if (htab_is_prealloc(htab)) {
		err = prealloc_elems(htab);
		if (err)
			goto free_extra;
	}
	return &htab->map;

// The buckets exist from here on. A failed prealloc_elems has already released its elements, so
// only spares and buckets remain.
free_extra:
	free_extra_elems(htab);
	bpf_map_area_free(htab->buckets);
free_htab:
	kfree(htab);
	return static_cast<struct bpf_map *>(ERR_PTR(err));
}

u32 htab_map_hash(const void *key, u32 key_len)
{
	return jhash(key, key_len, 0);
}

// The mask equals a remainder because n_buckets is a power of two: with 8 buckets, hash 0x1234567d
// & 7 picks bucket 5.
struct bucket *__select_bucket(struct bpf_htab *htab, u32 hash)
{
	return &htab->buckets[hash & (htab->n_buckets - 1)];
}

// The caller must be in an RCU read section or hold the bucket's lock, and the element found is
// only good for as long as that lasts.
struct htab_elem *lookup_elem_raw(struct hlist_head *head, u32 hash, const void *key, u32 key_size)
{
	struct htab_elem *l;

	hlist_for_each_entry_rcu(l, head, hash_node)
		if (l->hash == hash && !memcmp(&l->key, key, key_size))
			return l;
	return nullptr;
}

struct htab_elem *__htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);
	u32 key_size = map->key_size;
	u32 hash = htab_map_hash(key, key_size);

	return lookup_elem_raw(&__select_bucket(htab, hash)->head, hash, key, key_size);
}

void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);

	return l ? htab_elem_value(l, map->key_size) : nullptr;
}

// Steps through the table in bucket order, and within a bucket in list order. A key that is not
// present, perhaps deleted since the last call, starts the walk over at bucket 0, so a caller that
// deletes as it goes may see keys again.
int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);
	u32 key_size = map->key_size;
	struct htab_elem *l, *next_l;
	struct hlist_head *head;
	u32 hash;
	int i;

	hash = htab_map_hash(key, key_size);
	head = &__select_bucket(htab, hash)->head;
	l = lookup_elem_raw(head, hash, key, key_size);
	if (!l) {
		i = 0;
		goto find_first_elem;
	}
	next_l = hlist_entry_safe(rcu_dereference_raw(hlist_next_rcu(&l->hash_node)), struct htab_elem, hash_node);
	if (next_l) {
		memcpy(next_key, next_l->key, key_size);
		return 0;
	}
	// The key was the last of its bucket, so the search goes on with the bucket after it.
	i = (int)(hash & (htab->n_buckets - 1)) + 1;
find_first_elem:
	for (; i < (int)htab->n_buckets; i++) {
		head = &htab->buckets[i].head;
		next_l = hlist_entry_safe(rcu_dereference_raw(hlist_first_rcu(head)), struct htab_elem, hash_node);
		if (next_l) {
			memcpy(next_key, next_l->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

// Frees at once, so no reader may still reach the element: it is called after a grace period or
// while the table is torn down.
void htab_elem_free(struct bpf_htab *htab, struct htab_elem *l)
{
	if (htab_is_percpu(htab))
		free_percpu(htab_elem_get_ptr(l, htab->map.key_size));
	kfree(l);
}

void htab_elem_free_rcu(struct callback_head *head)
{
	struct htab_elem *l = container_of(head, struct htab_elem, rcu);
	struct bpf_htab *htab = l->htab;

	/*
	 * No tracing program may run inside the allocator on this processor.
	 * The allocator's locks sleep on this kernel: the section keeps to
	 * this processor without holding preemption off.
	 */
	migrate_disable();
	this_cpu_inc(bpf_prog_active);
	htab_elem_free(htab, l);
	this_cpu_dec(bpf_prog_active);
	migrate_enable();
}

// Takes an element already unlinked under its bucket's lock. The state is looked at first, as a
// spare must go neither to the free list nor to call_rcu, whichever way the table allocates.
void free_htab_elem(struct bpf_htab *htab, struct htab_elem *l)
{
	if (l->state == HTAB_EXTRA_ELEM_USED) {
		l->state = HTAB_EXTRA_ELEM_FREE;
		return;
	}
	if (htab_is_prealloc(htab)) {
		/* It may be handed out again while a reader still looks at it. */
		freelist_push(htab, l);
	} else {
		// Lowered at once and not after the grace period, so elements waiting to be freed do not
		// count against max_entries.
		atomic_dec(&htab->count);
		l->htab = htab;
		call_rcu(&l->rcu, htab_elem_free_rcu);
	}
}

/* Copies a value into an element's per-CPU block: this processor's copy, or every one from a buffer of slots. */
void pcpu_copy_value(struct bpf_htab *htab, void *pptr, void *value, bool onallcpus)
{
	if (!onallcpus) {
		memcpy(this_cpu_ptr(pptr), value, htab->map.value_size);
	} else {
		// Slots are padded to 8 bytes: with 12-byte values and 4 possible processors the buffer
		// holds 4 slots of 16 bytes, 64 in all, in the order of for_each_possible_cpu.
		u32 size = ALIGN(htab->map.value_size, 8U);
		int off = 0, cpu;

		for_each_possible_cpu(cpu) {
			memcpy(per_cpu_ptr(pptr, cpu), static_cast<char *>(value) + off, size);
			off += (int)size;
		}
	}
}

// Gets an element and fills in key, value and hash, but leaves linking to the caller. Runs under
// the bucket's lock with interrupts off, which keeps it on one processor while it takes that
// processor's spare. Returns an error pointer, never null, on failure.
struct htab_elem *alloc_htab_elem(struct bpf_htab *htab, void *key, void *value, u32 key_size, u32 hash,
				  bool percpu, bool onallcpus, bool old_elem_exists)
{
	struct htab_elem *l_new = nullptr;

	if (htab_is_prealloc(htab)) {
		l_new = freelist_pop(htab);
		if (!l_new)
			goto use_extra;
	} else {
		// Counts first and tests after, because updates of other buckets run at the same time and
		// two of them could otherwise both take the last place. With max_entries 3 and 3 in use
		// the count goes to 4, is put back to 3, and the spare is tried.
		if (atomic_inc_return(&htab->count) > (int)htab->map.max_entries) {
			atomic_dec(&htab->count);
			goto use_extra;
		}
		l_new = static_cast<struct htab_elem *>(kmalloc(htab->elem_size, GFP_ATOMIC | __GFP_NOWARN));
		if (!l_new) {
			atomic_dec(&htab->count);
			return static_cast<struct htab_elem *>(ERR_PTR(-ENOMEM));
		}
	}
	l_new->state = HTAB_NOT_AN_EXTRA_ELEM;
	goto fill;
use_extra:
	// The spare only stands in for an element about to be unlinked; a new key in a full table gets
	// -E2BIG. Per-CPU updates pass false here, so their null extra_elems is never followed.
	if (!old_elem_exists)
		return static_cast<struct htab_elem *>(ERR_PTR(-E2BIG));
	l_new = *this_cpu_ptr(htab->extra_elems);
	// A spare stays USED for as long as it is linked in the table, so it can serve one key at a
	// time.
	if (l_new->state != HTAB_EXTRA_ELEM_FREE)
		return static_cast<struct htab_elem *>(ERR_PTR(-E2BIG));
	l_new->state = HTAB_EXTRA_ELEM_USED;
fill:
	memcpy(l_new->key, key, key_size);
	if (percpu) {
		void *pptr;

		// A preallocated element keeps its value block for the table's whole life; otherwise the
		// block is allocated here and freed with the element.
		if (htab_is_prealloc(htab)) {
			pptr = htab_elem_get_ptr(l_new, key_size);
		} else {
			pptr = __alloc_percpu_gfp(ALIGN(htab->map.value_size, 8U), 8, GFP_ATOMIC | __GFP_NOWARN);
			if (!pptr) {
				kfree(l_new);
				atomic_dec(&htab->count);
				return static_cast<struct htab_elem *>(ERR_PTR(-ENOMEM));
			}
			htab_elem_set_ptr(l_new, key_size, pptr);
		}
		pcpu_copy_value(htab, pptr, value, onallcpus);
	} else {
		memcpy(htab_elem_value(l_new, key_size), value, htab->map.value_size);
	}
	l_new->hash = hash;
	return l_new;
}

// BPF_ANY matches neither test and passes whether or not the key exists.
int check_flags(struct htab_elem *l_old, u64 map_flags)
{
	if (l_old && map_flags == BPF_NOEXIST)
		return -EEXIST;
	if (!l_old && map_flags == BPF_EXIST)
		return -ENOENT;
	return 0;
}

/*
 * Every update finds the key's present element under its bucket's lock and
 * weighs the flags against it; store then puts the value in, still under the
 * lock, so no other update of the bucket comes between the two.
 */
template <typename Store>
int htab_update_locked(struct bpf_htab *htab, void *key, u64 map_flags, Store store)
{
	u32 key_size = htab->map.key_size;
	struct htab_elem *l_old;
	struct bucket *b;
	u32 hash;
	int ret;

	// BPF_ANY, BPF_NOEXIST and BPF_EXIST are 0, 1 and 2, so one comparison rejects every other
	// value.
	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	hash = htab_map_hash(key, key_size);
	b = __select_bucket(htab, hash);

	// Held until the function returns, so it covers store too; store must not take the lock again.
	RawSpinLockIrqSave guard(b->lock);
	l_old = lookup_elem_raw(&b->head, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		return ret;
	return store(b, hash, l_old);
}

int htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);
	u32 key_size = map->key_size;

	return htab_update_locked(htab, key, map_flags, [&](struct bucket *b, u32 hash, struct htab_elem *l_old) {
		struct htab_elem *l_new = alloc_htab_elem(htab, key, value, key_size, hash, false, false, l_old != nullptr);

		if (IS_ERR(l_new))
			return (int)PTR_ERR(l_new);
		/* Readers find the new element first, then never the old one again. */
		hlist_add_head_rcu(&l_new->hash_node, &b->head);
		if (l_old) {
			hlist_del_rcu(&l_old->hash_node);
			free_htab_elem(htab, l_old);
		}
		return 0;
	});
}

// Searches under the lock, so of two deletes of the same key one unlinks it and the other gets
// -ENOENT.
int htab_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);
	u32 key_size = map->key_size;
	u32 hash = htab_map_hash(key, key_size);
	struct bucket *b = __select_bucket(htab, hash);
	struct htab_elem *l;

	RawSpinLockIrqSave guard(b->lock);
	l = lookup_elem_raw(&b->head, hash, key, key_size);
	if (!l)
		return -ENOENT;
	hlist_del_rcu(&l->hash_node);
	free_htab_elem(htab, l);
	return 0;
}

void htab_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);

	/* No program still runs with the map; then wait for the elements already on their way out. */
	synchronize_rcu();
	rcu_barrier();
	if (!htab_is_prealloc(htab)) {
		for (u32 i = 0; i < htab->n_buckets; i++) {
			struct hlist_head *head = &htab->buckets[i].head;
			struct hlist_node *n;
			struct htab_elem *l;

			hlist_for_each_entry_safe(l, n, head, hash_node) {
				hlist_del_rcu(&l->hash_node);
				// A spare in use is only unlinked here: free_extra_elems below frees it through
				// its processor's slot, and freeing it here too would free it twice.
				if (l->state != HTAB_EXTRA_ELEM_USED)
					htab_elem_free(htab, l);
			}
		}
	} else {
		htab_free_elems(htab);
		pcpu_freelist_destroy(&htab->freelist);
	}
	free_extra_elems(htab);
	bpf_map_area_free(htab->buckets);
	kfree(htab);
}

// Points at the running processor's copy, so it is the caller's own value only while the caller
// stays on that processor.
void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = __htab_map_lookup_elem(map, key);

	return l ? this_cpu_ptr(htab_elem_get_ptr(l, map->key_size)) : nullptr;
}

int __htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags, bool onallcpus)
{
	struct bpf_htab *htab = container_of(map, struct bpf_htab, map);
	u32 key_size = map->key_size;

	return htab_update_locked(htab, key, map_flags, [&](struct bucket *b, u32 hash, struct htab_elem *l_old) {
		struct htab_elem *l_new;

		// No element is allocated for a key already present, so this works in a full table without
		// a spare.
		if (l_old) {
			/* In place: a reader may see the value while it changes. */
			pcpu_copy_value(htab, htab_elem_get_ptr(l_old, key_size), value, onallcpus);
			return 0;
		}
		l_new = alloc_htab_elem(htab, key, value, key_size, hash, true, onallcpus, false);
		if (IS_ERR(l_new))
			return (int)PTR_ERR(l_new);
		hlist_add_head_rcu(&l_new->hash_node, &b->head);
		return 0;
	});
}

int htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

constinit const struct bpf_map_ops htab_ops = {
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
};

constinit const struct bpf_map_ops htab_percpu_ops = {
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_elem = htab_percpu_map_lookup_elem,
	.map_update_elem = htab_percpu_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
};

struct bpf_map_type_list htab_type = { .ops = &htab_ops, .type = BPF_MAP_TYPE_HASH };
struct bpf_map_type_list htab_percpu_type = { .ops = &htab_percpu_ops, .type = BPF_MAP_TYPE_PERCPU_HASH };

int __init register_htab_map(void)
{
	bpf_register_map_type(&htab_type);
	bpf_register_map_type(&htab_percpu_type);
	return 0;
}
late_initcall(register_htab_map);

} // namespace

// Copies every possible processor's value into the caller's buffer, one padded slot each, so the
// buffer must hold the padded size times the number of possible processors. The read section keeps
// the element from being freed during the copy, but no bucket lock is held and values may change
// between slots.
int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value)
{
	u32 size = ALIGN(map->value_size, 8U);
	struct htab_elem *l;
	int off = 0, cpu, ret = -ENOENT;

	rcu_read_lock();
	l = __htab_map_lookup_elem(map, key);
	if (l) {
		void *pptr = htab_elem_get_ptr(l, map->key_size);

		for_each_possible_cpu(cpu) {
			memcpy(static_cast<char *>(value) + off, per_cpu_ptr(pptr, cpu), size);
			off += (int)size;
		}
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

// The counterpart of bpf_percpu_hash_copy: value holds one padded slot per possible processor, and
// all of them are written, where htab_percpu_map_update_elem writes only the running processor's.
int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	int ret;

	rcu_read_lock();
	ret = __htab_percpu_map_update_elem(map, key, value, map_flags, true);
	rcu_read_unlock();
	return ret;
}
