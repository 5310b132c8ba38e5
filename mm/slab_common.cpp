/*
 * Cache management shared by every cache: creation with merging of
 * compatible caches, destruction, shrinking, the kmalloc size classes and
 * the kmalloc companions (krealloc, kzfree, large blocks).
 */
#include "slab.h"

#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/prandom.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/string.h>
#include <varno/string_helpers.h>
#include <varno/memcontrol.h>
#include <varno/memory_hotplug.h>
#include <varno/trace_events_kmem.h>

extern "C" {
enum slab_state slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;
int slab_nomerge;

struct kmem_cache *kmalloc_caches[KMALLOC_SHIFT_HIGH + 1];
EXPORT_SYMBOL(kmalloc_caches);
struct kmem_cache *kmalloc_dma_caches[KMALLOC_SHIFT_HIGH + 1];
EXPORT_SYMBOL(kmalloc_dma_caches);
struct kmem_cache *kmalloc_size_caches[KMALLOC_MAX_CACHE_SIZE / 8 + 1];

const struct kmalloc_info_struct kmalloc_info[] = {
	{ nullptr, 0 },
	{ "kmalloc-96", 96 },
	{ "kmalloc-192", 192 },
	{ "kmalloc-8", 8 },
	{ "kmalloc-16", 16 },
	{ "kmalloc-32", 32 },
	{ "kmalloc-64", 64 },
	{ "kmalloc-128", 128 },
	{ "kmalloc-256", 256 },
	{ "kmalloc-512", 512 },
	{ "kmalloc-1024", 1024 },
	{ "kmalloc-2048", 2048 },
	{ "kmalloc-4096", 4096 },
	{ "kmalloc-8192", 8192 },
	{ "kmalloc-16384", 16384 },
	{ "kmalloc-32768", 32768 },
	{ "kmalloc-65536", 65536 },
	{ "kmalloc-131072", 131072 },
	{ "kmalloc-262144", 262144 },
	{ "kmalloc-524288", 524288 },
	{ "kmalloc-1048576", 1048576 },
	{ "kmalloc-2097152", 2097152 },
	{ "kmalloc-4194304", 4194304 },
	{ "kmalloc-8388608", 8388608 },
	{ "kmalloc-16777216", 16777216 },
	{ "kmalloc-33554432", 33554432 },
	{ "kmalloc-67108864", 67108864 },
};
}

extern "C" {

/* Both spellings of the option turn cache merging off. */
static int __init setup_slab_nomerge(char *str)
{
	slab_nomerge = 1;
	return 1;
}
__setup("slab_nomerge", setup_slab_nomerge);
__setup_param("slub_nomerge", setup_slub_nomerge, setup_slab_nomerge, 0);

bool slab_is_available(void) { return slab_state >= UP; }

unsigned int kmem_cache_size(struct kmem_cache *s) { return (unsigned int)s->object_size; }
EXPORT_SYMBOL(kmem_cache_size);

/*
 * The boot processor's cache line size (CPUID leaf 1 reports the CLFLUSH
 * line size in 8-byte units); 64 when the processor does not say.
 */
int x86_cache_alignment_bytes(void)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	unsigned int line = ((ebx >> 8) & 0xff) * 8;
	return (edx & (1u << 19)) && line ? (int)line : 64;
}

unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned long ralign = (unsigned long)x86_cache_alignment_bytes();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	if (align < 8)
		align = 8;
	return ALIGN(align, sizeof(void *));
}

void slab_init_memcg_params(struct kmem_cache *s)
{
	s->memcg_params.is_root_cache = true;
	INIT_LIST_HEAD(&s->memcg_params.list);
	s->memcg_params.memcg_caches = nullptr;
}

static struct memcg_cache_array *alloc_memcg_cache_array(int n)
{
	return (struct memcg_cache_array *)kzalloc(
		sizeof(struct memcg_cache_array) + (size_t)n * sizeof(struct kmem_cache *), GFP_KERNEL);
}

int init_memcg_params(struct kmem_cache *s, struct mem_cgroup *memcg, struct kmem_cache *root_cache)
{
	slab_init_memcg_params(s);
	if (root_cache) {
		s->memcg_params.is_root_cache = false;
		s->memcg_params.memcg = memcg;
		s->memcg_params.root_cache = root_cache;
		return 0;
	}
	/* Caches made after the first group need their array at once. */
	if (!memcg_nr_cache_ids)
		return 0;
	struct memcg_cache_array *arr = alloc_memcg_cache_array(memcg_nr_cache_ids);

	if (!arr)
		return -ENOMEM;
	rcu_assign_pointer(s->memcg_params.memcg_caches, arr);
	return 0;
}

void destroy_memcg_params(struct kmem_cache *s)
{
	if (is_root_cache(s)) {
		kfree(s->memcg_params.memcg_caches);
		s->memcg_params.memcg_caches = nullptr;
	}
}

int shutdown_memcg_caches(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier)
{
	struct kmem_cache *c, *c2;
	struct memcg_cache_array *arr = s->memcg_params.memcg_caches;
	int ret = 0;

	/* Copies of groups still online and of groups gone offline alike. */
	list_for_each_entry_safe(c, c2, &s->memcg_params.list, memcg_params.list) {
		if (shutdown_cache(c, release, need_rcu_barrier)) {
			ret = -EBUSY;
			continue;
		}
		list_del_init(&c->memcg_params.list);
	}
	for (int i = 0; arr && i < memcg_nr_cache_ids; i++)
		if (arr->entries[i] && list_empty(&arr->entries[i]->memcg_params.list))
			arr->entries[i] = nullptr;
	if (!ret) {
		kfree(arr);
		s->memcg_params.memcg_caches = nullptr;
	}
	return ret;
}


int slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (!is_root_cache(s))
		return 1;
	if (s->ctor)
		return 1;
	if (s->refcount < 0)
		return 1;
	return 0;
}

struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags, const char *name,
				  void (*ctor)(void *))
{
	struct kmem_cache *s;

	if (slab_nomerge || ctor)
		return nullptr;

	size = ALIGN(size, sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);
	flags = kmem_cache_flags(size, flags, name, nullptr);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > (size_t)s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != (size_t)s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

/* A cache merged with a request of size bytes: the object and its in-use part grow to cover it. */
static void widen_merged_cache(struct kmem_cache *s, size_t size)
{
	s->object_size = max(s->object_size, (int)size);
	s->inuse = max(s->inuse, (int)ALIGN(size, sizeof(void *)));
	s->usable_size = slab_layout_usable_size(s);
}

struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align,
				      unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (!s)
		return nullptr;

	/*
	 * No link with its name: the caller makes a cache of its own instead,
	 * and this one stays as it was.
	 */
	if (sysfs_slab_alias(s, name))
		return nullptr;
	s->refcount++;
	widen_merged_cache(s, size);
	/* The groups' copies hand out the same objects: they must cover the new user too. */
	struct kmem_cache *c;
	list_for_each_entry(c, &s->memcg_params.list, memcg_params.list)
		widen_merged_cache(c, size);
	return s;
}

struct kmem_cache *create_cache(const char *name, size_t object_size, size_t size, size_t align,
				unsigned long flags, void (*ctor)(void *), struct mem_cgroup *memcg,
				struct kmem_cache *root_cache)
{
	int err = -ENOMEM;
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_KERNEL);
	if (!s)
		return (struct kmem_cache *)ERR_PTR(err);

	s->name = name;
	s->object_size = (int)object_size;
	s->size = (int)size;
	s->align = (int)align;
	s->ctor = ctor;
	err = init_memcg_params(s, memcg, root_cache);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		return (struct kmem_cache *)ERR_PTR(err);
	}

	err = __kmem_cache_create(s, flags);
	if (err) {
		destroy_memcg_params(s);
		kmem_cache_free(kmem_cache, s);
		return (struct kmem_cache *)ERR_PTR(err);
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	return s;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = nullptr;
	const char *cache_name;
	int err = 0;

	get_online_cpus();
	/*
	 * A node coming on line gets its lists in every cache listed when its
	 * memory goes on line, and a node going away loses them: a cache made
	 * in between would miss the new node or keep lists of the old one.
	 */
	get_online_mems();
	/* Before slab_mutex: a new group's index grows the arrays with slab_mutex inside it. */
	memcg_get_cache_ids();
	mutex_lock(&slab_mutex);

	flags &= CACHE_CREATE_MASK;

	/*
	 * Sizes and alignments live in int fields of the cache: a value beyond
	 * the largest block the page allocator hands out would be cut short
	 * there (a cache smaller than asked for), and a size of 0 has no layout.
	 */
	if (!size || size > KMALLOC_MAX_SIZE || align > KMALLOC_MAX_SIZE) {
		err = -EINVAL;
		goto out_unlock;
	}

	s = __kmem_cache_alias(name, size, align, flags, ctor);
	if (s)
		goto out_unlock;

	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name) {
		err = -ENOMEM;
		goto out_unlock;
	}

	s = create_cache(cache_name, size, size, calculate_alignment(flags, align, size), flags, ctor, nullptr,
			 nullptr);
	if (IS_ERR(s)) {
		err = (int)PTR_ERR(s);
		kfree_const(cache_name);
	}

out_unlock:
	mutex_unlock(&slab_mutex);
	memcg_put_cache_ids();
	put_online_mems();
	put_online_cpus();

	if (err) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'. Error %d\n", name, err);
		pr_warn("kmem_cache_create(%s) failed with error %d\n", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}
EXPORT_SYMBOL(kmem_cache_create);

void slab_kmem_cache_release(struct kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

int shutdown_cache(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier)
{
	if (__kmem_cache_shutdown(s) != 0)
		return -EBUSY;
	if (s->flags & SLAB_DESTROY_BY_RCU)
		*need_rcu_barrier = true;
	list_move(&s->list, release);
	return 0;
}

void release_caches(struct list_head *release, bool need_rcu_barrier)
{
	struct kmem_cache *s, *s2;

	if (need_rcu_barrier)
		rcu_barrier();
	list_for_each_entry_safe(s, s2, release, list) {
		list_del(&s->list);
		/* Once in sysfs, the directory's release frees the cache. */
		if (slab_state >= FULL)
			sysfs_slab_remove(s);
		else
			slab_kmem_cache_release(s);
	}
}

void kmem_cache_destroy(struct kmem_cache *s)
{
	LIST_HEAD(release);
	bool need_rcu_barrier = false;
	int err;

	if (unlikely(!s))
		return;

	/*
	 * An allocation from the root may have queued the making of a copy
	 * that reads the root when it runs. The request takes the hotplug
	 * sections and slab_mutex itself, so it is waited for before they are.
	 */
	memcg_kmem_flush_cache_create();

	get_online_cpus();
	get_online_mems();
	mutex_lock(&slab_mutex);

	s->refcount--;
	if (s->refcount)
		goto out_unlock;

	BUG_ON(!is_root_cache(s));
	err = shutdown_memcg_caches(s, &release, &need_rcu_barrier);
	if (!err)
		err = shutdown_cache(s, &release, &need_rcu_barrier);
	if (err) {
		pr_err("kmem_cache_destroy %s: Slab cache still has objects\n", s->name);
		dump_stack();
	}

out_unlock:
	mutex_unlock(&slab_mutex);
	put_online_mems();
	put_online_cpus();
	release_caches(&release, need_rcu_barrier);
}
EXPORT_SYMBOL(kmem_cache_destroy);

int kmem_cache_shrink(struct kmem_cache *cachep)
{
	get_online_cpus();
	/* Memory going off line frees the node lists the shrink walks. */
	get_online_mems();
	int ret = __kmem_cache_shrink(cachep);
	put_online_mems();
	put_online_cpus();
	return ret;
}
EXPORT_SYMBOL(kmem_cache_shrink);

/* ---------- randomised free lists ---------- */

} // extern "C"

/* The numbers 0..count-1 in random order, or NULL when there is no memory for them. */
static unsigned int *random_seq_alloc(unsigned int count, gfp_t gfp)
{
	struct rnd_state state;
	auto *list = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp);

	if (!list)
		return nullptr;
	unsigned long rand = ((unsigned long)get_random_int() << 32) | get_random_int();
	u32 i = (u32)rand ^ ((u32)rand << 10) ^ (u32)(rand >> 32);
	state.s1 = i < 2 ? i + 2 : i;
	state.s2 = i < 8 ? i + 8 : i;
	state.s3 = i < 16 ? i + 16 : i;
	state.s4 = i < 128 ? i + 128 : i;

	for (unsigned int k = 0; k < count; k++)
		list[k] = k;
	for (unsigned int k = count - 1; k > 0; k--) {
		unsigned int rnd = prandom_u32_state(&state) % (k + 1);
		unsigned int t = list[k];
		list[k] = list[rnd];
		list[rnd] = t;
	}
	return list;
}

extern "C" {

int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp)
{
	if (count < 2 || cachep->random_seq)
		return 0;
	unsigned int *list = random_seq_alloc(count, gfp);
	if (!list)
		return -ENOMEM;
	rcu_assign_pointer(cachep->random_seq, list);
	return 0;
}

void cache_random_seq_destroy(struct kmem_cache *cachep)
{
	kfree(cachep->random_seq);
	cachep->random_seq = nullptr;
}

int init_cache_random_seq(struct kmem_cache *s)
{
	const unsigned int count = (unsigned int)oo_objects(s->oo);

	if (s->random_seq || count < 2)
		return 0;
	unsigned int *list = random_seq_alloc(count, GFP_KERNEL);
	if (!list) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return -ENOMEM;
	}
	for (unsigned int i = 0; i < count; i++)
		list[i] *= (unsigned int)s->size;
	/* Whole before it is seen: a slab of a cache in use may be shuffled with it at once. */
	rcu_assign_pointer(s->random_seq, list);
	return 0;
}

/* ---------- boot caches and kmalloc classes ---------- */

void __init create_boot_cache(struct kmem_cache *s, const char *name, size_t size,
			      unsigned long flags)
{
	s->name = name;
	s->size = s->object_size = (int)size;
	s->align = (int)calculate_alignment(flags, 8, size);
	slab_init_memcg_params(s);

	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%zu failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

struct kmem_cache *__init create_kmalloc_cache(const char *name, size_t size, unsigned long flags)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	return s;
}

static void __init new_kmalloc_cache(int idx, unsigned long flags)
{
	struct kmem_cache *s = create_kmalloc_cache(kmalloc_info[idx].name, kmalloc_info[idx].size, flags);

	kmalloc_caches[idx] = s;
	/* From here on every request size of the class finds the cache in one load. */
	for (size_t i = 0; i < ARRAY_SIZE(kmalloc_size_caches); i++)
		if (kmalloc_size_index.index[i] == idx)
			kmalloc_size_caches[i] = s;
}

void __init create_kmalloc_caches(unsigned long flags)
{
	for (int i = 3; i <= KMALLOC_SHIFT_HIGH; i++) {
		if (!kmalloc_caches[i])
			new_kmalloc_cache(i, flags);
		if (i == 6 && !kmalloc_caches[1])
			new_kmalloc_cache(1, flags);
		if (i == 7 && !kmalloc_caches[2])
			new_kmalloc_cache(2, flags);
	}

	slab_state = UP;

	for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
		struct kmem_cache *s = kmalloc_caches[i];
		if (!s)
			continue;
		char *n = kasprintf(GFP_NOWAIT, "dma-kmalloc-%d", (int)kmalloc_info[i].size);
		BUG_ON(!n);
		kmalloc_dma_caches[i] = create_kmalloc_cache(n, kmalloc_info[i].size, SLAB_CACHE_DMA | flags);
	}
}

/* The inline dispatch of constant sizes (varno/slab.h) and the table agree on every size. */
static constexpr bool kmalloc_index_matches_table()
{
	for (size_t size = 1; size <= KMALLOC_MAX_CACHE_SIZE; size++)
		if ((int)kmalloc_index(size) != kmalloc_size_class(size))
			return false;
	return kmalloc_size_class(0) == 0;
}
static_assert(kmalloc_index_matches_table());

struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags)
{
	if (unlikely(size > KMALLOC_MAX_SIZE)) {
		WARN_ON_ONCE(!(flags & __GFP_NOWARN));
		return nullptr;
	}
	/* Above the largest class there is no cache (the arrays end there). */
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return nullptr;
	return kmalloc_cache_for(size, flags);
}

/* ---------- large blocks and companions ---------- */

void *kmalloc_order(size_t size, gfp_t flags, unsigned int order)
{
	flags |= __GFP_COMP;
	struct page *page = alloc_pages(flags, order);
	return page ? page_address(page) : nullptr;
}
EXPORT_SYMBOL(kmalloc_order);

void *kmalloc_order_trace(size_t size, gfp_t flags, unsigned int order)
{
	void *ret = kmalloc_order(size, flags, order);

	trace_kmalloc(_RET_IP_, ret, size, PAGE_SIZE << order, flags);
	return ret;
}
EXPORT_SYMBOL(kmalloc_order_trace);

static __always_inline void *__do_krealloc(const void *p, size_t new_size, gfp_t flags,
					   unsigned long caller)
{
	size_t ks = p ? ksize(p) : 0;
	if (ks >= new_size)
		return (void *)p;
	void *ret = __kmalloc_track_caller(new_size, flags, caller);
	if (ret && p)
		memcpy(ret, p, ks);
	return ret;
}

void *__krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size))
		return ZERO_SIZE_PTR;
	return __do_krealloc(p, new_size, flags, _RET_IP_);
}
EXPORT_SYMBOL(__krealloc);

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	void *ret = __do_krealloc(p, new_size, flags, _RET_IP_);
	if (ret && p != ret)
		kfree(p);
	return ret;
}
EXPORT_SYMBOL(krealloc);

void kzfree(const void *p)
{
	if (unlikely(ZERO_OR_NULL_PTR(p)))
		return;
	memset((void *)p, 0, ksize(p));
	kfree(p);
}
EXPORT_SYMBOL(kzfree);

} // extern "C"
