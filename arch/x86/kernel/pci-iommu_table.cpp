/*
 * Ordering of the boot IOMMU table. The linker lays the records out in
 * whatever order the objects come; each record names the detect routine
 * that must run before its own, and the walk needs that order.
 */
#include <varno/printk.h>
#include <varno/string.h>
#include <asm/iommu_table.h>

extern "C" struct iommu_table_entry *find_dependents_of(struct iommu_table_entry *start,
							struct iommu_table_entry *finish,
							struct iommu_table_entry *q)
{
	if (!q)
		return nullptr;
	for (struct iommu_table_entry *p = start; p < finish; p++)
		if (p->detect == q->depend)
			return p;
	return nullptr;
}

extern "C" void sort_iommu_table(struct iommu_table_entry *start,
				 struct iommu_table_entry *finish)
{
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		for (;;) {
			struct iommu_table_entry *q = find_dependents_of(start, finish, p);

			if (!q || q <= p)
				break;
			struct iommu_table_entry tmp = *q;
			*q = *p;
			*p = tmp;
		}
	}
}

extern "C" void check_iommu_entries(struct iommu_table_entry *start,
				    struct iommu_table_entry *finish)
{
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		struct iommu_table_entry *q = find_dependents_of(start, finish, p);
		struct iommu_table_entry *x = find_dependents_of(start, finish, q);

		if (p == x) {
			printk(KERN_ERR "CYCLIC DEPENDENCY FOUND! %pS depends on %pS and vice-versa. BREAKING IT.\n",
			       (void *)p->detect, (void *)q->detect);
			p->depend = nullptr;
		}
	}
	for (struct iommu_table_entry *p = start; p < finish; p++) {
		struct iommu_table_entry *q = find_dependents_of(p, finish, p);

		if (q && q > p)
			printk(KERN_ERR "EXECUTION ORDER INVALID! %pS should be called before %pS!\n",
			       (void *)p->detect, (void *)q->detect);
	}
}
