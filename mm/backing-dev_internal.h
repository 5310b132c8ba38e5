/*
 * Shared among the backing-device files: the control-group locks and
 * waits, the teardown of a device's control-group contexts.
 */
#pragma once
#include <varno/backing-dev.h>
#include <varno/cgroup.h>
#include <varno/memcontrol.h>
#include <varno/blk-cgroup.h>

struct ctl_table;

/* Initial bandwidth and rate estimates of a context: 100 MiB/s in pages. */
#define INIT_BW (100UL << (20 - PAGE_SHIFT))

extern "C" {
/* Guards the control-group trees and lists and the congestion records' counts (irqs off). */
extern spinlock_t cgwb_lock;
/* Woken when a device's usage_cnt reaches 0. */
extern wait_queue_head_t cgwb_release_wait;
extern struct dentry *bdi_debug_root;
/* Congested records, asynchronous and synchronous. */
extern atomic_t nr_wb_congested[2];

/* Kills every control-group context of the device and waits for their release. */
void cgwb_bdi_destroy(struct backing_dev_info *bdi);
}
