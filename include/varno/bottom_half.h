/*
 * Bottom-half-disabled sections.
 *
 * Disabling bottom halves pins the task to its processor but leaves it
 * preemptible; softirqs raised inside the section run in this task when it
 * leaves the outermost section (see kernel/softirq.cpp).
 */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void __local_bh_disable(void);
/* Leaves one level; at the outermost, runs the softirqs this task raised. */
void __local_bh_enable(void);
/* Leaves one level without running softirqs. */
void _local_bh_enable(void);
#ifdef __cplusplus
}
#endif

static inline void local_bh_disable(void) { __local_bh_disable(); }
static inline void local_bh_enable(void) { __local_bh_enable(); }

#ifdef __cplusplus
class [[nodiscard]] BhDisableGuard {
public:
	[[nodiscard]] BhDisableGuard() { __local_bh_disable(); }
	~BhDisableGuard() { __local_bh_enable(); }
	BhDisableGuard(const BhDisableGuard &) = delete;
	BhDisableGuard &operator=(const BhDisableGuard &) = delete;
};
#endif
