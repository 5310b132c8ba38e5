/*
 * STAND-IN object allocator (see include/varno/slab.h) until the slab
 * allocator and the page allocator land. Power-of-two size classes from
 * 16 bytes to 32 KiB live in 64 KiB slabs cut from 8 MiB arenas of boot
 * memory; an object's class is found from its slab, so objects need no
 * header and every class is naturally aligned. Larger requests go to boot
 * memory directly and are recorded in a small table.
 */
#include <varno/slab.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <asm/page.h>

namespace {

// Classes run from 0 (16 bytes) to 11 (32 KiB). A class number plus kMinShift is the shift that
// gives the object size, so class 3 is 1 << 7, or 128 bytes.
constexpr int kMinShift = 4;              /* 16 bytes */
constexpr int kMaxShift = 15;             /* 32 KiB */
constexpr int kClasses = kMaxShift - kMinShift + 1;
constexpr size_t kSlabSize = 64 * 1024;
constexpr size_t kArenaSize = 8 * 1024 * 1024;
// 8 MiB over 64 KiB gives 128 slabs per arena, and 32 arenas cap small objects at 256 MiB.
constexpr int kSlabsPerArena = kArenaSize / kSlabSize;
constexpr int kMaxArenas = 32;
constexpr int kMaxLarge = 256;

// The link is stored in the first bytes of the free object itself, so the smallest class must be
// able to hold a pointer, and freeing an object overwrites its start.
struct FreeObject {
	FreeObject *next;
};

struct Arena {
	char *base;
	int used_slabs;
	s8 slab_class[kSlabsPerArena]; /* -1: unused */
};

struct Large {
	void *addr;
	size_t size;
};

// Guards the free lists, the arenas and the large table. The *_locked functions, arena_of and
// object_size expect the caller to hold it; it is not recursive, so they must not call back into
// kmalloc or kfree.
constinit raw_spinlock_t lock = __RAW_SPIN_LOCK_UNLOCKED(lock);
constinit FreeObject *free_lists[kClasses] = {};
constinit Arena arenas[kMaxArenas] = {};
constinit int nr_arenas = 0;
constinit Large large[kMaxLarge] = {};

// Rounds up to the next power of two: 100 bytes stops at shift 7, class 3. Callers pass at most 32
// KiB, otherwise the result would index past free_lists.
int class_of_size(size_t size)
{
	int shift = kMinShift;
	while (((size_t)1 << shift) < size)
		shift++;
	return shift - kMinShift;
}

/* The arena slab holding p, or nullptr when p is not a small object. */
Arena *arena_of(const void *p, int *slab)
{
	for (int i = 0; i < nr_arenas; i++) {
		const char *b = arenas[i].base;
		if ((const char *)p >= b && (const char *)p < b + kArenaSize) {
			*slab = (int)(((const char *)p - b) / kSlabSize);
			return &arenas[i];
		}
	}
	return nullptr;
}

// Arenas fill strictly in order and slabs are not handed back, so only the newest arena can have
// room.
char *new_slab_locked(int cls)
{
	Arena *a = nr_arenas ? &arenas[nr_arenas - 1] : nullptr;
	if (!a || a->used_slabs == kSlabsPerArena) {
		if (nr_arenas == kMaxArenas)
			return nullptr;
		// Aligning the arena to its own size makes each slab, and each power-of-two object in it,
		// aligned to its own size as well.
		void *base = memblock_virt_alloc_try_nid_nopanic(kArenaSize, kArenaSize, 0,
								 MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
		if (!base)
			return nullptr;
		a = &arenas[nr_arenas++];
		a->base = (char *)base;
		a->used_slabs = 0;
		memset(a->slab_class, -1, sizeof(a->slab_class));
	}
	int idx = a->used_slabs++;
	a->slab_class[idx] = (s8)cls;
	return a->base + idx * kSlabSize;
}

void *alloc_small_locked(int cls)
{
	if (!free_lists[cls]) {
		char *slab = new_slab_locked(cls);
		if (!slab)
			return nullptr;
		size_t objsize = (size_t)1 << (cls + kMinShift);
		// Carves from the end so that the list starts at the lowest address. For 32 KiB objects
		// the pushes are at offsets 32768 and 0. The object size divides the slab evenly, so the
		// unsigned offset lands on 0 and does not wrap.
		for (size_t off = kSlabSize; off >= objsize; off -= objsize) {
			FreeObject *o = (FreeObject *)(slab + off - objsize);
			o->next = free_lists[cls];
			free_lists[cls] = o;
		}
	}
	FreeObject *o = free_lists[cls];
	free_lists[cls] = o->next;
	return o;
}

void *alloc_large_locked(size_t size)
{
	// A free slot is found before memory is taken, so a large block cannot exist without a record
	// for kfree to find. A full table fails the request even when memory is left.
	for (int i = 0; i < kMaxLarge; i++) {
		if (large[i].addr)
			continue;
		size_t rounded = PAGE_ALIGN(size);
		size_t align = PAGE_SIZE;
		// Aligns to the next power of two, capped at PMD_SIZE: with 4 KiB pages, a 40 KiB request
		// gets 64 KiB alignment.
		while (align < rounded && align < PMD_SIZE)
			align <<= 1;
		void *p = memblock_virt_alloc_try_nid_nopanic(rounded, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
							      NUMA_NO_NODE);
		if (p)
			large[i] = { p, rounded };
		return p;
	}
	return nullptr;
}

// Gives the usable size, not the requested one: the class size, or the page-rounded length of a
// large block. Large blocks match only by their start address; 0 means the pointer is unknown.
size_t object_size(const void *p)
{
	int slab;
	if (Arena *a = arena_of(p, &slab))
		return (size_t)1 << (a->slab_class[slab] + kMinShift);
	for (int i = 0; i < kMaxLarge; i++)
		if (large[i].addr == p)
			return large[i].size;
	return 0;
}

} // namespace

struct kmem_cache {
	const char *name;
	size_t size;
	void (*ctor)(void *);
};

extern "C" {

void *__kmalloc(size_t size, gfp_t flags)
{
	// A distinct non-null value, so callers don't mistake an empty request for failure; kfree and
	// ksize accept it.
	if (!size)
		return ZERO_SIZE_PTR;
	if (size > KMALLOC_MAX_SIZE)
		return nullptr;
	void *p;
	{
		RawSpinLockIrqSave guard(lock);
		p = size <= ((size_t)1 << kMaxShift) ? alloc_small_locked(class_of_size(size))
						     : alloc_large_locked(size);
	}
	// Cleared after the lock is dropped, since the object already belongs to this caller. A reused
	// object still holds its old contents and list link, so zeroing cannot be skipped.
	if (p && (flags & __GFP_ZERO))
		memset(p, 0, size);
	return p;
}

void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
void *kmalloc_node(size_t size, gfp_t flags, int node) { return __kmalloc(size, flags); }

void kfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	RawSpinLockIrqSave guard(lock);
	int slab;
	if (Arena *a = arena_of(p, &slab)) {
		// Pushed on the head of its class's list, so the object freed last is handed out first.
		FreeObject *o = (FreeObject *)p;
		o->next = free_lists[(int)a->slab_class[slab]];
		free_lists[(int)a->slab_class[slab]] = o;
		return;
	}
	for (int i = 0; i < kMaxLarge; i++) {
		if (large[i].addr == p) {
			memblock_free(__pa(p), large[i].size);
			large[i] = {};
			return;
		}
	}
	panic("kfree: %p was not allocated by kmalloc", p);
}

size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	RawSpinLockIrqSave guard(lock);
	return object_size(p);
}

void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	// ksize covers the whole class, so bytes beyond the requested length are wiped too. It
	// releases the lock before kfree takes it again.
	memset((void *)p, 0, ksize(p));
	kfree(p);
}

void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	// Growth within the class keeps the pointer: a 100-byte block has 128 usable bytes, so asking
	// for 120 returns it unchanged. Shrinking never moves a block. If a new one can't be had, the
	// old block stays valid and null is returned.
	size_t old = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
	if (old >= new_size)
		return (void *)p;
	void *n = kmalloc(new_size, flags);
	if (n && old)
		memcpy(n, p, old);
	if (n)
		kfree(p);
	return n;
}

char *kstrdup(const char *s, gfp_t gfp)
{
	return s ? kstrndup(s, strlen(s), gfp) : nullptr;
}

char *kstrndup(const char *s, size_t max, gfp_t gfp)
{
	if (!s)
		return nullptr;
	// Reads at most max bytes, so s needs no terminator within that range.
	size_t len = strnlen(s, max);
	char *d = (char *)kmalloc(len + 1, gfp);
	if (d) {
		memcpy(d, s, len);
		d[len] = '\0';
	}
	return d;
}

void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc(len, gfp);
	if (p)
		memcpy(p, src, len);
	return p;
}

struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
				     unsigned long flags, void (*ctor)(void *))
{
	struct kmem_cache *s = (struct kmem_cache *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s) {
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'.", name);
		return nullptr;
	}
	s->name = name;
	// Raising the size to the alignment is enough, because kmalloc's classes are naturally
	// aligned: size 40 with align 64 lands in the 64-byte class. Only the name pointer is kept, so
	// the string must outlive the cache.
	s->size = max(size, align);
	s->ctor = ctor;
	return s;
}

void kmem_cache_destroy(struct kmem_cache *s) { kfree(s); }

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	void *p = kmalloc(s->size, flags);
	// The constructor runs on every allocation, after any zeroing, as kfree overwrites the start
	// of the object with its link.
	if (p && s->ctor)
		s->ctor(p);
	return p;
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t flags, int node) { return kmem_cache_alloc(s, flags); }
void kmem_cache_free(struct kmem_cache *s, void *obj) { kfree(obj); }

/* No real slab allocator yet: callers that must know keep their boot paths. */
bool slab_is_available(void) { return false; }

bool slab_owns_object(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return false;
	RawSpinLockIrqSave guard(lock);
	return object_size(p) != 0;
}

// The size is a power of two, so the block is aligned to its size up to PMD_SIZE. free_pages can
// ignore the order because kfree finds the size itself.
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	return (unsigned long)kmalloc(PAGE_SIZE << order, gfp_mask);
}
unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }
void free_pages(unsigned long addr, unsigned int order) { kfree((void *)addr); }

void *vmalloc(unsigned long size) { return kmalloc(size, GFP_KERNEL); }
void *vzalloc(unsigned long size) { return kzalloc(size, GFP_KERNEL); }
void vfree(const void *addr) { kfree(addr); }
void *kvmalloc(size_t size, gfp_t flags) { return kmalloc(size, flags); }
void kvfree(const void *addr) { kfree(addr); }

}
