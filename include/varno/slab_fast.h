/*
 * The slab allocator's per-processor exchange, and the fast paths of
 * kmem_cache_alloc_node(), kmalloc and their frees in line for the hottest
 * callers (a socket buffer's header and data area). The in-line
 * allocation pops this processor's free list when no node is asked for,
 * nothing is to be zeroed, traced or charged to a memory group; the
 * in-line free pushes the object onto this processor's slab when the
 * object lies there and the cache neither checks nor is traced nor
 * charged. Any other case calls the exported entry point, which starts
 * over (nothing has been changed by then). For the kernel image's own
 * code: a module would need the exchange's emulation exported.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/slab.h>
#include <varno/slub_def.h>
#include <varno/mm.h>
#include <varno/memcg_kmem.h>
#include <varno/trace_events_kmem.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

/*
 * kmalloc_caches[kmalloc_size_class(size)] of every request size, entry
 * (size + 7) / 8 as in kmalloc_size_index: a class's entries are filled
 * when its cache is made (new_kmalloc_cache), and NULL until then and for
 * 0 bytes. A request without GFP_DMA finds its cache in one load.
 */
extern "C" struct kmem_cache *kmalloc_size_caches[KMALLOC_MAX_CACHE_SIZE / 8 + 1];

#ifndef __VARNO_HOST_TEST
/*
 * The struct page address of direct-map address 0 (which is no mapped
 * address): vmemmap less the page structures of the frames below
 * page_offset_base. Set once, before the first cache exists.
 */
extern "C" unsigned long slab_direct_page_base;

/*
 * Above zero while the in-line allocations and kmem_cache_free() below must
 * go through the full paths: one of their tracepoints (kmalloc_node,
 * kmem_cache_alloc_node, kmem_cache_free) has a probe, or memory groups
 * charge kernel memory. One test of this stands for those separate ones.
 * Raised and lowered with them (mm/slub.cpp, mm/memcontrol_kmem.cpp).
 */
extern "C" int slab_inline_off;
void slab_inline_off_inc(void);
void slab_inline_off_dec(void);

/*
 * slab_virt_to_head_page() of an object the allocator handed out, for the
 * free fast paths: such an object (a slab's, or a large kmalloc block's)
 * lies in the direct map, so the translation needs neither the test for a
 * kernel-image address nor the subtraction of page_offset_base. The tail
 * bit of compound_head goes to the carry flag as it is cleared, and the
 * head is taken only where it was set.
 */
static __always_inline struct page *slab_object_head_page(const void *x)
{
	struct page *page =
		(struct page *)(((unsigned long)x >> PAGE_SHIFT) * sizeof(struct page) + slab_direct_page_base);
	unsigned long head = __atomic_load_n(&page->compound_head, __ATOMIC_RELAXED);

	asm("btr $0, %[head]\n\tcmovc %[head], %[page]" : [head] "+r"(head), [page] "+r"(page) : : "cc");
	return page;
}
#else
static inline struct page *slab_object_head_page(const void *x) { return compound_head(virt_to_page(x)); }
#endif

namespace slab_fast {

/* tid grows by this at every change of a processor's free list. */
constexpr unsigned long TID_STEP = 512;

__always_inline unsigned long next_tid(unsigned long tid) { return tid + TID_STEP; }

/*
 * A slab's (freelist, counters) pair. The new first word must be in rbx: a
 * caller that saves rbx anyway (rbx_saved) hands it over there; any other
 * keeps its rbx in r10 during the instruction, as this_cpu_cmpxchg_double()
 * does, with the pair's address in r11.
 */
template <bool rbx_saved = true>
__always_inline bool cmpxchg16(void *ptr, unsigned long o1, unsigned long o2, unsigned long n1,
		      unsigned long n2)
{
	bool ok;
#ifndef __VARNO_HOST_TEST
	if (!rbx_saved) {
		/*
		 * rbx holds the new word during the instruction: its address
		 * must not be formed from rbx, so it goes in r11.
		 */
		register unsigned long n1_reg asm("r10") = n1;
		register void *ptr_reg asm("r11") = ptr;
		asm volatile("xchg %[n1], %%rbx\n\tlock cmpxchg16b (%[p])\n\txchg %[n1], %%rbx"
			     : "=@ccz"(ok), "+m"(*(unsigned __int128 *)ptr), "+a"(o1), "+d"(o2)
			     : [n1] "r"(n1_reg), "c"(n2), [p] "r"(ptr_reg)
			     : "memory");
		return ok;
	}
#endif
	asm volatile("lock cmpxchg16b %1"
		     : "=@ccz"(ok), "+m"(*(unsigned __int128 *)ptr), "+a"(o1), "+d"(o2)
		     : "b"(n1), "c"(n2)
		     : "memory");
	return ok;
}

/*
 * The processor's (freelist, tid) pair. Kernel: addressed through %gs, so
 * the exchange hits whichever processor the task runs on at that instant
 * and a stale tid makes it fail. Host: the thread's own copy.
 *
 * A processor without CMPXCHG16B (the early 64-bit ones) runs the
 * emulation, which compares and stores the two words with interrupts off:
 * all a pair of one processor needs. Start-up patches the call into the
 * instruction where the processor has it; until then
 * every processor runs the emulation. Both answer in ZF.
 *
 * o1 comes back as rax leaves the exchange: unchanged when the pair was
 * replaced, so a caller that wants the old free list head after a success
 * takes it from there and keeps no copy of its own. The address goes in
 * r11, which no argument of the entry points occupies.
 *
 * The new head must be in rbx, a register the caller saves. An entry point
 * that saves rbx anyway (rbx_saved: the compiler keeps a value of its own
 * in a saved register there) hands the head over in rbx; any other keeps
 * its rbx in the head's register during the instruction (an exchange
 * changes no flag), which costs less than the save, the stack slot and the
 * restore.
 */
#define SLAB_CPU_CMPXCHG16 \
	ALTERNATIVE("call this_cpu_cmpxchg16b_emu", "cmpxchg16b %%gs:(%%r11)", X86_FEATURE_CX16)

template <bool rbx_saved = false>
__always_inline bool this_cpu_cmpxchg_double(struct kmem_cache_cpu *pcpu, void *&o1, unsigned long o2,
					     void *n1, unsigned long n2)
{
#ifdef __VARNO_HOST_TEST
	return cmpxchg16(this_cpu_ptr(pcpu), (unsigned long)o1, o2, (unsigned long)n1, n2);
#else
	/* In: the old pair in rax:rdx, the new one in rbx:rcx. Out: ZF set when it was replaced. */
	register struct kmem_cache_cpu *addr asm("r11") = pcpu;
	unsigned long d = o2;
	bool replaced;
	if (rbx_saved) {
		asm volatile(SLAB_CPU_CMPXCHG16
			     : "=@ccz"(replaced), "+a"(o1), "+d"(d)
			     : "b"((unsigned long)n1), "r"(addr), "c"(n2)
			     : "memory");
		return replaced;
	}
	/*
	 * The emulation keeps every register but the flags, so n1 may sit in
	 * any register; it and rbx come back as they went in, so it still holds
	 * n1 after.
	 */
	unsigned long n1_reg = (unsigned long)n1;
	asm volatile("xchg %[n1], %%rbx\n\t" SLAB_CPU_CMPXCHG16 "\n\txchg %[n1], %%rbx"
		     : "=@ccz"(replaced), "+a"(o1), "+d"(d)
		     : [n1] "r"(n1_reg), "r"(addr), "c"(n2)
		     : "memory");
	return replaced;
#endif
}

/*
 * This processor's tid in one load, the field's offset folded into the
 * address: the plain per-CPU read lets the compiler keep the field's
 * address in a register of its own across the retry loop.
 */
__always_inline unsigned long this_cpu_tid(struct kmem_cache_cpu *pcpu)
{
#ifdef __VARNO_HOST_TEST
	return this_cpu_read(pcpu->tid);
#else
	unsigned long tid;
	asm volatile("mov %%gs:%c2(%1), %0"
		     : "=r"(tid)
		     : "r"(pcpu), "i"(__builtin_offsetof(struct kmem_cache_cpu, tid)), "m"(*pcpu));
	return tid;
#endif
}

/*
 * This processor's slab and its transaction id, read without disabling
 * preemption: a migration between the two reads shows as a tid that does not
 * match the slab's, and the pair is read again. The tid must be read before
 * the slab's free list and page.
 */
__always_inline struct kmem_cache_cpu *cpu_slab_with_tid(struct kmem_cache_cpu *pcpu,
								 unsigned long *tid)
{
	struct kmem_cache_cpu *c;

	/*
	 * c is new at every turn (the per-CPU base is read again), so a plain
	 * read of its tid is a fresh one, and it lets the compiler compare in
	 * memory.
	 */
	do {
		*tid = this_cpu_tid(pcpu);
		c = raw_cpu_ptr(pcpu);
	} while (unlikely(*tid != c->tid));
	barrier();
	return c;
}

#ifndef __VARNO_HOST_TEST
/* Whether the word at field of this processor's kmem_cache_cpu (pcpu + off) differs from v. */
__always_inline bool cpu_slab_word_differs(const struct kmem_cache_cpu *pcpu, unsigned long off,
						  unsigned long field, unsigned long v)
{
	bool differs;
	asm volatile("cmp %c[field](%[pcpu],%[off]), %[v]"
		     : "=@ccne"(differs)
		     : [pcpu] "r"(pcpu), [off] "r"(off), [field] "i"(field), [v] "r"(v)
		     : "memory");
	return differs;
}

/* The word at field of this processor's kmem_cache_cpu (pcpu + off). */
__always_inline unsigned long cpu_slab_word(const struct kmem_cache_cpu *pcpu, unsigned long off,
						   unsigned long field)
{
	unsigned long v;
	asm volatile("mov %c[field](%[pcpu],%[off]), %[v]"
		     : [v] "=r"(v)
		     : [pcpu] "r"(pcpu), [off] "r"(off), [field] "i"(field)
		     : "memory");
	return v;
}
#endif

/*
 * The push of objects head..tail (linked already, or one object) onto this
 * processor's free list when page is its slab; false, with nothing changed,
 * when it is not (rbx_saved: see this_cpu_cmpxchg_double()).
 */
template <bool rbx_saved = false>
__always_inline bool slab_free_push(struct kmem_cache *s, struct page *page, void *head, void *tail)
{
	struct kmem_cache_cpu *const pcpu = s->cpu_slab;
	unsigned long tid;
	void *freelist;

	do {
#ifdef __VARNO_HOST_TEST
		struct kmem_cache_cpu *c = cpu_slab_with_tid(pcpu, &tid);
		if (unlikely(page != c->page))
			return false;
		freelist = READ_ONCE(c->freelist);
#else
		/*
		 * As cpu_slab_with_tid(), with the processor's structure addressed
		 * as pcpu plus this processor's offset in each access: no register
		 * holds their sum. The tid and the page are compared in memory.
		 */
		unsigned long off;
		do {
			tid = this_cpu_tid(pcpu);
			off = this_cpu_read(this_cpu_off);
		} while (unlikely(cpu_slab_word_differs(pcpu, off, offsetof(struct kmem_cache_cpu, tid), tid)));
		if (unlikely(cpu_slab_word_differs(pcpu, off, offsetof(struct kmem_cache_cpu, page),
						   (unsigned long)page)))
			return false;
		freelist = (void *)cpu_slab_word(pcpu, off, offsetof(struct kmem_cache_cpu, freelist));
#endif
		/* The offset read here, where it is used: one register fewer live across the exchange. */
		*(void **)((char *)tail + s->offset) = freelist;
	} while (unlikely(!this_cpu_cmpxchg_double<rbx_saved>(pcpu, freelist, tid, head, next_tid(tid))));
	return true;
}

/* Whether an allocation from s (not NULL) is charged to the task's memory group. */
__always_inline bool slab_memcg_accounted(const struct kmem_cache *s, gfp_t gfpflags)
{
	return unlikely(memcg_kmem_enabled()) && ((gfpflags & __GFP_ACCOUNT) || (s->flags & SLAB_ACCOUNT));
}

/*
 * The entry points' own fast path: the pop of this processor's free list
 * with nothing kept across a call, so that it needs no saved registers
 * beyond the one the exchange takes. False sends the caller to its full
 * path (out of line): a memory group to charge, no cache, an empty list.
 */
template <bool rbx_saved = false, bool memcg_off = false>
__always_inline bool slab_alloc_pop(struct kmem_cache *s, gfp_t gfpflags, void **objectp)
{
	void *object, *next_object;
	unsigned long tid;

	/* memcg_off: the caller knows memory groups charge nothing (slab_inline_off is 0). */
	if (unlikely(!s) || (!memcg_off && slab_memcg_accounted(s, gfpflags)))
		return false;
	struct kmem_cache_cpu *const pcpu = s->cpu_slab;
	/* Read once: with no call on this path it stays in a scratch register. */
	const unsigned long offset = (unsigned int)READ_ONCE(s->offset);
	do {
		tid = this_cpu_tid(pcpu);
		barrier();
		object = this_cpu_read(pcpu->freelist);
		if (unlikely(!object))
			return false;
		next_object = *(void **)((char *)object + offset);
	} while (unlikely(!this_cpu_cmpxchg_double<rbx_saved>(pcpu, object, tid, next_object, next_tid(tid))));
	__builtin_prefetch((char *)next_object + offset);
	*objectp = object;
	return true;
}

} // namespace slab_fast

/* kmem_cache_free() of an object (not NULL), its common case in line. */
static __always_inline void kmem_cache_free_inline(struct kmem_cache *s, void *x)
{
#ifndef __VARNO_HOST_TEST
	if (likely(!(s->flags & SLAB_SANITY_CHECKS) && !counter_above_zero(&slab_inline_off)) &&
	    likely(slab_fast::slab_free_push(s, slab_object_head_page(x), x, x)))
		return;
#endif
	kmem_cache_free(s, x);
}

/*
 * kfree(), its common case (a slab object of this processor's slab) in line.
 * Object: the caller knows x is an allocation (neither NULL nor the
 * zero-size pointer), so that test is left out.
 */
template <bool Object = false>
static __always_inline void kfree_inline(const void *x)
{
#ifndef __VARNO_HOST_TEST
	if (likely(!static_key_enabled(&__tracepoint_kfree.key) && (Object || !ZERO_OR_NULL_PTR(x)))) {
		struct page *page = slab_object_head_page(x);

		if (likely(PageSlab(page)) &&
		    likely(slab_fast::slab_free_push(page->slab_cache, page, const_cast<void *>(x),
						      const_cast<void *>(x))))
			return;
	}
#endif
	kfree(x);
}

/* kmem_cache_alloc_node(), its common case (no node asked for) in line. */
static __always_inline void *kmem_cache_alloc_node_inline(struct kmem_cache *s, gfp_t flags, int node)
{
#ifndef __VARNO_HOST_TEST
	void *object;

	if (__builtin_constant_p(node) && node == NUMA_NO_NODE && likely(!(flags & __GFP_ZERO)) &&
	    likely(!counter_above_zero(&slab_inline_off)) &&
	    likely((slab_fast::slab_alloc_pop<false, true>(s, flags, &object))))
		return object;
#endif
	return kmem_cache_alloc_node(s, flags, node);
}

/*
 * __kmalloc_node_track_caller_usable(), its common case (a size class, no
 * node asked for, plain memory) in line; *usable gets the bytes granted.
 */
static __always_inline void *kmalloc_track_caller_usable_inline(size_t size, gfp_t flags, int node,
								 unsigned long caller, size_t *usable)
{
#ifndef __VARNO_HOST_TEST
	if (__builtin_constant_p(node) && node == NUMA_NO_NODE && likely(size <= KMALLOC_MAX_CACHE_SIZE) &&
	    likely(!(flags & (GFP_DMA | __GFP_ZERO))) &&
	    likely(!counter_above_zero(&slab_inline_off))) {
		struct kmem_cache *s = kmalloc_size_caches[(size + 7) / 8];
		void *object;

		if (likely((slab_fast::slab_alloc_pop<false, true>(s, flags, &object)))) {
			*usable = (size_t)s->usable_size;
			return object;
		}
	}
#endif
	return __kmalloc_node_track_caller_usable(size, flags, node, caller, usable);
}
