/*
 * Work items that the test runs itself (manual_work_host.cpp): queue_work on
 * any queue only records the item, once while it is pending. Not with
 * workqueue_host.cpp, which runs work on a real thread.
 */
#pragma once
#include <cstddef>

size_t host_work_pending();
struct work_struct;
/* Drops the queued items running fn (one a previous case left behind). */
void host_forget_work(void (*fn)(struct work_struct *));
/* Runs the queued items in order, including those they queue. */
void host_run_work();
