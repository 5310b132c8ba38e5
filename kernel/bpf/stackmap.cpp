/*
 * The stack-trace map: call chains captured by tracing programs, stored
 * under a stack id (the chain's hash masked to the bucket count). Buckets
 * are allocated up front and kept on a free list, so a program never
 * allocates; bucket pointers change by atomic exchange and user space
 * reads a chain through the system call's copy.
 */
#include <varno/bpf.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/perf_event.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>
#include "percpu_freelist.h"

namespace {

// One element: a 16-byte header followed by the addresses. fnode must stay first, since populate
// treats the start of an element as a list node and bpf_get_stackid casts a popped node straight
// back to a bucket.
struct stack_map_bucket {
	struct pcpu_freelist_node fnode;
	u32 hash;
	// Counts addresses in ip, not bytes.
	u32 nr;
	u64 ip[];
};
static_assert(sizeof(struct stack_map_bucket) == 16);

struct bpf_stack_map {
	struct bpf_map map;
	// One block of max_entries elements. The slots and the free list both point into it, so an
	// element is never freed by itself.
	void *elems;
	struct pcpu_freelist freelist;
	u32 n_buckets;
	// Indexed by stack id and n_buckets long; a null slot holds no chain at the moment.
	struct stack_map_bucket *buckets[];
};

// Leaves a page of headroom, so that rounding an accepted cost up to whole pages still fits in 32
// bits.
constexpr u64 MAP_SIZE_LIMIT = (u64)U32_MAX - PAGE_SIZE;

struct bpf_stack_map *to_smap(struct bpf_map *map)
{
	return container_of(map, struct bpf_stack_map, map);
}

int prealloc_elems_and_freelist(struct bpf_stack_map *smap)
{
	// With a value_size of 80 an element takes 96 bytes, the header and ten addresses. value_size
	// is a multiple of 8, which keeps the u64 array aligned in each consecutive element.
	u32 elem_size = (u32)sizeof(struct stack_map_bucket) + smap->map.value_size;
	int err;

	smap->elems = bpf_map_area_alloc((size_t)elem_size * smap->map.max_entries);
	if (!smap->elems)
		return -ENOMEM;
	err = pcpu_freelist_init(&smap->freelist);
	if (err) {
		bpf_map_area_free(smap->elems);
		return err;
	}
	pcpu_freelist_populate(&smap->freelist, smap->elems, elem_size, smap->map.max_entries);
	return 0;
}

struct bpf_map *stack_map_alloc(union bpf_attr *attr)
{
	u32 value_size = attr->value_size;
	struct bpf_stack_map *smap;
	u64 cost, n_buckets;
	int err;

	if (!capable(CAP_SYS_ADMIN))
		return static_cast<struct bpf_map *>(ERR_PTR(-EPERM));
	if (attr->map_flags)
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	if (attr->max_entries == 0 || attr->key_size != 4 || value_size < 8 || value_size % 8 ||
	    value_size / 8 > (u32)sysctl_perf_event_max_stack)
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	/* Ids are hashes masked to the bucket count. */
	n_buckets = attr->max_entries <= 1 ? 1 : 1ULL << (64 - __builtin_clzll((u64)attr->max_entries - 1));
	// n_buckets is a power of two by now, as masking with n_buckets - 1 requires: for 5 entries, 4
	// has 61 leading zeros, so 1 << 3 gives 8. The largest max_entries gives 2^32 without
	// wrapping, and the limit below refuses it.
	cost = n_buckets * sizeof(struct stack_map_bucket *) + sizeof(*smap);
	if (cost >= MAP_SIZE_LIMIT)
		return static_cast<struct bpf_map *>(ERR_PTR(-E2BIG));
	smap = static_cast<struct bpf_stack_map *>(bpf_map_area_alloc((size_t)cost));
	if (!smap)
		return static_cast<struct bpf_map *>(ERR_PTR(-ENOMEM));
	memset(smap, 0, (size_t)cost);
	err = -E2BIG;
	// Elements are costed per bucket although only max_entries of them are allocated, so the
	// charge never falls short of what prealloc_elems_and_freelist takes.
	cost += n_buckets * (value_size + sizeof(struct stack_map_bucket));
	if (cost >= MAP_SIZE_LIMIT)
		goto free_smap;
	smap->map.map_type = static_cast<enum bpf_map_type>(attr->map_type);
	smap->map.key_size = attr->key_size;
	smap->map.value_size = value_size;
	smap->map.max_entries = attr->max_entries;
	smap->n_buckets = (u32)n_buckets;
	smap->map.pages = (u32)(ALIGN(cost, (u64)PAGE_SIZE) >> PAGE_SHIFT);
	// Only a test, made ahead of the large allocation; the charge itself follows in map_create
	// once this function has returned.
	err = bpf_map_precharge_memlock(smap->map.pages);
	if (err)
		goto free_smap;
	// Held for as long as the map lives, since bpf_get_stackid captures into these buffers;
	// stack_map_free gives them back.
	err = get_callchain_buffers(sysctl_perf_event_max_stack);
	if (err)
		goto free_smap;
	err = prealloc_elems_and_freelist(smap);
	if (err)
		goto put_buffers;
	return &smap->map;

put_buffers:
	put_callchain_buffers();
free_smap:
	bpf_map_area_free(smap);
	return static_cast<struct bpf_map *>(ERR_PTR(err));
}

/* Programs cannot read chains; user space copies them through the system call. */
void *stack_map_lookup_elem(struct bpf_map *, void *)
{
	return nullptr;
}

int stack_map_get_next_key(struct bpf_map *, void *, void *)
{
	return -EINVAL;
}

// Refused, because chains enter the map only through bpf_get_stackid.
int stack_map_update_elem(struct bpf_map *, void *, void *, u64)
{
	return -EINVAL;
}

int stack_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_stack_map *smap = to_smap(map);
	u32 id = *static_cast<u32 *>(key);

	if (unlikely(id >= smap->n_buckets))
		return -E2BIG;
	// The exchange makes this caller the sole owner of the bucket, so two deletes of one id cannot
	// both push it on the free list.
	struct stack_map_bucket *old_bucket = AtomicRef(smap->buckets[id]).exchange(nullptr);
	if (!old_bucket)
		return -ENOENT;
	pcpu_freelist_push(&smap->freelist, &old_bucket->fnode);
	return 0;
}

void stack_map_free(struct bpf_map *map)
{
	struct bpf_stack_map *smap = to_smap(map);

	/* Programs that could still be capturing into the map are gone after this. */
	synchronize_rcu();
	bpf_map_area_free(smap->elems);
	pcpu_freelist_destroy(&smap->freelist);
	bpf_map_area_free(smap);
	put_callchain_buffers();
}

constinit const struct bpf_map_ops stack_map_ops = {
	.map_alloc = stack_map_alloc,
	.map_free = stack_map_free,
	.map_get_next_key = stack_map_get_next_key,
	.map_lookup_elem = stack_map_lookup_elem,
	.map_update_elem = stack_map_update_elem,
	.map_delete_elem = stack_map_delete_elem,
};

struct bpf_map_type_list stack_map_type = { .ops = &stack_map_ops, .type = BPF_MAP_TYPE_STACK_TRACE };

int __init register_stack_map(void)
{
	bpf_register_map_type(&stack_map_type);
	return 0;
}
late_initcall(register_stack_map);

u64 bpf_get_stackid(u64 r1, u64 r2, u64 flags, u64, u64)
{
	auto *regs = reinterpret_cast<struct pt_regs *>((unsigned long)r1);
	auto *map = reinterpret_cast<struct bpf_map *>((unsigned long)r2);
	struct bpf_stack_map *smap = to_smap(map);
	u32 max_depth = map->value_size / 8;
	/* The walkers stop at the tunable: starting this far in leaves room for max_depth addresses. */
	u32 init_nr = (u32)sysctl_perf_event_max_stack - max_depth;
	u32 skip = (u32)(flags & BPF_F_SKIP_FIELD_MASK);
	bool user = flags & BPF_F_USER_STACK;

	if (unlikely(flags & ~(BPF_F_SKIP_FIELD_MASK | BPF_F_USER_STACK | BPF_F_FAST_STACK_CMP | BPF_F_REUSE_STACKID)))
		return (u64)(s64)-EINVAL;
	struct perf_callchain_entry *trace =
		get_perf_callchain(regs, init_nr, !user, user, (u32)sysctl_perf_event_max_stack, false, false);
	if (unlikely(!trace))
		return (u64)(s64)-EFAULT;
	// nr includes the init_nr starting offset. With a tunable of 127 and a value_size of 80,
	// init_nr is 117 and at most 10 addresses arrive; a skip of 3 leaves 7, starting at ip + 120.
	// Testing against skip before subtracting keeps trace_nr from wrapping.
	u32 trace_nr = (u32)trace->nr - init_nr;
	if (trace_nr <= skip)
		return (u64)(s64)-EFAULT;
	trace_nr -= skip;
	u32 trace_len = trace_nr * (u32)sizeof(u64);
	u64 *ips = trace->ip + skip + init_nr;
	u32 hash = jhash2(reinterpret_cast<const u32 *>(ips), trace_len / (u32)sizeof(u32), 0);
	u32 id = hash & (smap->n_buckets - 1);
	// Read a single time, so that the tests below all look at the same bucket even if another
	// processor exchanges the slot.
	struct stack_map_bucket *bucket = READ_ONCE(smap->buckets[id]);

	if (bucket && bucket->hash == hash) {
		// The fast comparison settles for equal 32-bit hashes, so different chains with the same
		// hash share an id. Otherwise the lengths are compared before the contents, which also
		// keeps memcmp within the stored chain.
		if (flags & BPF_F_FAST_STACK_CMP)
			return id;
		if (bucket->nr == trace_nr && memcmp(bucket->ip, ips, trace_len) == 0)
			return id;
	}
	/* Another chain holds the id: replaced only when the caller allows it. */
	if (bucket && !(flags & BPF_F_REUSE_STACKID))
		return (u64)(s64)-EEXIST;
	// Popped before the old bucket is given back, so a replacement needs a free element too; when
	// there is none, the old chain stays in its slot.
	auto *new_bucket = reinterpret_cast<struct stack_map_bucket *>(pcpu_freelist_pop(&smap->freelist));
	if (unlikely(!new_bucket))
		return (u64)(s64)-ENOMEM;
	memcpy(new_bucket->ip, ips, trace_len);
	new_bucket->hash = hash;
	new_bucket->nr = trace_nr;
	// The bucket is filled in before the exchange publishes it, so whoever takes it from the slot
	// finds a complete chain. The bucket the exchange returns is the one to give back, not the one
	// read earlier, since another processor may have changed the slot in between.
	struct stack_map_bucket *old_bucket = AtomicRef(smap->buckets[id]).exchange(new_bucket);
	if (old_bucket)
		pcpu_freelist_push(&smap->freelist, &old_bucket->fnode);
	return id;
}

} // namespace

extern "C" {

const struct bpf_func_proto bpf_get_stackid_proto = {
	.func = bpf_get_stackid,
	.ret_type = RET_INTEGER,
	.arg1_type = ARG_PTR_TO_CTX,
	.arg2_type = ARG_CONST_MAP_PTR,
	.arg3_type = ARG_ANYTHING,
};

/* Called inside an RCU read-side section. The bucket is taken out while it is copied, so no program reuses it meanwhile. */
int bpf_stackmap_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_stack_map *smap = to_smap(map);
	u32 id = *static_cast<u32 *>(key);

	if (unlikely(id >= smap->n_buckets))
		return -ENOENT;
	struct stack_map_bucket *bucket = AtomicRef(smap->buckets[id]).exchange(nullptr);
	if (!bucket)
		return -ENOENT;
	u32 trace_len = bucket->nr * (u32)sizeof(u64);
	memcpy(value, bucket->ip, trace_len);
	// The caller's buffer is not zeroed when allocated, so its old contents must not reach user
	// space. With a value_size of 80 and 7 addresses, 56 bytes are copied and 24 cleared.
	memset(static_cast<u8 *>(value) + trace_len, 0, map->value_size - trace_len);
	// A program may have stored a chain in the empty slot during the copy. Putting the first
	// bucket back displaces that one, which then goes to the free list instead of being lost.
	struct stack_map_bucket *old_bucket = AtomicRef(smap->buckets[id]).exchange(bucket);
	if (old_bucket)
		pcpu_freelist_push(&smap->freelist, &old_bucket->fnode);
	return 0;
}

} // extern "C"
