/*
 * The finished kernel's protections, checked after start-up has freed its
 * init memory and write-protected the image: writes to text and read-only
 * data fault (the fault-tolerant write sees the fault and reports -EFAULT),
 * and data is mapped no-execute. "mm_protect_exec" really jumps into data:
 * that boot must end in the page-fault oops, not return.
 */
#include <varno/ktest.h>
#include <varno/ftrace.h>
#include <varno/slab.h>
#include <varno/errno.h>
#include <varno/string.h>
#include <asm/pgtable.h>

extern "C" char _text[], _etext[], __start_rodata[], __end_rodata[];

namespace {

const char protected_text[] = "write-protected after start-up";
char plain_data[PAGE_SIZE] __attribute__((aligned(PAGE_SIZE)));

pteval_t entry_of(const void *addr)
{
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)addr, &level);
	return pte ? pte_val(*pte) : 0;
}

/* Text and read-only data, through the image's mapping and through the direct map's alias. */
void expect_writes_refused(struct ktest *t)
{
	const char probe = 0x5a;
	char *targets[] = { _text, (char *)(void *)&ktest_run_final, (char *)protected_text,
			    __start_rodata, (char *)__va(__pa_symbol(_text)),
			    (char *)__va(__pa_symbol(&ktest_run_final)) };

	for (char *target : targets) {
		const char before = *target;
		KTEST_EXPECT_EQ(t, probe_kernel_write(target, &probe, 1), (long)-EFAULT);
		KTEST_EXPECT_EQ(t, *target, before);
		pteval_t e = entry_of(target);
		KTEST_EXPECT(t, e & _PAGE_PRESENT);
		KTEST_EXPECT(t, !(e & _PAGE_RW));
	}
	KTEST_EXPECT(t, !strcmp(protected_text, "write-protected after start-up"));
}

void text_and_rodata_refuse_writes(struct ktest *t)
{
	expect_writes_refused(t);
}

constinit atomic_t traced_calls = ATOMIC_INIT(0);

notrace void count_traced(unsigned long, unsigned long, struct ftrace_ops *, struct pt_regs *)
{
	atomic_inc(&traced_calls);
}

/*
 * The function tracer opens the text for writing while it changes call
 * sites, and closes it again: with a client attached and after it is gone,
 * the text refuses writes as before.
 */
void text_closed_after_call_site_updates(struct ktest *t)
{
	static constinit struct ftrace_ops ops = { .func = count_traced, .flags = FTRACE_OPS_FL_RECURSION_SAFE };

	KTEST_ASSERT(t, ftrace_set_filter(&ops, "vfs_read", 8, 1) == 0);
	KTEST_ASSERT(t, register_ftrace_function(&ops) == 0);
	expect_writes_refused(t);
	KTEST_EXPECT_EQ(t, unregister_ftrace_function(&ops), 0);
	ftrace_free_filter(&ops);
	expect_writes_refused(t);
	KTEST_EXPECT(t, !ftrace_is_dead());
}

void data_is_not_executable(struct ktest *t)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		KTEST_SKIP(t, "the processor has no no-execute bit");
	void *heap = kmalloc(64, GFP_KERNEL);
	KTEST_ASSERT(t, heap);
	const void *targets[] = { plain_data, heap, __start_rodata };
	for (const void *target : targets)
		KTEST_EXPECT(t, entry_of(target) & _PAGE_NX);
	/* Text stays executable. */
	KTEST_EXPECT(t, !(entry_of(_text) & _PAGE_NX));
	kfree(heap);
}

/* Jumps into a data page holding "ret": with no-execute data this never returns. */
void executing_data_faults(struct ktest *t)
{
	if (!ktest_named("mm_protect_exec"))
		KTEST_SKIP(t, "ends the machine: run it by name");
	if (!(__supported_pte_mask & _PAGE_NX))
		KTEST_SKIP(t, "the processor has no no-execute bit");
	plain_data[0] = (char)0xc3;
	auto fn = reinterpret_cast<void (*)(void)>((void *)plain_data);
	asm volatile("" : : "r"(fn) : "memory");
	fn();
	ktest_fail(t, __FILE__, __LINE__, "returned from a call into no-execute data");
}

} // namespace

KTEST_FINAL_SUITE(mm_protect, KTEST_CASE(text_and_rodata_refuse_writes),
		  KTEST_CASE(text_closed_after_call_site_updates), KTEST_CASE(data_is_not_executable));
KTEST_FINAL_SUITE(mm_protect_exec, KTEST_CASE(executing_data_faults));
