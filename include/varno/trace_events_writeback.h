/*
 * Writeback's tracepoints (system "writeback"): flusher work items queued,
 * run and waited on, inodes moved between a context's lists, written and
 * dirtied, pages dirtied, backing devices registered, and dirty throttling:
 * the global dirty state, a context's rate limit, each pause of a task that
 * dirties too fast, single pages handed to a file system's write-page
 * callback, and the waits on congested devices.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>

/* Events here follow dirty data from the moment a page or inode is marked, through queued flusher
   work, to the inode being written, and separately report the throttling of tasks that dirty
   pages. Most stages pass the object concerned as a pointer, so this header needs no structure
   definitions. Throttling events pass plain numbers instead, many of one type side by side, which
   makes argument order the main thing to keep right. */
struct address_space;
/* Used where the whole device is meant: its registration and wbc_writepage. The flusher events
   take a bdi_writeback instead. */
struct backing_dev_info;
/* Shared by the flusher events and by two of the throttling events, so a handler can relate a
   context's work to its rate limit through the same pointer. */
struct bdi_writeback;
/* The inode events that come as a start and a plain form, such as writeback_write_inode_start and
   writeback_write_inode, repeat the same arguments, so the inode pointer can pair them. */
struct inode;
/* Passed only by writeback_dirty_page, with the mapping as a separate argument so that a handler
   need not derive it from the page. */
struct page;
/* Always accompanied by its bdi_writeback in these events; writeback_queue_io adds the number
   moved. */
struct wb_writeback_work;
/* Handed over as a pointer, so a handler sees the fields as they stand when the event fires. The
   single-inode events also pass nr_to_write by value, beside the control structure. */
struct writeback_control;

/* Five work events, from queue to wait, share this signature and can share a handler. Further
   down, the thresholds change places: global_dirty_state takes the background threshold first,
   balance_dirty_pages takes it second. All are unsigned long, so a mix-up goes unnoticed by the
   compiler. In balance_dirty_pages only pause is signed and can hold a value below zero; storing
   it as unsigned would turn that into a huge number. */
DECLARE_TRACE(writeback_queue, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work), TP_ARGS(wb, work))
DECLARE_TRACE(writeback_exec, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work), TP_ARGS(wb, work))
DECLARE_TRACE(writeback_start, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work), TP_ARGS(wb, work))
DECLARE_TRACE(writeback_written, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work), TP_ARGS(wb, work))
DECLARE_TRACE(writeback_wait, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work), TP_ARGS(wb, work))
DECLARE_TRACE(writeback_pages_written, TP_PROTO(long pages_written), TP_ARGS(pages_written))
DECLARE_TRACE(writeback_nowork, TP_PROTO(struct bdi_writeback *wb), TP_ARGS(wb))
DECLARE_TRACE(writeback_wake_background, TP_PROTO(struct bdi_writeback *wb), TP_ARGS(wb))
DECLARE_TRACE(writeback_bdi_register, TP_PROTO(struct backing_dev_info *bdi), TP_ARGS(bdi))
DECLARE_TRACE(writeback_queue_io, TP_PROTO(struct bdi_writeback *wb, struct wb_writeback_work *work, int moved),
	      TP_ARGS(wb, work, moved))
DECLARE_TRACE(writeback_sb_inodes_requeue, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(writeback_single_inode_start,
	      TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
	      TP_ARGS(inode, wbc, nr_to_write))
DECLARE_TRACE(writeback_single_inode,
	      TP_PROTO(struct inode *inode, struct writeback_control *wbc, unsigned long nr_to_write),
	      TP_ARGS(inode, wbc, nr_to_write))
DECLARE_TRACE(writeback_write_inode_start, TP_PROTO(struct inode *inode, struct writeback_control *wbc),
	      TP_ARGS(inode, wbc))
DECLARE_TRACE(writeback_write_inode, TP_PROTO(struct inode *inode, struct writeback_control *wbc), TP_ARGS(inode, wbc))
DECLARE_TRACE(writeback_mark_inode_dirty, TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags))
DECLARE_TRACE(writeback_dirty_inode_start, TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags))
DECLARE_TRACE(writeback_dirty_inode, TP_PROTO(struct inode *inode, int flags), TP_ARGS(inode, flags))
DECLARE_TRACE(writeback_dirty_inode_enqueue, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(writeback_lazytime, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(writeback_lazytime_iput, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(sb_mark_inode_writeback, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(sb_clear_inode_writeback, TP_PROTO(struct inode *inode), TP_ARGS(inode))
DECLARE_TRACE(writeback_dirty_page, TP_PROTO(struct page *page, struct address_space *mapping), TP_ARGS(page, mapping))

DECLARE_TRACE(global_dirty_state, TP_PROTO(unsigned long background_thresh, unsigned long dirty_thresh),
	      TP_ARGS(background_thresh, dirty_thresh))
DECLARE_TRACE(bdi_dirty_ratelimit,
	      TP_PROTO(struct bdi_writeback *wb, unsigned long dirty_rate, unsigned long task_ratelimit),
	      TP_ARGS(wb, dirty_rate, task_ratelimit))
DECLARE_TRACE(balance_dirty_pages,
	      TP_PROTO(struct bdi_writeback *wb, unsigned long thresh, unsigned long bg_thresh, unsigned long dirty,
		       unsigned long bdi_thresh, unsigned long bdi_dirty, unsigned long dirty_ratelimit,
		       unsigned long task_ratelimit, unsigned long dirtied, unsigned long period, long pause,
		       unsigned long start_time),
	      TP_ARGS(wb, thresh, bg_thresh, dirty, bdi_thresh, bdi_dirty, dirty_ratelimit, task_ratelimit, dirtied,
		      period, pause, start_time))
DECLARE_TRACE(wbc_writepage, TP_PROTO(struct writeback_control *wbc, struct backing_dev_info *bdi), TP_ARGS(wbc, bdi))
DECLARE_TRACE(writeback_congestion_wait, TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
	      TP_ARGS(usec_timeout, usec_delayed))
DECLARE_TRACE(writeback_wait_iff_congested, TP_PROTO(unsigned int usec_timeout, unsigned int usec_delayed),
	      TP_ARGS(usec_timeout, usec_delayed))
