/*
 * Array maps: a fixed number of entries indexed by a 32-bit key, allocated
 * whole at creation. Plain arrays keep the values inline; per-CPU arrays
 * keep one block per entry with a copy for each possible processor.
 *
 * An array made by an unprivileged caller is sized to a power of two and
 * every access masks its index, so that a mispredicted bounds check cannot
 * reach outside the allocation.
 */
#include <varno/bpf.h>
#include <varno/atomic.h>
#include <varno/bug.h>
#include <varno/capability.h>
#include <varno/cpumask.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/percpu.h>
#include <varno/file.h>
#include <varno/cgroup.h>
#include <varno/perf_event.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

constexpr u32 KMALLOC_SHIFT_MAX_VALUE = 1U << 21;
// Rounding a size below this limit up to a whole page still gives less than 2^32, so the sums in
// array_map_alloc stay clear of 32-bit overflow.
constexpr u64 MAP_SIZE_LIMIT = (u64)U32_MAX - PAGE_SIZE;
constexpr u32 BPF_PCPU_UNIT_MAX = 32768;

// Walks every slot, filled or not. After a partial allocation the rest must still be null, which
// free_percpu accepts.
void bpf_array_free_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++)
		free_percpu(array->pptrs[i]);
}

// Needs map.max_entries, elem_size and a zeroed pointer table in place first. On failure it
// releases its own blocks, so the caller has only the array itself left to free.
int bpf_array_alloc_percpu(struct bpf_array *array)
{
	for (u32 i = 0; i < array->map.max_entries; i++) {
		void *ptr = __alloc_percpu_gfp(array->elem_size, 8, GFP_USER | __GFP_NOWARN);

		if (!ptr) {
			bpf_array_free_percpu(array);
			return -ENOMEM;
		}
		array->pptrs[i] = ptr;
	}
	return 0;
}

u32 roundup_pow2(u32 n)
{
	// For 5, n - 1 is 4 with 29 leading zeros, giving 1 << 3 = 8; for 8 the same steps give 8
	// again. Values up to 1 are split off because __builtin_clz(0) is undefined, and n must not
	// exceed 2^31 or the shift count would reach 32.
	return n <= 1 ? 1 : 1U << (32 - __builtin_clz(n - 1));
}

struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	u32 elem_size, index_mask, max_entries;
	bool unpriv = !capable(CAP_SYS_ADMIN);
	struct bpf_array *array;
	u64 array_size;

	// Keys are read as a u32 throughout, hence the fixed key size. Refusing zero entries also
	// keeps max_entries - 1 from wrapping in array_map_get_next_key.
	if (attr->max_entries == 0 || attr->key_size != 4 || attr->value_size == 0 || attr->map_flags)
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	if (attr->value_size >= KMALLOC_SHIFT_MAX_VALUE)
		return static_cast<struct bpf_map *>(ERR_PTR(-E2BIG));

	// A 12-byte value takes a 16-byte slot, so each element starts on an 8-byte boundary.
	elem_size = ALIGN(attr->value_size, 8U);
	max_entries = attr->max_entries;
	/* 2^31 and more entries round to 0: the mask then covers every index. */
	index_mask = max_entries > (1U << 31) ? U32_MAX : roundup_pow2(max_entries) - 1;
	if (unpriv) {
		// With 5 entries requested the mask is 7 and room for 8 is allocated, so any masked index
		// lands inside. A mask of U32_MAX wraps this to 0, which the next test turns into -E2BIG.
		max_entries = index_mask + 1;
		if (max_entries < attr->max_entries)
			return static_cast<struct bpf_map *>(ERR_PTR(-E2BIG));
	}

	array_size = sizeof(*array);
	if (percpu)
		array_size += (u64)max_entries * sizeof(void *);
	else
		array_size += (u64)max_entries * elem_size;
	// Tested while the size is still 64 bits wide, before it is cast to size_t for the allocation.
	if (array_size >= MAP_SIZE_LIMIT)
		return static_cast<struct bpf_map *>(ERR_PTR(-ENOMEM));

	array = static_cast<struct bpf_array *>(bpf_map_area_alloc((size_t)array_size));
	if (!array)
		return static_cast<struct bpf_map *>(ERR_PTR(-ENOMEM));
	array->index_mask = index_mask;
	array->map.unpriv_array = unpriv;
	array->map.map_type = static_cast<enum bpf_map_type>(attr->map_type);
	array->map.key_size = attr->key_size;
	array->map.value_size = attr->value_size;
	// The requested count, not the rounded one, is what bounds checks and key iteration use; the
	// extra slots of a rounded array are never valid keys.
	array->map.max_entries = attr->max_entries;
	array->elem_size = elem_size;

	if (!percpu)
		goto out;
	// Added for the limit and the page count only, since the per-CPU blocks are allocated
	// separately. The earlier limit keeps max_entries below 2^29 and elem_size is at most 2^21, so
	// the product has ample room in 64 bits.
	array_size += (u64)attr->max_entries * elem_size * num_possible_cpus();
	// The allocation comes last in the condition: when either size test fails, no per-CPU block
	// exists yet and freeing the array is enough.
	if (array_size >= MAP_SIZE_LIMIT || elem_size > BPF_PCPU_UNIT_MAX || bpf_array_alloc_percpu(array)) {
		bpf_map_area_free(array);
		return static_cast<struct bpf_map *>(ERR_PTR(-ENOMEM));
	}
out:
	// With 4096-byte pages, a size of 5000 rounds up to 8192 and counts as 2 pages.
	array->map.pages = (u32)(ALIGN(array_size, (u64)PAGE_SIZE) >> PAGE_SHIFT);
	return &array->map;
}

void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);

	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	// The mask changes nothing for an index that passed the check: with 5 entries, 4 & 7 is still
	// 4. It matters only when the processor runs ahead of the check, where 13 & 7 gives 5.
	return array->value + (u64)array->elem_size * (index & array->index_mask);
}

void *percpu_array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);

	if (unlikely(index >= array->map.max_entries))
		return nullptr;
	// The address belongs to the processor running this call, so the caller must not migrate while
	// it uses the element.
	return this_cpu_ptr(array->pptrs[index & array->index_mask]);
}

// Any out-of-range key starts the walk over. With 3 entries, key 7 gives 0, then 1, then 2, and
// key 2 ends it with -ENOENT.
int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);
	u32 *next = static_cast<u32 *>(next_key);

	if (index >= array->map.max_entries) {
		*next = 0;
		return 0;
	}
	if (index == array->map.max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

int array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= array->map.max_entries))
		return -E2BIG;
	/* Every entry always exists. */
	if (unlikely(map_flags == BPF_NOEXIST))
		return -EEXIST;
	// Copies value_size bytes, not the rounded elem_size, so nothing past the caller's value is
	// read. For a per-CPU array only the current processor's copy changes; bpf_percpu_array_update
	// writes them all.
	if (array->map.map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		memcpy(this_cpu_ptr(array->pptrs[index & array->index_mask]), value, map->value_size);
	else
		memcpy(array->value + (u64)array->elem_size * (index & array->index_mask), value, map->value_size);
	return 0;
}

// Entries exist for the whole life of the map, so none can be removed.
int array_map_delete_elem(struct bpf_map *, void *)
{
	return -EINVAL;
}

void array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);

	/* No program still running may be holding an element. */
	synchronize_rcu();
	// The blocks go first, because the only pointers to them are inside the array freed next.
	if (array->map.map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		bpf_array_free_percpu(array);
	bpf_map_area_free(array);
}

constinit const struct bpf_map_ops array_ops = {
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
};

// Only the lookup differs from array_ops; the shared allocation, update and free functions branch
// on map_type themselves.
constinit const struct bpf_map_ops percpu_array_ops = {
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = percpu_array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
};

struct bpf_map_type_list array_type = { .ops = &array_ops, .type = BPF_MAP_TYPE_ARRAY };
struct bpf_map_type_list percpu_array_type = { .ops = &percpu_array_ops, .type = BPF_MAP_TYPE_PERCPU_ARRAY };

int __init register_array_map(void)
{
	bpf_register_map_type(&array_type);
	bpf_register_map_type(&percpu_array_type);
	return 0;
}
late_initcall(register_array_map);

/* ---- arrays of object references, filled from descriptors ---- */

struct bpf_map *fd_array_map_alloc(union bpf_attr *attr)
{
	/*
	 * User space hands over a 4-byte descriptor, and value_size stays 4:
	 * updates copy that many bytes in. The slot holds a pointer, which the
	 * value rounded up to 8 already makes room for.
	 */
	static_assert(ALIGN(sizeof(u32), 8) == sizeof(void *));
	if (attr->value_size != sizeof(u32))
		return static_cast<struct bpf_map *>(ERR_PTR(-EINVAL));
	// None of the descriptor array types is the per-CPU one, so the slots are inline, 8 bytes
	// each, and are used through ptrs.
	return array_map_alloc(attr);
}

void fd_array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);

	synchronize_rcu();
	/* The last user reference emptied the array before the last reference went. */
	for (u32 i = 0; i < array->map.max_entries; i++)
		BUG_ON(array->ptrs[i] != nullptr);
	bpf_map_area_free(array);
}

// Finds nothing for any key, so the kernel pointer in a slot is never handed out as an element.
void *fd_array_map_lookup_elem(struct bpf_map *, void *)
{
	return nullptr;
}

int fd_array_map_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);
	void *old_ptr;

	if (index >= array->map.max_entries)
		return -E2BIG;
	// The exchange gives the old pointer to exactly one caller. With a separate read and write,
	// two concurrent removals could both drop the same reference.
	old_ptr = AtomicRef(array->ptrs[index]).exchange(nullptr);
	if (!old_ptr)
		return -ENOENT;
	map->ops->map_fd_put_ptr(old_ptr);
	return 0;
}

// On success the program's reference passes to the caller, which stores it in a slot; it is
// dropped later through prog_fd_array_put_ptr.
void *prog_fd_array_get_ptr(struct bpf_map *map, struct file *, int fd)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	struct bpf_prog *prog = bpf_prog_get((u32)fd);

	if (IS_ERR(prog))
		return prog;
	// The first program checked against an array fixes the type and jited state that later ones
	// must match. Emptying the slots does not reset that choice.
	if (!bpf_prog_array_compatible(array, prog)) {
		bpf_prog_put(prog);
		return ERR_PTR(-EINVAL);
	}
	return prog;
}

void prog_fd_array_put_ptr(void *ptr)
{
	bpf_prog_put(static_cast<struct bpf_prog *>(ptr));
}

// There is no map_release here, so closing a file of the map leaves its entries in place. Stores
// go through bpf_fd_array_map_update_elem.
constinit const struct bpf_map_ops prog_array_ops = {
	.map_alloc = fd_array_map_alloc,
	.map_free = fd_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = prog_fd_array_get_ptr,
	.map_fd_put_ptr = prog_fd_array_put_ptr,
};

struct bpf_map_type_list prog_array_type = { .ops = &prog_array_ops, .type = BPF_MAP_TYPE_PROG_ARRAY };

int __init register_prog_array_map(void)
{
	bpf_register_map_type(&prog_array_type);
	return 0;
}
late_initcall(register_prog_array_map);

/* ---- perf-event arrays ---- */

void *perf_event_fd_array_get_ptr(struct bpf_map *, struct file *map_file, int fd)
{
	// This file reference keeps the event alive. It moves into the entry on success and is dropped
	// at err_out on failure.
	struct file *perf_file = perf_event_get((unsigned int)fd);

	if (IS_ERR(perf_file))
		return perf_file;
	auto *event = static_cast<struct perf_event *>(perf_file->private_data);
	const struct perf_event_attr *attr = perf_event_attrs(event);
	void *ret = ERR_PTR(-EINVAL);

	if (IS_ERR(attr) || attr->inherit)
		goto err_out;
	switch (attr->type) {
	case PERF_TYPE_SOFTWARE:
		if (attr->config != PERF_COUNT_SW_BPF_OUTPUT)
			goto err_out;
		[[fallthrough]];
	case PERF_TYPE_RAW:
	case PERF_TYPE_HARDWARE: {
		// Must not sleep: bpf_fd_array_map_update_elem calls this inside an RCU read-side section.
		auto *ee = static_cast<struct bpf_event_entry *>(kzalloc(sizeof(struct bpf_event_entry), GFP_ATOMIC));
		if (!ee) {
			ret = ERR_PTR(-ENOMEM);
			goto err_out;
		}
		ee->event = event;
		ee->perf_file = perf_file;
		// Kept without taking a reference, as it is only compared in perf_event_fd_array_release.
		// Holding one would keep the map file from being released while the entry is stored.
		ee->map_file = map_file;
		return ee;
	}
	default:
		break;
	}
err_out:
	fput(perf_file);
	return ret;
}

// Runs after the grace period, so the event file and the entry outlast any program that fetched
// the entry from its slot.
void __bpf_event_entry_free(struct callback_head *head)
{
	auto *ee = container_of(head, struct bpf_event_entry, rcu);

	fput(ee->perf_file);
	kfree(ee);
}

/* Programs may still be reading the slot's old entry: it goes after a grace period. */
void perf_event_fd_array_put_ptr(void *ptr)
{
	call_rcu(&static_cast<struct bpf_event_entry *>(ptr)->rcu, __bpf_event_entry_free);
}

/* Closing one file of the map empties the slots filled through it, and only those. */
void perf_event_fd_array_release(struct bpf_map *map, struct file *map_file)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);

	// Another task may remove an entry during the walk; the read-side section keeps it from being
	// freed before its map_file is read.
	rcu_read_lock();
	for (u32 i = 0; i < array->map.max_entries; i++) {
		void *seen = READ_ONCE(array->ptrs[i]);

		/* Only the entry looked at goes: one stored meanwhile through another file stays. */
		if (seen && static_cast<struct bpf_event_entry *>(seen)->map_file == map_file &&
		    AtomicRef(array->ptrs[i]).compare_exchange(seen, nullptr))
			perf_event_fd_array_put_ptr(seen);
	}
	rcu_read_unlock();
}

constinit const struct bpf_map_ops perf_event_array_ops = {
	.map_alloc = fd_array_map_alloc,
	.map_release = perf_event_fd_array_release,
	.map_free = fd_array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = perf_event_fd_array_get_ptr,
	.map_fd_put_ptr = perf_event_fd_array_put_ptr,
};

struct bpf_map_type_list perf_event_array_type = { .ops = &perf_event_array_ops,
						   .type = BPF_MAP_TYPE_PERF_EVENT_ARRAY };

int __init register_perf_event_array_map(void)
{
	bpf_register_map_type(&perf_event_array_type);
	return 0;
}
late_initcall(register_perf_event_array_map);

/* ---- control-group arrays ---- */

void *cgroup_fd_array_get_ptr(struct bpf_map *, struct file *, int fd)
{
	// An error pointer passes through unchanged, and bpf_fd_array_map_update_elem tests for it
	// before touching the slot.
	return cgroup_get_from_fd(fd);
}

/* A cgroup is freed only after a grace period: programs reading the slot are safe. */
void cgroup_fd_array_put_ptr(void *ptr)
{
	cgroup_put(static_cast<struct cgroup *>(ptr));
}

// The slots must be emptied first, since fd_array_map_free hits BUG_ON for any pointer still
// stored.
void cgroup_fd_array_free(struct bpf_map *map)
{
	bpf_fd_array_map_clear(map);
	fd_array_map_free(map);
}

constinit const struct bpf_map_ops cgroup_array_ops = {
	.map_alloc = fd_array_map_alloc,
	.map_free = cgroup_fd_array_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = fd_array_map_lookup_elem,
	.map_delete_elem = fd_array_map_delete_elem,
	.map_fd_get_ptr = cgroup_fd_array_get_ptr,
	.map_fd_put_ptr = cgroup_fd_array_put_ptr,
};

struct bpf_map_type_list cgroup_array_type = { .ops = &cgroup_array_ops, .type = BPF_MAP_TYPE_CGROUP_ARRAY };

int __init register_cgroup_array_map(void)
{
	bpf_register_map_type(&cgroup_array_type);
	return 0;
}
late_initcall(register_cgroup_array_map);

} // namespace

/* Called by the system call inside an RCU read-side section. */
int bpf_fd_array_map_update_elem(struct bpf_map *map, struct file *map_file, void *key, void *value,
				 u64 map_flags)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key), ufd;
	void *new_ptr, *old_ptr;

	if (map_flags != BPF_ANY)
		return -EINVAL;
	if (index >= array->map.max_entries)
		return -E2BIG;
	ufd = *static_cast<u32 *>(value);
	new_ptr = map->ops->map_fd_get_ptr(map, map_file, (int)ufd);
	// A failed conversion leaves the slot's previous object in place.
	if (IS_ERR(new_ptr))
		return (int)PTR_ERR(new_ptr);
	// Readers see either the old or the new object, never an empty slot in between. The old
	// reference is dropped only after it has left the array.
	old_ptr = AtomicRef(array->ptrs[index]).exchange(new_ptr);
	if (old_ptr)
		map->ops->map_fd_put_ptr(old_ptr);
	return 0;
}

void bpf_fd_array_map_clear(struct bpf_map *map)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);

	// Empty slots return -ENOENT, which is ignored here. The loop counter can serve as the key
	// because the delete only reads it.
	for (u32 i = 0; i < array->map.max_entries; i++)
		fd_array_map_delete_elem(map, &i);
}

// The buffer needs the rounded value size times the number of possible processors. A 12-byte value
// with 4 of them takes 64 bytes, with copies at offsets 0, 16, 32 and 48. Copies are packed in
// iteration order, so gaps in processor numbering leave no holes.
int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);
	u32 size, off = 0;
	void *pptr;
	int cpu;

	if (unlikely(index >= array->map.max_entries))
		return -ENOENT;
	size = ALIGN(map->value_size, 8U);
	rcu_read_lock();
	pptr = array->pptrs[index & array->index_mask];
	for_each_possible_cpu(cpu) {
		memcpy(static_cast<u8 *>(value) + off, per_cpu_ptr(pptr, cpu), size);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}

// Takes the buffer layout that bpf_percpu_array_copy produces and replaces the copy of every
// possible processor, not just the current one.
int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_array *array = container_of(map, struct bpf_array, map);
	u32 index = *static_cast<u32 *>(key);
	u32 size, off = 0;
	void *pptr;
	int cpu;

	if (unlikely(map_flags > BPF_EXIST))
		return -EINVAL;
	if (unlikely(index >= array->map.max_entries))
		return -E2BIG;
	if (unlikely(map_flags == BPF_NOEXIST))
		return -EEXIST;
	// The same rounding as elem_size at creation, so each copy fills its per-CPU block exactly.
	size = ALIGN(map->value_size, 8U);
	rcu_read_lock();
	pptr = array->pptrs[index & array->index_mask];
	for_each_possible_cpu(cpu) {
		memcpy(per_cpu_ptr(pptr, cpu), static_cast<u8 *>(value) + off, size);
		off += size;
	}
	rcu_read_unlock();
	return 0;
}
