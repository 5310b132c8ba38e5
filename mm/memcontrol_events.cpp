/*
 * Notifications of the memory controller on a version-1 hierarchy: a
 * program passes an eventfd and a control file of a group to
 * "cgroup.event_control" and the eventfd is signalled when the group's
 * usage crosses a threshold, or when the group runs out of memory.
 *
 * Thresholds are checked on the ratelimited path of every charge and
 * uncharge, so the check reads a sorted array under RCU and only looks
 * at the neighbours of the position it stopped at last time; changes
 * build a new array and publish it after the readers of the old one
 * are gone.
 */
#include "memcontrol_internal.h"
#include <varno/eventfd.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/namei.h>
#include <varno/poll.h>
#include <varno/dcache.h>
#include <varno/slab.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/kstrtox.h>
#include <varno/rcupdate.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/kernfs.h>
#include <varno/wait.h>
#include <varno/mutex.h>

namespace {

enum res_type { _MEM, _MEMSWAP };

struct mem_cgroup_event {
	struct mem_cgroup *memcg;
	struct eventfd_ctx *eventfd;
	struct list_head list;
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
	poll_table pt;
	wait_queue_head_t *wqh;
	wait_queue_t wait;
	struct work_struct remove;
};

struct mem_cgroup_thresholds *thresholds_of(struct mem_cgroup *memcg, enum res_type type)
{
	return type == _MEM ? &memcg->thresholds : &memcg->memsw_thresholds;
}

void __mem_cgroup_threshold(struct mem_cgroup *memcg, bool swap)
{
	rcu_read_lock();
	struct mem_cgroup_threshold_ary *t =
		rcu_dereference(swap ? memcg->memsw_thresholds.primary : memcg->thresholds.primary);

	if (t) {
		unsigned long usage = memcg::mem_cgroup_usage(memcg, swap);
		int i = t->current_threshold;

		/* Passed downwards since the last check: each one is signalled once. */
		for (; i >= 0 && t->entries[i].threshold > usage; i--)
			eventfd_signal(t->entries[i].eventfd, 1);
		/* Passed upwards; a threshold equal to the usage counts as reached. */
		for (i++; i < (int)t->size && t->entries[i].threshold <= usage; i++)
			eventfd_signal(t->entries[i].eventfd, 1);
		t->current_threshold = i - 1;
	}
	rcu_read_unlock();
}

int compare_thresholds(const void *a, const void *b)
{
	const auto *x = (const struct mem_cgroup_threshold *)a;
	const auto *y = (const struct mem_cgroup_threshold *)b;

	if (x->threshold > y->threshold)
		return 1;
	if (x->threshold < y->threshold)
		return -1;
	return 0;
}

struct mem_cgroup_threshold_ary *alloc_ary(unsigned int size)
{
	return (struct mem_cgroup_threshold_ary *)kmalloc(
		sizeof(struct mem_cgroup_threshold_ary) + size * sizeof(struct mem_cgroup_threshold), GFP_KERNEL);
}

int __mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args,
				      enum res_type type)
{
	unsigned long threshold;
	int ret = page_counter_memparse(args, "-1", &threshold);

	if (ret)
		return ret;

	MutexGuard guard(memcg->thresholds_lock);
	struct mem_cgroup_thresholds *thresholds = thresholds_of(memcg, type);
	unsigned long usage = memcg::mem_cgroup_usage(memcg, type == _MEMSWAP);

	/* Thresholds passed before the change are signalled against the old array. */
	if (thresholds->primary)
		__mem_cgroup_threshold(memcg, type == _MEMSWAP);

	unsigned int size = thresholds->primary ? thresholds->primary->size + 1 : 1;
	struct mem_cgroup_threshold_ary *n = alloc_ary(size);

	if (!n)
		return -ENOMEM;
	n->size = size;
	if (thresholds->primary)
		memcpy(n->entries, thresholds->primary->entries,
		       (size - 1) * sizeof(struct mem_cgroup_threshold));
	n->entries[size - 1].eventfd = eventfd;
	n->entries[size - 1].threshold = threshold;
	sort(n->entries, size, sizeof(struct mem_cgroup_threshold), compare_thresholds, nullptr);

	n->current_threshold = -1;
	for (unsigned int i = 0; i < size && n->entries[i].threshold <= usage; i++)
		n->current_threshold = (int)i;

	kfree(thresholds->spare);
	thresholds->spare = thresholds->primary;
	rcu_assign_pointer(thresholds->primary, n);
	synchronize_rcu();
	return 0;
}

void __mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, enum res_type type)
{
	MutexGuard guard(memcg->thresholds_lock);
	struct mem_cgroup_thresholds *thresholds = thresholds_of(memcg, type);
	unsigned long usage = memcg::mem_cgroup_usage(memcg, type == _MEMSWAP);
	struct mem_cgroup_threshold_ary *old = thresholds->primary;

	if (!old)
		return;
	__mem_cgroup_threshold(memcg, type == _MEMSWAP);

	unsigned int size = 0, matched = 0;

	for (unsigned int i = 0; i < old->size; i++) {
		if (old->entries[i].eventfd != eventfd)
			size++;
		else
			matched++;
	}
	if (!matched)
		return;

	struct mem_cgroup_threshold_ary *n = nullptr;

	if (!size) {
		kfree(thresholds->spare);
		thresholds->spare = nullptr;
	} else {
		/* The array before the last registration is at least this large. */
		n = thresholds->spare;
		n->size = size;
		n->current_threshold = -1;
		unsigned int j = 0;

		for (unsigned int i = 0; i < old->size; i++) {
			if (old->entries[i].eventfd == eventfd)
				continue;
			n->entries[j] = old->entries[i];
			if (n->entries[j].threshold <= usage)
				n->current_threshold++;
			j++;
		}
	}
	thresholds->spare = old;
	rcu_assign_pointer(thresholds->primary, n);
	synchronize_rcu();
	if (!n) {
		kfree(thresholds->spare);
		thresholds->spare = nullptr;
	}
}

/* ---- registrations through cgroup.event_control ---- */

void memcg_event_remove(struct work_struct *work)
{
	struct mem_cgroup_event *event = container_of(work, struct mem_cgroup_event, remove);
	struct mem_cgroup *memcg = event->memcg;

	remove_wait_queue(event->wqh, &event->wait);
	event->unregister_event(memcg, event->eventfd);
	/* The program learns that the registration is gone. */
	eventfd_signal(event->eventfd, 1);
	eventfd_ctx_put(event->eventfd);
	kfree(event);
	css_put(&memcg->css);
}

/* Runs from the event file's wake-ups: only its closing (a hang-up) matters. */
int memcg_event_wake(wait_queue_t *wait, unsigned int mode, int sync, void *key)
{
	struct mem_cgroup_event *event = container_of(wait, struct mem_cgroup_event, wait);
	struct mem_cgroup *memcg = event->memcg;
	unsigned long flags = (unsigned long)key;

	if (flags & POLLHUP) {
		SpinLock guard(memcg->event_list_lock);
		/* Offline may have detached it first; then its removal is queued already. */
		if (!list_empty(&event->list)) {
			list_del_init(&event->list);
			schedule_work(&event->remove);
		}
	}
	return 0;
}

void memcg_event_ptable_queue_proc(struct file *file, wait_queue_head_t *wqh, poll_table *pt)
{
	struct mem_cgroup_event *event = container_of(pt, struct mem_cgroup_event, pt);

	event->wqh = wqh;
	add_wait_queue(wqh, &event->wait);
}

struct event_kind {
	const char *name;
	int (*register_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
	void (*unregister_event)(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
};

constexpr struct event_kind event_kinds[] = {
	{ "memory.usage_in_bytes", mem_cgroup_usage_register_event, mem_cgroup_usage_unregister_event },
	{ "memory.oom_control", mem_cgroup_oom_register_event, mem_cgroup_oom_unregister_event },
	{ "memory.pressure_level", vmpressure_register_event, vmpressure_unregister_event },
	{ "memory.memsw.usage_in_bytes", memsw_cgroup_usage_register_event, memsw_cgroup_usage_unregister_event },
};

/*
 * A decimal descriptor number; the character after it is returned through
 * end. A number too long for 64 bits is refused, not taken wrapped as
 * some other descriptor.
 */
bool parse_fd(const char *s, unsigned int *fd, char **end)
{
	unsigned long long v;

	if (*s < '0' || *s > '9')
		return false;
	unsigned int rv = _parse_integer(s, 10, &v);

	if ((rv & PARSE_OVERFLOW_BIT) || v > 0x7fffffffULL)
		return false;
	*end = const_cast<char *>(s) + rv;
	*fd = (unsigned int)v;
	return true;
}

} // namespace

int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, _MEM);
}

int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	return __mem_cgroup_usage_register_event(memcg, eventfd, args, _MEMSWAP);
}

void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, _MEM);
}

void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	__mem_cgroup_usage_unregister_event(memcg, eventfd, _MEMSWAP);
}

namespace memcg {

void check_thresholds(struct mem_cgroup *memcg)
{
	for (; memcg; memcg = parent_of(memcg)) {
		__mem_cgroup_threshold(memcg, false);
		if (memsw_accounting())
			__mem_cgroup_threshold(memcg, true);
	}
}

void remove_events(struct mem_cgroup *memcg)
{
	struct mem_cgroup_event *event, *tmp;

	SpinLock guard(memcg->event_list_lock);
	list_for_each_entry_safe(event, tmp, &memcg->event_list, list) {
		list_del_init(&event->list);
		schedule_work(&event->remove);
	}
}

} // namespace memcg

/* "<event fd> <control fd> <arguments>" */
ssize_t memcg_write_event_control(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cgroup_subsys_state *css = of_css(of);
	struct mem_cgroup *memcg = memcg::from_css(css);
	struct cgroup_subsys_state *cfile_css;
	struct mem_cgroup_event *event;
	unsigned int efd, cfd;
	struct file *efile, *cfile;
	const char *name;
	char *endp;
	int ret = -EINVAL;

	buf = strim(buf);
	if (!parse_fd(buf, &efd, &endp) || *endp != ' ')
		return -EINVAL;
	buf = endp + 1;
	if (!parse_fd(buf, &cfd, &endp) || (*endp != ' ' && *endp != '\0'))
		return -EINVAL;
	buf = *endp ? endp + 1 : endp;

	event = (struct mem_cgroup_event *)kzalloc(sizeof(*event), GFP_KERNEL);
	if (!event)
		return -ENOMEM;
	event->memcg = memcg;
	INIT_LIST_HEAD(&event->list);
	init_poll_funcptr(&event->pt, memcg_event_ptable_queue_proc);
	init_waitqueue_func_entry(&event->wait, memcg_event_wake);
	INIT_WORK(&event->remove, memcg_event_remove);

	efile = fget(efd);
	if (!efile) {
		ret = -EBADF;
		goto out_kfree;
	}
	event->eventfd = eventfd_ctx_fileget(efile);
	if (IS_ERR(event->eventfd)) {
		ret = (int)PTR_ERR(event->eventfd);
		goto out_put_efile;
	}
	cfile = fget(cfd);
	if (!cfile) {
		ret = -EBADF;
		goto out_put_eventfd;
	}
	/* Registering on a file is reading it: the caller must be allowed to. */
	ret = inode_permission(file_inode(cfile), MAY_READ);
	if (ret < 0)
		goto out_put_cfile;

	ret = -EINVAL;
	name = (const char *)cfile->f_path.dentry->d_name.name;
	for (const auto &kind : event_kinds) {
		if (!strcmp(name, kind.name)) {
			event->register_event = kind.register_event;
			event->unregister_event = kind.unregister_event;
			break;
		}
	}
	if (!event->register_event)
		goto out_put_cfile;

	/* Only a control file of this very group may be named. */
	cfile_css = css_tryget_online_from_dir(cfile->f_path.dentry->d_parent, &memory_cgrp_subsys);
	if (IS_ERR_OR_NULL(cfile_css)) {
		ret = -EINVAL;
		goto out_put_cfile;
	}
	if (cfile_css != css) {
		css_put(cfile_css);
		ret = -EINVAL;
		goto out_put_cfile;
	}

	ret = event->register_event(memcg, event->eventfd, buf);
	if (ret)
		goto out_put_css;

	efile->f_op->poll(efile, &event->pt);
	{
		SpinLock guard(memcg->event_list_lock);
		list_add(&event->list, &memcg->event_list);
	}
	fput(cfile);
	fput(efile);
	return (ssize_t)nbytes;

out_put_css:
	css_put(css);
out_put_cfile:
	fput(cfile);
out_put_eventfd:
	eventfd_ctx_put(event->eventfd);
out_put_efile:
	fput(efile);
out_kfree:
	kfree(event);
	return ret;
}
