/*
 * A host scheduler for code that sleeps and is woken (tests/host/common/
 * sleeper_host.cpp). Host per-CPU data is one copy, so every thread shares
 * one task record, the current task; only one thread sleeps at a time in
 * the tests that use it. A sleep lasts until a wake-up puts the task back to
 * running, or a short time-out after which the caller tests its condition
 * again, as after a spurious wake-up.
 */
#pragma once
#include <atomic>

struct task_struct;

/* Sleeps taken, wake_up_process() calls, and the state of the last sleep (-1: none). */
extern std::atomic<int> host_sleeps;
extern std::atomic<int> host_wakeups;
extern std::atomic<long> host_sleep_state;

struct task_struct *host_sleeper_task(void);
