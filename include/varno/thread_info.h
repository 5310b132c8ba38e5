/*
 * Thread-flag helpers. Flags another processor may set (reschedule
 * requests, pending signals) are changed with atomic bit operations only.
 */
#pragma once
#include <varno/types.h>
#include <varno/bitops.h>
#include <asm/thread_info.h>
#include <asm/current.h>

/* Flag operations come in two layers: the inline functions change or test one bit in the flags
   word of a given thread_info, and the macros apply them to the running thread, found from
   get_current(). */
static __always_inline struct thread_info *current_thread_info(void)
{
	/* thread_info is the first member of task_struct. */
	return reinterpret_cast<struct thread_info *>(get_current());
}

/* The flag is a bit number, not a mask: 3 sets the bit worth 8. */
static __always_inline void set_ti_thread_flag(struct thread_info *ti, int flag) { set_bit(flag, &ti->flags); }
static __always_inline void clear_ti_thread_flag(struct thread_info *ti, int flag) { clear_bit(flag, &ti->flags); }
static __always_inline bool test_ti_thread_flag(const struct thread_info *ti, int flag) { return test_bit(flag, &ti->flags); }
/* Returns the old value, so when two processors race to set a clear flag, exactly one gets false. */
static __always_inline bool test_and_set_ti_thread_flag(struct thread_info *ti, int flag)
{
	return test_and_set_bit(flag, &ti->flags);
}
static __always_inline bool test_and_clear_ti_thread_flag(struct thread_info *ti, int flag)
{
	return test_and_clear_bit(flag, &ti->flags);
}

#define set_thread_flag(flag)            set_ti_thread_flag(current_thread_info(), (flag))
#define clear_thread_flag(flag)          clear_ti_thread_flag(current_thread_info(), (flag))
#define test_thread_flag(flag)           test_ti_thread_flag(current_thread_info(), (flag))
#define test_and_set_thread_flag(flag)   test_and_set_ti_thread_flag(current_thread_info(), (flag))
#define test_and_clear_thread_flag(flag) test_and_clear_ti_thread_flag(current_thread_info(), (flag))

/* Only reads the flag; a pending request stays set. */
#define tif_need_resched()      test_thread_flag(TIF_NEED_RESCHED)
#define tif_need_resched_lazy() test_thread_flag(TIF_NEED_RESCHED_LAZY)
