/*
 * Atomic counters on the compiler's atomic builtins (sequentially consistent
 * where the operation returns a value, relaxed for plain reads and sets).
 */
#pragma once
#include <varno/types.h>

#define ATOMIC_INIT(i) { (i) }

static __always_inline int atomic_read(const atomic_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
/*
 * Whether a counter is above 0, compared in memory: the compiler keeps a
 * relaxed load apart from the test that follows it, one instruction more.
 */
static __always_inline bool counter_above_zero(const int *counter)
{
	bool above;

	asm volatile("cmpl $0, %1" : "=@ccg"(above) : "m"(*counter));
	return above;
}
/*
 * Steps on an atomic_t member of an object, addressed from the object's own
 * pointer: where the compiler would keep the member's address apart (in a
 * stack slot, across a long function), these use the pointer it holds
 * anyway. Full barriers like the steps above; the test forms answer as
 * atomic_dec_and_test and a comparison of the counter with 1 do.
 */
#define atomic_member_offset(obj, member) __builtin_offsetof(__typeof__(*(obj)), member)
#define atomic_member_inc(obj, member)                                                              \
	({                                                                                          \
		__typeof__(obj) __obj = (obj);                                                      \
		asm volatile("lock incl %c1(%2)"                                                    \
			     : "+m"(__obj->member.counter)                                          \
			     : "i"(atomic_member_offset(obj, member)), "r"(__obj)                   \
			     : "memory", "cc");                                                     \
	})
#define atomic_member_sub(i, obj, member)                                                           \
	({                                                                                          \
		__typeof__(obj) __obj = (obj);                                                      \
		asm volatile("lock subl %1, %c2(%3)"                                                \
			     : "+m"(__obj->member.counter)                                          \
			     : "ir"((int)(i)), "i"(atomic_member_offset(obj, member)), "r"(__obj)   \
			     : "memory", "cc");                                                     \
	})
#define atomic_member_dec_and_test(obj, member)                                                     \
	({                                                                                          \
		__typeof__(obj) __obj = (obj);                                                      \
		bool __zero;                                                                        \
		asm volatile("lock decl %c2(%3)"                                                    \
			     : "+m"(__obj->member.counter), "=@ccz"(__zero)                         \
			     : "i"(atomic_member_offset(obj, member)), "r"(__obj)                   \
			     : "memory");                                                           \
		__zero;                                                                             \
	})
#define atomic_member_is_one(obj, member)                                                           \
	({                                                                                          \
		__typeof__(obj) __obj = (obj);                                                      \
		bool __one;                                                                         \
		asm volatile("cmpl $1, %c1(%2)"                                                     \
			     : "=@cce"(__one)                                                       \
			     : "i"(atomic_member_offset(obj, member)), "r"(__obj),                  \
			       "m"(__obj->member.counter));                                         \
		__one;                                                                              \
	})
static __always_inline void atomic_set(atomic_t *v, int i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static __always_inline void atomic_add(int i, atomic_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline void atomic_sub(int i, atomic_t *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline void atomic_inc(atomic_t *v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t *v) { atomic_sub(1, v); }
static __always_inline int atomic_add_return(int i, atomic_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_sub_return(int i, atomic_t *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_inc_return(atomic_t *v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t *v) { return atomic_sub_return(1, v); }
static __always_inline bool atomic_dec_and_test(atomic_t *v) { return atomic_dec_return(v) == 0; }
static __always_inline bool atomic_inc_and_test(atomic_t *v) { return atomic_inc_return(v) == 0; }
static __always_inline int atomic_xchg(atomic_t *v, int n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); }
static __always_inline int atomic_cmpxchg(atomic_t *v, int old, int n)
{
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
static __always_inline int atomic_fetch_add(int i, atomic_t *v) { return __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
/* Adds a to the counter unless it holds u; whether it added. */
static __always_inline bool atomic_add_unless(atomic_t *v, int a, int u)
{
	int c = atomic_read(v);

	while (c != u)
		if (__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return true;
	return false;
}
static __always_inline bool atomic_inc_not_zero(atomic_t *v) { return atomic_add_unless(v, 1, 0); }

static __always_inline long atomic64_read(const atomic64_t *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
static __always_inline void atomic64_set(atomic64_t *v, long i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
static __always_inline void atomic64_add(long i, atomic64_t *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline long atomic64_add_return(long i, atomic64_t *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); }
static __always_inline long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static __always_inline long atomic64_cmpxchg(atomic64_t *v, long old, long n)
{
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
#define atomic_long_read   atomic64_read
#define atomic_long_set    atomic64_set
#define atomic_long_add    atomic64_add
#define atomic_long_add_return atomic64_add_return
#define atomic_long_inc_return atomic64_inc_return
#define atomic_long_cmpxchg atomic64_cmpxchg

#define smp_mb()  __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define smp_rmb() __atomic_thread_fence(__ATOMIC_ACQUIRE)
#define smp_wmb() __atomic_thread_fence(__ATOMIC_RELEASE)
#define cpu_relax() __builtin_ia32_pause()

#ifdef __cplusplus
/*
 * Typed atomic access for C++ code, in place of the raw builtins.
 *
 *   AtomicRef(lock->val).load(MemoryOrder::Acquire)
 *
 * Only integers, enumerations and pointers of a size the processor accesses
 * atomically are accepted, so a wrong type fails to compile instead of
 * silently taking a lock in a library call. Every operation names its
 * ordering; the default is sequentially consistent.
 */
enum class MemoryOrder : int {
	Relaxed = __ATOMIC_RELAXED,
	Acquire = __ATOMIC_ACQUIRE,
	Release = __ATOMIC_RELEASE,
	AcqRel = __ATOMIC_ACQ_REL,
	SeqCst = __ATOMIC_SEQ_CST,
};

namespace atomic_detail {
template <typename T> struct scalar { static constexpr bool value = __is_enum(T); };
template <typename T> struct scalar<T *> { static constexpr bool value = true; };
template <typename T> struct scalar<const T> : scalar<T> {};
template <typename T> struct scalar<volatile T> : scalar<T> {};
template <typename T> struct scalar<const volatile T> : scalar<T> {};
#define __ATOMIC_SCALAR(t) template <> struct scalar<t> { static constexpr bool value = true; };
__ATOMIC_SCALAR(bool) __ATOMIC_SCALAR(char) __ATOMIC_SCALAR(signed char) __ATOMIC_SCALAR(unsigned char)
__ATOMIC_SCALAR(short) __ATOMIC_SCALAR(unsigned short) __ATOMIC_SCALAR(int) __ATOMIC_SCALAR(unsigned int)
__ATOMIC_SCALAR(long) __ATOMIC_SCALAR(unsigned long) __ATOMIC_SCALAR(long long)
__ATOMIC_SCALAR(unsigned long long)
#undef __ATOMIC_SCALAR
} // namespace atomic_detail

template <typename T>
class AtomicRef {
	static_assert(atomic_detail::scalar<T>::value, "atomics hold integers, enumerations or pointers");
	static_assert(__atomic_always_lock_free(sizeof(T), 0), "not a lock-free size");

public:
	explicit AtomicRef(T &obj) : p_(&obj) {}

	T load(MemoryOrder o = MemoryOrder::SeqCst) const { return __atomic_load_n(p_, int(o)); }
	void store(T v, MemoryOrder o = MemoryOrder::SeqCst) const { __atomic_store_n(p_, v, int(o)); }
	T exchange(T v, MemoryOrder o = MemoryOrder::SeqCst) const { return __atomic_exchange_n(p_, v, int(o)); }
	/* On failure, expected receives the value found. */
	bool compare_exchange(T &expected, T desired, MemoryOrder success = MemoryOrder::SeqCst,
			      MemoryOrder failure = MemoryOrder::SeqCst) const
	{
		return __atomic_compare_exchange_n(p_, &expected, desired, false, int(success), int(failure));
	}
	/* May fail spuriously: for retry loops. */
	bool compare_exchange_weak(T &expected, T desired, MemoryOrder success = MemoryOrder::SeqCst,
				   MemoryOrder failure = MemoryOrder::SeqCst) const
	{
		return __atomic_compare_exchange_n(p_, &expected, desired, true, int(success), int(failure));
	}
	/* The fetch_ forms return the old value, the _fetch forms the new one. */
	template <typename V> T fetch_add(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_fetch_add(p_, v, int(o));
	}
	template <typename V> T fetch_sub(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_fetch_sub(p_, v, int(o));
	}
	template <typename V> T fetch_or(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_fetch_or(p_, v, int(o));
	}
	template <typename V> T fetch_and(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_fetch_and(p_, v, int(o));
	}
	template <typename V> T add_fetch(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_add_fetch(p_, v, int(o));
	}
	template <typename V> T sub_fetch(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_sub_fetch(p_, v, int(o));
	}
	template <typename V> T or_fetch(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_or_fetch(p_, v, int(o));
	}
	template <typename V> T and_fetch(V v, MemoryOrder o = MemoryOrder::SeqCst) const
	{
		return __atomic_and_fetch(p_, v, int(o));
	}

private:
	T *p_;
};

/* A fence with the given ordering (smp_mb() and friends are the usual names). */
static __always_inline void atomic_fence(MemoryOrder o) { __atomic_thread_fence(int(o)); }
#endif

/* The single-bit operations live with the other bit operations. */
#include <varno/bitops.h>
