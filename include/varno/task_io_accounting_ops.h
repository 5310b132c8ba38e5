/* SPDX-License-Identifier: GPL-2.0 */
/*
 * A task's storage I/O counters: bytes read from storage (submitted
 * reads), page-cache bytes dirtied and dirtied bytes whose write was
 * cancelled. Blocks in resource usage are these bytes in 512-byte units.
 */
#pragma once

#include <varno/sched.h>

static inline void task_io_account_read(size_t bytes)
{
	current->ioac.read_bytes += bytes;
}

static inline void task_io_account_write(size_t bytes)
{
	current->ioac.write_bytes += bytes;
}

static inline void task_io_account_cancelled_write(size_t bytes)
{
	current->ioac.cancelled_write_bytes += bytes;
}

static inline unsigned long task_io_get_inblock(const struct task_struct *p)
{
	return (unsigned long)(p->ioac.read_bytes >> 9);
}

static inline unsigned long task_io_get_oublock(const struct task_struct *p)
{
	return (unsigned long)(p->ioac.write_bytes >> 9);
}

static inline void task_io_accounting_init(struct task_io_accounting *ioac)
{
	*ioac = {};
}

static inline void task_io_accounting_add(struct task_io_accounting *dst, const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
	dst->read_bytes += src->read_bytes;
	dst->write_bytes += src->write_bytes;
	dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
