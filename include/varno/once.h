/*
 * One-time calls: DO_ONCE(func, args...) runs func exactly once from its
 * call site, however many callers race to it, and yields true only in the
 * caller that ran it. After the first run the site costs one counter test.
 */
#pragma once
#include <varno/types.h>
#include <varno/jump_label.h>
#include <varno/workqueue.h>

struct once_work {
	struct work_struct work;
	struct static_key *key;
};

#ifdef __cplusplus
extern "C" {
#endif
bool __do_once_start(bool *done, unsigned long *flags);
void __do_once_done(bool *done, struct static_key *once_key, unsigned long *flags);
#ifdef __cplusplus
}
#endif

#define DO_ONCE(func, ...)                                                       \
	({                                                                       \
		bool ___ret = false;                                             \
		static bool ___done = false;                                     \
		static struct static_key ___once_key = { ATOMIC_INIT(1) };       \
		if (static_key_enabled(&___once_key)) {                          \
			unsigned long ___flags;                                  \
			___ret = __do_once_start(&___done, &___flags);           \
			if (unlikely(___ret)) {                                  \
				func(__VA_ARGS__);                               \
				__do_once_done(&___done, &___once_key, &___flags); \
			}                                                        \
		}                                                                \
		___ret;                                                          \
	})
