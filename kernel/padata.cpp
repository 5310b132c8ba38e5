/*
 * Parallel processing with ordered completion (<varno/padata.h>).
 *
 * Object n goes to the parallel CPU at position n modulo their count, so
 * when its turn comes to be serialised it is first in that CPU's reorder
 * list: the reorder step walks the positions in order and stops at the
 * first one whose object is not back yet. One CPU at a time runs it (a
 * try-lock); a one-second timer serves objects that would otherwise wait
 * for a later arrival. Mask and CPU changes build a new parallel_data,
 * publish it, and drain the old one after an RCU grace period.
 */
#include <varno/padata.h>
#include <varno/bottom_half.h>
#include <varno/cpu.h>
#include <varno/cpuhotplug.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/migrate_disable.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/smp.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/bug.h>
#include <varno/kobject.h>
#include <varno/sysfs.h>
#include <asm/page.h>

namespace {

constinit int hp_online;

int padata_index_to_cpu(struct parallel_data *pd, int cpu_index)
{
	int cpu = (int)cpumask_first(pd->cpumask.pcpu);

	for (int target_cpu = 0; target_cpu < cpu_index; target_cpu++)
		cpu = (int)cpumask_next(cpu, pd->cpumask.pcpu);
	return cpu;
}

int padata_cpu_hash(struct parallel_data *pd, unsigned int seq_nr)
{
	int cpu_index = (int)(seq_nr % cpumask_weight(pd->cpumask.pcpu));

	return padata_index_to_cpu(pd, cpu_index);
}

void padata_parallel_worker(struct work_struct *parallel_work)
{
	struct padata_parallel_queue *pqueue =
		container_of(parallel_work, struct padata_parallel_queue, work);
	LIST_HEAD(local_list);

	local_bh_disable();
	spin_lock(&pqueue->parallel.lock);
	list_replace_init(&pqueue->parallel.list, &local_list);
	spin_unlock(&pqueue->parallel.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_entry(local_list.next, struct padata_priv, list);

		list_del_init(&padata->list);
		padata->parallel(padata);
	}
	local_bh_enable();
}

/* The next object in order, first in the reorder list of the CPU whose turn it is. */
void padata_reorder(struct parallel_data *pd)
{
	struct padata_instance *pinst = pd->pinst;
	unsigned int this_cpu = (unsigned int)smp_processor_id();

	/*
	 * Whoever holds the lock serves the objects that arrive meanwhile; at
	 * worst the timer does.
	 */
	local_bh_disable();
	if (!spin_trylock(&pd->lock)) {
		local_bh_enable();
		return;
	}
	for (;;) {
		unsigned int cpu_index = pd->processed % cpumask_weight(pd->cpumask.pcpu);
		int cpu = padata_index_to_cpu(pd, (int)cpu_index);
		struct padata_parallel_queue *next_queue = per_cpu_ptr(pd->pqueue, cpu);
		struct padata_priv *padata = nullptr;

		spin_lock(&next_queue->reorder.lock);
		if (!list_empty(&next_queue->reorder.list)) {
			padata = list_entry(next_queue->reorder.list.next, struct padata_priv, list);
			list_del_init(&padata->list);
			atomic_dec(&pd->reorder_objects);
			pd->processed++;
		}
		spin_unlock(&next_queue->reorder.lock);

		if (!padata) {
			/* The next object is still being processed right here: its hand-back serves it. */
			if (next_queue->cpu_index == per_cpu_ptr(pd->pqueue, this_cpu)->cpu_index &&
			    cpumask_test_cpu((int)this_cpu, pd->cpumask.pcpu)) {
				del_timer(&pd->timer);
				spin_unlock(&pd->lock);
				local_bh_enable();
				return;
			}
			break;
		}

		int cb_cpu = padata->cb_cpu;
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cb_cpu);

		spin_lock(&squeue->serial.lock);
		list_add_tail(&padata->list, &squeue->serial.list);
		spin_unlock(&squeue->serial.lock);
		queue_work_on(cb_cpu, pinst->wq, &squeue->work);
	}
	spin_unlock(&pd->lock);

	if (atomic_read(&pd->reorder_objects) && !(pinst->flags & PADATA_RESET))
		mod_timer(&pd->timer, jiffies + HZ);
	else
		del_timer(&pd->timer);
	local_bh_enable();
}

void padata_reorder_timer(unsigned long arg)
{
	padata_reorder(reinterpret_cast<struct parallel_data *>(arg));
}

void padata_serial_worker(struct work_struct *serial_work)
{
	struct padata_serial_queue *squeue =
		container_of(serial_work, struct padata_serial_queue, work);
	struct parallel_data *pd = squeue->pd;
	LIST_HEAD(local_list);

	local_bh_disable();
	spin_lock(&squeue->serial.lock);
	list_replace_init(&squeue->serial.list, &local_list);
	spin_unlock(&squeue->serial.lock);

	while (!list_empty(&local_list)) {
		struct padata_priv *padata = list_entry(local_list.next, struct padata_priv, list);

		list_del_init(&padata->list);
		padata->serial(padata);
		atomic_dec(&pd->refcnt);
	}
	local_bh_enable();
}

/* ---- The parallel data of one configuration ---- */

void padata_init_squeues(struct parallel_data *pd)
{
	int cpu;

	for_each_cpu(cpu, pd->cpumask.cbcpu) {
		struct padata_serial_queue *squeue = per_cpu_ptr(pd->squeue, cpu);

		squeue->pd = pd;
		INIT_LIST_HEAD(&squeue->serial.list);
		spin_lock_init(&squeue->serial.lock);
		INIT_WORK(&squeue->work, padata_serial_worker);
	}
}

void padata_init_pqueues(struct parallel_data *pd)
{
	int cpu, cpu_index = 0;

	for_each_cpu(cpu, pd->cpumask.pcpu) {
		struct padata_parallel_queue *pqueue = per_cpu_ptr(pd->pqueue, cpu);

		pqueue->pd = pd;
		pqueue->cpu_index = cpu_index++;
		INIT_LIST_HEAD(&pqueue->reorder.list);
		INIT_LIST_HEAD(&pqueue->parallel.list);
		spin_lock_init(&pqueue->reorder.lock);
		spin_lock_init(&pqueue->parallel.lock);
		INIT_WORK(&pqueue->work, padata_parallel_worker);
		atomic_set(&pqueue->num_obj, 0);
	}
}

struct parallel_data *padata_alloc_pd(struct padata_instance *pinst,
				      const struct cpumask *pcpumask,
				      const struct cpumask *cbcpumask)
{
	struct parallel_data *pd =
		static_cast<struct parallel_data *>(kzalloc(sizeof(struct parallel_data), GFP_KERNEL));

	if (!pd)
		return nullptr;
	pd->pqueue = alloc_percpu(struct padata_parallel_queue);
	if (!pd->pqueue)
		goto err_free_pd;
	pd->squeue = alloc_percpu(struct padata_serial_queue);
	if (!pd->squeue)
		goto err_free_pqueue;

	cpumask_and(pd->cpumask.pcpu, pcpumask, cpu_online_mask);
	cpumask_and(pd->cpumask.cbcpu, cbcpumask, cpu_online_mask);
	padata_init_pqueues(pd);
	padata_init_squeues(pd);
	setup_timer(&pd->timer, padata_reorder_timer, (unsigned long)pd);
	atomic_set(&pd->seq_nr, -1);
	atomic_set(&pd->reorder_objects, 0);
	atomic_set(&pd->refcnt, 0);
	pd->pinst = pinst;
	spin_lock_init(&pd->lock);
	return pd;

err_free_pqueue:
	free_percpu(pd->pqueue);
err_free_pd:
	kfree(pd);
	return nullptr;
}

void padata_free_pd(struct parallel_data *pd)
{
	free_percpu(pd->pqueue);
	free_percpu(pd->squeue);
	kfree(pd);
}

/* Afterwards every object submitted under pd has been through its serial step. */
void padata_flush_queues(struct parallel_data *pd)
{
	int cpu;

	for_each_cpu(cpu, pd->cpumask.pcpu)
		flush_work(&per_cpu_ptr(pd->pqueue, cpu)->work);
	del_timer_sync(&pd->timer);
	if (atomic_read(&pd->reorder_objects))
		padata_reorder(pd);
	for_each_cpu(cpu, pd->cpumask.cbcpu)
		flush_work(&per_cpu_ptr(pd->squeue, cpu)->work);
	/*
	 * An object whose user has not handed it back yet (padata_do_serial)
	 * would be lost with the data: report it rather than crash, and let
	 * the caller keep waiting for it.
	 */
	WARN_ON(atomic_read(&pd->refcnt) != 0);
}

void __padata_start(struct padata_instance *pinst)
{
	pinst->flags |= PADATA_INIT;
}

/*
 * With CPU hotplug held off by the caller: the hotplug callbacks stop an
 * instance from inside a take-down, where get_online_cpus() would wait for
 * the take-down itself.
 */
void __padata_stop(struct padata_instance *pinst)
{
	if (!(pinst->flags & PADATA_INIT))
		return;
	pinst->flags &= ~PADATA_INIT;
	synchronize_rcu();
	padata_flush_queues(pinst->pd);
}

/* Publishes pd_new, drains and frees the old data, and notifies of mask changes. */
void padata_replace(struct padata_instance *pinst, struct parallel_data *pd_new)
{
	struct parallel_data *pd_old = pinst->pd;
	int notification_mask = 0;

	pinst->flags |= PADATA_RESET;
	rcu_assign_pointer(pinst->pd, pd_new);
	synchronize_rcu();

	if (!cpumask_equal(pd_old->cpumask.pcpu, pd_new->cpumask.pcpu))
		notification_mask |= PADATA_CPU_PARALLEL;
	if (!cpumask_equal(pd_old->cpumask.cbcpu, pd_new->cpumask.cbcpu))
		notification_mask |= PADATA_CPU_SERIAL;

	padata_flush_queues(pd_old);
	padata_free_pd(pd_old);

	if (notification_mask)
		blocking_notifier_call_chain(&pinst->cpumask_change_notifier,
					     (unsigned long)notification_mask, &pd_new->cpumask);
	pinst->flags &= ~PADATA_RESET;
}

/* A mask is usable while it has an online CPU. */
bool padata_validate_cpumask(struct padata_instance *pinst, const struct cpumask *cpumask)
{
	if (!cpumask_intersects(cpumask, cpu_online_mask)) {
		pinst->flags |= PADATA_INVALID;
		return false;
	}
	pinst->flags &= ~PADATA_INVALID;
	return true;
}

int __padata_set_cpumasks(struct padata_instance *pinst, cpumask_var_t pcpumask,
			  cpumask_var_t cbcpumask)
{
	int valid;
	struct parallel_data *pd;

	valid = padata_validate_cpumask(pinst, pcpumask);
	if (!valid) {
		__padata_stop(pinst);
		goto out_replace;
	}
	valid = padata_validate_cpumask(pinst, cbcpumask);
	if (!valid)
		__padata_stop(pinst);

out_replace:
	pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
	if (!pd)
		return -ENOMEM;
	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
	padata_replace(pinst, pd);
	if (valid)
		__padata_start(pinst);
	return 0;
}

bool pinst_has_cpu(struct padata_instance *pinst, int cpu)
{
	return cpumask_test_cpu(cpu, pinst->cpumask.pcpu) ||
	       cpumask_test_cpu(cpu, pinst->cpumask.cbcpu);
}

int __padata_add_cpu(struct padata_instance *pinst, int cpu)
{
	struct parallel_data *pd;

	if (cpumask_test_cpu(cpu, cpu_online_mask)) {
		pd = padata_alloc_pd(pinst, pinst->cpumask.pcpu, pinst->cpumask.cbcpu);
		if (!pd)
			return -ENOMEM;
		padata_replace(pinst, pd);
		if (padata_validate_cpumask(pinst, pinst->cpumask.pcpu) &&
		    padata_validate_cpumask(pinst, pinst->cpumask.cbcpu))
			__padata_start(pinst);
	}
	return 0;
}

/*
 * The CPU is still online but about to go: the new data is built and the
 * masks are checked without it. Data published with it and cleared of it
 * afterwards would take objects onto it meanwhile, numbered by a CPU count
 * the reorder step no longer uses, and a mask whose only online CPU it is
 * would leave a started instance with no parallel CPU at all.
 */
int __padata_remove_cpu(struct padata_instance *pinst, int cpu)
{
	struct parallel_data *pd = nullptr;
	cpumask_var_t pcpumask, cbcpumask;

	if (cpumask_test_cpu(cpu, cpu_online_mask)) {
		cpumask_copy(pcpumask, pinst->cpumask.pcpu);
		cpumask_clear_cpu(cpu, pcpumask);
		cpumask_copy(cbcpumask, pinst->cpumask.cbcpu);
		cpumask_clear_cpu(cpu, cbcpumask);
		if (!padata_validate_cpumask(pinst, pcpumask) ||
		    !padata_validate_cpumask(pinst, cbcpumask))
			__padata_stop(pinst);
		pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
		if (!pd)
			return -ENOMEM;
		padata_replace(pinst, pd);
	}
	return 0;
}

int padata_cpu_online(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry_safe(node, struct padata_instance, node);
	int ret;

	if (!pinst_has_cpu(pinst, (int)cpu))
		return 0;
	mutex_lock(&pinst->lock);
	ret = __padata_add_cpu(pinst, (int)cpu);
	mutex_unlock(&pinst->lock);
	return ret;
}

int padata_cpu_prep_down(unsigned int cpu, struct hlist_node *node)
{
	struct padata_instance *pinst = hlist_entry_safe(node, struct padata_instance, node);
	int ret;

	if (!pinst_has_cpu(pinst, (int)cpu))
		return 0;
	mutex_lock(&pinst->lock);
	ret = __padata_remove_cpu(pinst, (int)cpu);
	mutex_unlock(&pinst->lock);
	return ret;
}

void __padata_free(struct padata_instance *pinst)
{
	if (hp_online > 0)
		cpuhp_state_remove_instance_nocalls((enum cpuhp_state)hp_online, &pinst->node);
	padata_stop(pinst);
	padata_free_pd(pinst->pd);
	kfree(pinst);
}

} // namespace

int padata_do_parallel(struct padata_instance *pinst, struct padata_priv *padata, int cb_cpu)
{
	int target_cpu, err;
	unsigned int seq;
	struct padata_parallel_queue *queue;
	struct parallel_data *pd;

	rcu_read_lock_bh();
	pd = rcu_dereference_bh(pinst->pd);

	err = -EINVAL;
	if (!(pinst->flags & PADATA_INIT) || pinst->flags & PADATA_INVALID)
		goto out;
	if (cb_cpu < 0 || (unsigned int)cb_cpu >= nr_cpu_ids ||
	    !cpumask_test_cpu(cb_cpu, pd->cpumask.cbcpu))
		goto out;

	err = -EBUSY;
	if ((pinst->flags & PADATA_RESET))
		goto out;
	if (atomic_read(&pd->refcnt) >= MAX_OBJ_NUM)
		goto out;

	err = 0;
	atomic_inc(&pd->refcnt);
	padata->pd = pd;
	padata->cb_cpu = cb_cpu;

	seq = (unsigned int)atomic_inc_return(&pd->seq_nr);
	target_cpu = padata_cpu_hash(pd, seq);
	queue = per_cpu_ptr(pd->pqueue, target_cpu);

	spin_lock(&queue->parallel.lock);
	list_add_tail(&padata->list, &queue->parallel.list);
	spin_unlock(&queue->parallel.lock);

	queue_work_on(target_cpu, pinst->wq, &queue->work);
out:
	rcu_read_unlock_bh();
	return err;
}
EXPORT_SYMBOL(padata_do_parallel);

void padata_do_serial(struct padata_priv *padata)
{
	struct parallel_data *pd = padata->pd;
	struct padata_parallel_queue *pqueue;
	int cpu;

	/* Pinned, not atomic: the queue's lock may sleep. */
	migrate_disable();
	cpu = smp_processor_id();
	pqueue = per_cpu_ptr(pd->pqueue, cpu);
	spin_lock(&pqueue->reorder.lock);
	atomic_inc(&pd->reorder_objects);
	list_add_tail(&padata->list, &pqueue->reorder.list);
	spin_unlock(&pqueue->reorder.lock);
	migrate_enable();

	padata_reorder(pd);
}
EXPORT_SYMBOL(padata_do_serial);

/*
 * CPU hotplug is held off before the instance lock is taken: the hotplug
 * callbacks take the instance lock inside a take-down or bring-up, which
 * a holder of the instance lock waiting in get_online_cpus() would wait for.
 */
int padata_set_cpumask(struct padata_instance *pinst, int cpumask_type, cpumask_var_t cpumask)
{
	struct cpumask *serial_mask, *parallel_mask;
	int err = -EINVAL;

	get_online_cpus();
	mutex_lock(&pinst->lock);
	switch (cpumask_type) {
	case PADATA_CPU_PARALLEL:
		serial_mask = pinst->cpumask.cbcpu;
		parallel_mask = cpumask;
		break;
	case PADATA_CPU_SERIAL:
		parallel_mask = pinst->cpumask.pcpu;
		serial_mask = cpumask;
		break;
	default:
		goto out;
	}
	err = __padata_set_cpumasks(pinst, parallel_mask, serial_mask);
out:
	mutex_unlock(&pinst->lock);
	put_online_cpus();
	return err;
}
EXPORT_SYMBOL(padata_set_cpumask);

int padata_remove_cpu(struct padata_instance *pinst, int cpu, int mask)
{
	int err;

	if (!(mask & (PADATA_CPU_SERIAL | PADATA_CPU_PARALLEL)))
		return -EINVAL;
	get_online_cpus();
	mutex_lock(&pinst->lock);
	if (mask & PADATA_CPU_SERIAL)
		cpumask_clear_cpu(cpu, pinst->cpumask.cbcpu);
	if (mask & PADATA_CPU_PARALLEL)
		cpumask_clear_cpu(cpu, pinst->cpumask.pcpu);
	err = __padata_remove_cpu(pinst, cpu);
	mutex_unlock(&pinst->lock);
	put_online_cpus();
	return err;
}
EXPORT_SYMBOL(padata_remove_cpu);

int padata_start(struct padata_instance *pinst)
{
	int err = 0;

	mutex_lock(&pinst->lock);
	if (pinst->flags & PADATA_INVALID)
		err = -EINVAL;
	__padata_start(pinst);
	mutex_unlock(&pinst->lock);
	return err;
}
EXPORT_SYMBOL(padata_start);

void padata_stop(struct padata_instance *pinst)
{
	get_online_cpus();
	mutex_lock(&pinst->lock);
	__padata_stop(pinst);
	mutex_unlock(&pinst->lock);
	put_online_cpus();
}
EXPORT_SYMBOL(padata_stop);

int padata_register_cpumask_notifier(struct padata_instance *pinst, struct notifier_block *nblock)
{
	return blocking_notifier_chain_register(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_register_cpumask_notifier);

int padata_unregister_cpumask_notifier(struct padata_instance *pinst,
				       struct notifier_block *nblock)
{
	return blocking_notifier_chain_unregister(&pinst->cpumask_change_notifier, nblock);
}
EXPORT_SYMBOL(padata_unregister_cpumask_notifier);

ssize_t padata_cpumask_show(struct padata_instance *pinst, const char *attr, char *buf)
{
	struct cpumask *cpumask;
	ssize_t len;

	mutex_lock(&pinst->lock);
	if (!strcmp(attr, "serial_cpumask"))
		cpumask = pinst->cpumask.cbcpu;
	else
		cpumask = pinst->cpumask.pcpu;
	len = snprintf(buf, PAGE_SIZE, "%*pb\n", (int)nr_cpu_ids, cpumask_bits(cpumask));
	mutex_unlock(&pinst->lock);
	return len < (ssize_t)PAGE_SIZE ? len : -EINVAL;
}

ssize_t padata_cpumask_store(struct padata_instance *pinst, const char *attr, const char *buf,
			     size_t count)
{
	cpumask_var_t new_cpumask;
	int ret, mask_type;

	cpumask_clear(new_cpumask);
	ret = bitmap_parse(buf, (unsigned int)count, cpumask_bits(new_cpumask), (int)nr_cpumask_bits);
	if (ret < 0)
		return ret;
	mask_type = !strcmp(attr, "serial_cpumask") ? PADATA_CPU_SERIAL : PADATA_CPU_PARALLEL;
	ret = padata_set_cpumask(pinst, mask_type, new_cpumask);
	if (!ret)
		ret = (int)count;
	return ret;
}

/* ---- the instance's sysfs object (added by its user) ---- */

namespace {

struct padata_sysfs_entry {
	struct attribute attr;
	ssize_t (*show)(struct padata_instance *pinst, const char *attr, char *buf);
	ssize_t (*store)(struct padata_instance *pinst, const char *attr, const char *buf, size_t count);
};

struct padata_sysfs_entry serial_cpumask_attr = { { "serial_cpumask", 0644 }, padata_cpumask_show,
						  padata_cpumask_store };
struct padata_sysfs_entry parallel_cpumask_attr = { { "parallel_cpumask", 0644 }, padata_cpumask_show,
						    padata_cpumask_store };

struct attribute *padata_default_attrs[] = {
	&serial_cpumask_attr.attr,
	&parallel_cpumask_attr.attr,
	nullptr,
};

struct padata_instance *kobj_to_pinst(struct kobject *kobj)
{
	return container_of(kobj, struct padata_instance, kobj);
}

struct padata_sysfs_entry *attr_to_entry(struct attribute *attr)
{
	return container_of(attr, struct padata_sysfs_entry, attr);
}

ssize_t padata_sysfs_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct padata_sysfs_entry *pentry = attr_to_entry(attr);

	return pentry->show ? pentry->show(kobj_to_pinst(kobj), attr->name, buf) : -EIO;
}

ssize_t padata_sysfs_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct padata_sysfs_entry *pentry = attr_to_entry(attr);

	return pentry->store ? pentry->store(kobj_to_pinst(kobj), attr->name, buf, count) : -EIO;
}

const struct sysfs_ops padata_sysfs_ops = {
	.show = padata_sysfs_show,
	.store = padata_sysfs_store,
};

void padata_sysfs_release(struct kobject *kobj)
{
	__padata_free(kobj_to_pinst(kobj));
}

} // namespace

const struct kobj_type padata_attr_type = {
	.release = padata_sysfs_release,
	.sysfs_ops = &padata_sysfs_ops,
	.default_attrs = padata_default_attrs,
};

struct padata_instance *padata_alloc_possible(struct workqueue_struct *wq)
{
	return padata_alloc(wq, cpu_possible_mask, cpu_possible_mask);
}
EXPORT_SYMBOL(padata_alloc_possible);

extern const struct kobj_type padata_attr_type;

struct padata_instance *padata_alloc(struct workqueue_struct *wq, const struct cpumask *pcpumask,
				     const struct cpumask *cbcpumask)
{
	struct padata_instance *pinst;
	struct parallel_data *pd = nullptr;

	pinst = static_cast<struct padata_instance *>(kzalloc(sizeof(struct padata_instance),
							       GFP_KERNEL));
	if (!pinst)
		return nullptr;

	get_online_cpus();
	cpumask_copy(pinst->cpumask.pcpu, pcpumask);
	cpumask_copy(pinst->cpumask.cbcpu, cbcpumask);
	if (!padata_validate_cpumask(pinst, pcpumask) || !padata_validate_cpumask(pinst, cbcpumask))
		goto err_free_inst;
	pd = padata_alloc_pd(pinst, pcpumask, cbcpumask);
	if (!pd)
		goto err_free_inst;

	rcu_assign_pointer(pinst->pd, pd);
	pinst->wq = wq;
	pinst->flags = 0;
	BLOCKING_INIT_NOTIFIER_HEAD(&pinst->cpumask_change_notifier);
	kobject_init(&pinst->kobj, &padata_attr_type);
	mutex_init(&pinst->lock);
	if (hp_online > 0)
		cpuhp_state_add_instance_nocalls((enum cpuhp_state)hp_online, &pinst->node);
	put_online_cpus();
	return pinst;

err_free_inst:
	put_online_cpus();
	kfree(pinst);
	return nullptr;
}
EXPORT_SYMBOL(padata_alloc);

void padata_free(struct padata_instance *pinst)
{
	kobject_put(&pinst->kobj);
}
EXPORT_SYMBOL(padata_free);

namespace {

int __init padata_driver_init(void)
{
	int ret = cpuhp_setup_state_multi(CPUHP_AP_ONLINE_DYN, "padata:online", padata_cpu_online,
					  padata_cpu_prep_down);

	if (ret < 0)
		return ret;
	hp_online = ret;
	return 0;
}

} // namespace
device_initcall(padata_driver_init);
