/*
 * The harness of ktest_user_mode.h, and its two system calls (the way back
 * to the kernel, and a call that records its arguments), which the test
 * image's tables carry in slots the real tables leave free.
 */
#include "ktest_user_mode.h"
#include <varno/err.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/mman.h>
#include <varno/mmu_context.h>
#include <varno/mutex.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/sched/mm.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <asm/irqflags.h>
#include <asm/kaiser.h>
#include <asm/pgtable_types.h>
#include <asm/paravirt.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/switch_to.h>
#include <asm/vdso.h>

extern "C" {
long ktest_user_enter(unsigned long ip, unsigned long sp, unsigned long *resume_sp, unsigned long *thread_sp0);
[[noreturn]] void ktest_user_resume(unsigned long *resume_sp, long value);
extern const char ktest_user_image[], ktest_user_image_end[];
extern const char ktest_user_syscall64[], ktest_user_int80_64[], ktest_user_compat[];
extern const char ktest_user_int80_32[], ktest_user_sysenter_32[], ktest_user_syscall_32[];
extern const char ktest_user_after_vsyscall[], ktest_user_syscall_loop[], ktest_user_ldt_stack_32[];
extern const char ktest_user_spin[], ktest_user_fault_loop[];
}

namespace ktest_user_mode {

ArgsSeen args_seen;

namespace {

DEFINE_MUTEX(run_lock);
unsigned long resume_sp;
/* The task in a user run: the test calls answer it alone, as if they were not in the table for others. */
struct task_struct *runner;

constexpr unsigned long ADDRS[3] = {USER_CODE, USER_DATA, USER_STACK};
constexpr unsigned long VDSO32_HINT = USER_CODE + 0x100000;
/* The code page runs and is never written from user mode; the others are shared, so that no write copies them. */
constexpr unsigned long CODE_FLAGS = VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYEXEC;
constexpr unsigned long DATA_FLAGS = VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE;

/*
 * Installs the page of slot (null-terminated, kept until the space is gone)
 * at addr of mm and faults it in, so its tables exist before user code runs.
 */
int map_user_page(struct mm_struct *mm, unsigned long addr, unsigned long flags, struct page **slot)
{
	down_write(&mm->mmap_sem);
	int ret = install_special_mapping(mm, addr, PAGE_SIZE, flags, slot);
	up_write(&mm->mmap_sem);
	if (ret)
		return ret;
	u8 byte;
	if (get_user(byte, (const u8 __user *)addr))
		return -EFAULT;
	(void)byte;
	return 0;
}

/* A far pointer to 32-bit code of the image: offset, then the selector. */
u64 far32(const char *label)
{
	return UserMode::user_address(label) | ((u64)__USER32_CS << 32);
}

} // namespace

unsigned long UserMode::user_address(const void *label)
{
	return USER_CODE + (unsigned long)((const char *)label - ktest_user_image);
}

unsigned long UserMode::after_vsyscall()
{
	return user_address(ktest_user_after_vsyscall);
}

struct page **UserMode::new_slot()
{
	if (nr_slots_ == MAX_PAGES)
		return nullptr;
	struct page **slot = pages_[nr_slots_];
	slot[0] = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!slot[0])
		return nullptr;
	nr_slots_++;
	return slot;
}

namespace {

/* The kernel's own accesses fault; user mode gets the page. */
int user_only_fault(const struct vm_special_mapping *sm, struct vm_area_struct *, struct vm_fault *vmf)
{
	if (!(vmf->flags & FAULT_FLAG_USER))
		return VM_FAULT_SIGSEGV;
	get_page(sm->pages[0]);
	vmf->page = sm->pages[0];
	return 0;
}

} // namespace

void *UserMode::map_user_only_page(unsigned long addr)
{
	struct page **slot = new_slot();
	if (!slot)
		return nullptr;
	struct vm_special_mapping *sm = &user_only_[nr_slots_ - 1];
	*sm = {"ktest user-only", slot, user_only_fault, nullptr};
	down_write(&mm_->mmap_sem);
	struct vm_area_struct *vma = _install_special_mapping(mm_, addr, PAGE_SIZE, DATA_FLAGS, sm);
	up_write(&mm_->mmap_sem);
	return IS_ERR(vma) ? nullptr : page_address(slot[0]);
}

UserMode::UserMode()
{
	mutex_lock(&run_lock);
	if ((size_t)(ktest_user_image_end - ktest_user_image) > PAGE_SIZE)
		return;
	mm_ = mm_alloc();
	if (!mm_)
		return;
	arch_pick_mmap_layout(mm_);
	use_mm(mm_);
	for (int i = 0; i < 3; i++) {
		struct page **slot = new_slot();
		if (!slot)
			return;
		if (i == 0)
			memcpy(page_address(slot[0]), ktest_user_image,
			       (size_t)(ktest_user_image_end - ktest_user_image));
		if (map_user_page(mm_, ADDRS[i], i ? DATA_FLAGS : CODE_FLAGS, slot))
			return;
	}
	/*
	 * The 32-bit vDSO, as a 32-bit program gets it: the fast 32-bit calls
	 * come back through it. This space has the 64-bit layout, whose free
	 * area lies above what 32-bit code reaches, so the place is asked for.
	 */
	if (map_vdso(&vdso_image_32, VDSO32_HINT) ||
	    (unsigned long)mm_->context.vdso + vdso_image_32.size > (1UL << 32))
		return;
	req_ = (Request *)page_address(pages_[1][0]);
	res_ = (Result *)((char *)page_address(pages_[1][0]) + 0x100);
	ok_ = true;
}

bool UserMode::install_ldt_stack()
{
	ldt_ = (u64 *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!ldt_)
		return false;
	/* The processor reads descriptors while user code runs on the shadow tables. */
	if (kaiser_add_mapping((unsigned long)ldt_, PAGE_SIZE, KAISER_KERNEL_DATA)) {
		kfree(ldt_);
		ldt_ = nullptr;
		return false;
	}
	/* 16-bit writable data, DPL 3, present, accessed; limit 0xffff bytes. */
	u64 base = USER_STACK;
	ldt_[0] = 0xffffULL | ((base & 0xffffff) << 16) | (0xf3ULL << 40) | ((base >> 24) << 56);
	native_set_ldt(ldt_, 1);
	return true;
}

UserMode::~UserMode()
{
	if (ldt_) {
		native_set_ldt(nullptr, 0);
		kaiser_remove_mapping((unsigned long)ldt_, PAGE_SIZE);
		kfree(ldt_);
	}
	if (mm_) {
		unuse_mm(mm_);
		mmput(mm_);
	}
	/* The space's mappings are gone with it: their pages go back now. */
	for (int i = 0; i < nr_slots_; i++)
		__free_page(pages_[i][0]);
	mutex_unlock(&run_lock);
}

long UserMode::run(Program p)
{
	const char *entry = ktest_user_compat;

	switch (p) {
	case Program::syscall64:
		entry = ktest_user_syscall64;
		break;
	case Program::int80_64:
		entry = ktest_user_int80_64;
		break;
	case Program::int80_32:
		req_->program32 = far32(ktest_user_int80_32);
		break;
	case Program::sysenter_32:
		req_->program32 = far32(ktest_user_sysenter_32);
		break;
	case Program::syscall_32:
		req_->program32 = far32(ktest_user_syscall_32);
		break;
	case Program::syscall_loop:
		entry = ktest_user_syscall_loop;
		break;
	case Program::spin:
		entry = ktest_user_spin;
		spinning() = 0;
		done() = 0;
		break;
	case Program::ldt_stack_32:
		req_->program32 = far32(ktest_user_ldt_stack_32);
		break;
	case Program::fault_loop:
		entry = ktest_user_fault_loop;
		break;
	}
	memset(res_, 0, sizeof(*res_));

	unsigned long old_sp0 = current->thread.sp0;
	/*
	 * The user run's kernel stack starts below this frame, not at the top
	 * page the shadow tables map: the whole stack is visible to them while
	 * it lasts.
	 */
	unsigned long stack = (unsigned long)current->stack;
	if (kaiser_add_mapping(stack, THREAD_SIZE, KAISER_KERNEL_DATA))
		return -ENOMEM;
	WRITE_ONCE(runner, current);
	long ret = ktest_user_enter(user_address(entry), USER_STACK_TOP, &resume_sp, &current->thread.sp0);
	WRITE_ONCE(runner, nullptr);
	kaiser_remove_mapping(stack, KAISER_STACK_TOP_OFFSET);

	preempt_disable();
	current->thread.sp0 = old_sp0;
	native_load_sp0(this_cpu_ptr(&cpu_tss), &current->thread);
	preempt_enable();
	/* A leave through a 32-bit entry never reached the exit that clears it. */
	current_thread_info()->status &= ~THREAD_STATUS_COMPAT;
	return ret;
}

bool in_user_run(void)
{
	return READ_ONCE(runner) == current;
}

} // namespace ktest_user_mode

SYSCALL_DEFINE1(ktest_user_leave, long, value)
{
	if (!ktest_user_mode::in_user_run())
		return -ENOSYS;
	ktest_user_resume(&ktest_user_mode::resume_sp, value);
}

SYSCALL_DEFINE6(ktest_user_args, unsigned long, a1, unsigned long, a2, unsigned long, a3, unsigned long, a4,
		unsigned long, a5, unsigned long, a6)
{
	if (!ktest_user_mode::in_user_run())
		return -ENOSYS;
	auto &s = ktest_user_mode::args_seen;
	s.arg[0] = a1;
	s.arg[1] = a2;
	s.arg[2] = a3;
	s.arg[3] = a4;
	s.arg[4] = a5;
	s.arg[5] = a6;
	s.flags = native_save_fl();
	s.status = current_thread_info()->status;
	s.thread_flags = READ_ONCE(current_thread_info()->flags);
	for (int bit = 0; bit < 64; bit++)
		if (s.set_flags & (1UL << bit))
			set_thread_flag(bit);
	s.frame_flags = task_pt_regs(current)->flags;
	if (s.clear_tf)
		task_pt_regs(current)->flags &= ~0x100UL;
	if (s.write_cx)
		task_pt_regs(current)->cx = s.write_cx;
	if (s.write_r11)
		task_pt_regs(current)->r11 = s.write_r11;
	s.calls++;
	return (long)(a1 + a2 + a3 + a4 + a5 + a6);
}
