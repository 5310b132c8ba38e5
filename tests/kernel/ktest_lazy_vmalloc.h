/*
 * A vmalloc'd word whose top-level entry a page directory of the suite's
 * own lacks, as a process's directory lacks entries the kernel added after
 * it was made: the first touch under that directory takes a vmalloc fault,
 * which copies the entry in.
 */
#pragma once
#include <varno/gfp.h>
#include <varno/numa.h>
#include <varno/sched.h>
#include <varno/vmalloc.h>
#include <asm/irqflags.h>
#include <asm/pgtable.h>
#include <asm/special_insns.h>

namespace ktest_lazy {

class LazyVmallocWord {
public:
	LazyVmallocWord(unsigned long value)
	{
		/* Kernel stacks are vmalloc'ed too: the word goes in a slot after this stack's. */
		const unsigned long start = ALIGN((unsigned long)current->stack + 1, PGDIR_SIZE);
		dir_ = (pgd_t *)get_zeroed_page(GFP_KERNEL);
		word_ = (volatile unsigned long *)__vmalloc_node_range(PAGE_SIZE, 1, start, VMALLOC_END, GFP_KERNEL,
								       PAGE_KERNEL, 0, NUMA_NO_NODE,
								       __builtin_return_address(0));
		if (!dir_ || !word_)
			return;
		*word_ = value;
		slot_ = pgd_index((unsigned long)word_);
		if (slot_ == pgd_index((unsigned long)current->stack))
			return;
		ok_ = true;
		unsync();
	}
	~LazyVmallocWord()
	{
		if (word_)
			vfree((const void *)word_);
		if (dir_)
			free_page((unsigned long)dir_);
	}
	LazyVmallocWord(const LazyVmallocWord &) = delete;
	LazyVmallocWord &operator=(const LazyVmallocWord &) = delete;

	bool ok() const { return ok_; }
	volatile unsigned long *word() const { return word_; }
	/* The directory holds the word's top-level entry (a vmalloc fault copied it in). */
	bool synced() const { return pgd_val(dir_[slot_]) == pgd_val(init_level4_pgt[slot_]); }
	/* Every top-level entry of the kernel's but the word's. */
	void unsync()
	{
		for (unsigned long i = 0; i < PTRS_PER_PGD; i++)
			dir_[i] = i == slot_ ? __pgd(0) : init_level4_pgt[i];
	}
	/* Runs fn under the directory, interrupts off, with no cached translation of the word. */
	template <typename F> void run(F fn)
	{
		unsigned long flags;
		local_irq_save(flags);
		const unsigned long old_cr3 = read_cr3();
		write_cr3(__pa(dir_));
		/* Kernel mappings are global: drop the cached translation too. */
		asm volatile("invlpg (%0)" : : "r"(word_) : "memory");
		fn();
		write_cr3(old_cr3);
		local_irq_restore(flags);
	}

private:
	pgd_t *dir_ = nullptr;
	volatile unsigned long *word_ = nullptr;
	unsigned long slot_ = 0;
	bool ok_ = false;
};

} // namespace ktest_lazy
