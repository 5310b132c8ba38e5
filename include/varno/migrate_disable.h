/*
 * Pinning the current task to its processor while it stays preemptible.
 * Sleeping spinlock holders and per-CPU data sections take it; an affinity
 * change made meanwhile waits for the last migrate_enable().
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif
void migrate_disable(void);
void migrate_enable(void);
/* migrate_disable() that never sleeps: false (nothing taken) where it would wait. */
bool migrate_disable_nowait(void);
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
class [[nodiscard]] MigrateDisableGuard {
public:
	MigrateDisableGuard() { migrate_disable(); }
	~MigrateDisableGuard() { migrate_enable(); }
	MigrateDisableGuard(const MigrateDisableGuard &) = delete;
	MigrateDisableGuard &operator=(const MigrateDisableGuard &) = delete;
};
#endif
