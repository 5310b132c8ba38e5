/*
 * /proc/vmallocinfo: one line per vm_struct area in address order, with
 * its range and size (the guard page included), the code that asked for
 * it, its pages, the physical address an ioremap maps, its kind, and for
 * vmalloc memory the pages each node gave. Readable by its owner only:
 * the addresses and callers are kernel layout. vmap_area_lock is held from
 * the start of each read batch to its stop, so no area changes meanwhile.
 */
#include <varno/atomic.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/mm.h>
#include <varno/nodemask.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/vmalloc.h>

#include "vmalloc_internal.h"

namespace {

void *vmalloc_info_start(struct seq_file *m, loff_t *pos)
{
	spin_lock(&vmap_area_lock);
	return seq_list_start(&vmap_area_list, *pos);
}

void *vmalloc_info_next(struct seq_file *m, void *p, loff_t *pos)
{
	return seq_list_next(p, &vmap_area_list, pos);
}

void vmalloc_info_stop(struct seq_file *m, void *p)
{
	spin_unlock(&vmap_area_lock);
}

/* " N<node>=<pages>" for every node with memory that gave the area pages. */
void show_numa_info(struct seq_file *m, const struct vm_struct *v)
{
	auto *counters = static_cast<unsigned int *>(m->private_);
	memset(counters, 0, (size_t)nr_node_ids * sizeof(unsigned int));
	for (unsigned int i = 0; i < v->nr_pages; i++)
		counters[page_to_nid(v->pages[i])]++;
	int nr;
	for_each_node_state(nr, N_MEMORY)
		if (counters[nr])
			seq_printf(m, " N%u=%u", (unsigned int)nr, counters[nr]);
}

int vmalloc_info_show(struct seq_file *m, void *p)
{
	const struct vmap_area *va = list_entry(static_cast<struct list_head *>(p), struct vmap_area, list);

	/* Areas being torn down and vm_map_ram blocks carry no vm_struct. */
	if (!(va->flags & VM_VM_AREA))
		return 0;
	const struct vm_struct *v = va->vm;

	seq_printf(m, "0x%pK-0x%pK %7ld", v->addr, (char *)v->addr + v->size, (long)v->size);
	if (v->caller)
		seq_printf(m, " %pS", v->caller);
	if (v->nr_pages)
		seq_printf(m, " pages=%d", (int)v->nr_pages);
	if (v->phys_addr)
		seq_printf(m, " phys=%llx", (unsigned long long)v->phys_addr);

	const unsigned long flags = READ_ONCE(v->flags);
	if (flags & VM_IOREMAP)
		seq_puts(m, " ioremap");
	if (flags & VM_ALLOC)
		seq_puts(m, " vmalloc");
	if (flags & VM_MAP)
		seq_puts(m, " vmap");
	if (flags & VM_USERMAP)
		seq_puts(m, " user");
	if (is_vmalloc_addr(v->pages))
		seq_puts(m, " vpages");

	/* The flag is cleared after the page array is filled: read it first. */
	if (!(flags & VM_UNINITIALIZED)) {
		atomic_fence(MemoryOrder::Acquire);
		show_numa_info(m, v);
	}
	seq_putc(m, '\n');
	return 0;
}

constinit const struct seq_operations vmalloc_info_op = {
	.start = vmalloc_info_start,
	.stop = vmalloc_info_stop,
	.next = vmalloc_info_next,
	.show = vmalloc_info_show,
};

int vmalloc_info_open(struct inode *inode, struct file *file)
{
	return seq_open_private(file, &vmalloc_info_op, nr_node_ids * (int)sizeof(unsigned int));
}

constinit const struct file_operations proc_vmalloc_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vmalloc_info_open,
	.release = seq_release_private,
};

} // namespace

static int __init proc_vmalloc_init(void)
{
	proc_create("vmallocinfo", 0400, nullptr, &proc_vmalloc_operations);
	return 0;
}
device_initcall(proc_vmalloc_init);
