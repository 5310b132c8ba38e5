/*
 * Work items that the test runs itself (manual_work_host.cpp): queue_work on
 * any queue only records the item, once while it is pending. Not with
 * workqueue_host.cpp, which runs work on a real thread.
 */
#pragma once
#include <cstddef>

size_t host_work_pending();
/* Runs the queued items in order, including those they queue. */
void host_run_work();
