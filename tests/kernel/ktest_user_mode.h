/*
 * Runs the hand-made user programs of ktest_user_mode_asm.S in ring 3 of the
 * running task, so suites can enter the kernel through the real SYSCALL,
 * SYSENTER and INT 0x80 paths. The task borrows an address space of its own
 * for the harness's lifetime: the programs' pages at fixed low addresses and
 * the 32-bit vDSO, through which the fast 32-bit calls return. One run at a
 * time.
 */
#pragma once
#include <varno/types.h>
#include <varno/mman.h>

struct page;
struct mm_struct;

/* The harness's system calls (ktest_syscall_*.tbl). */
extern "C" long sys_ktest_user_leave(long value);
extern "C" long sys_ktest_user_args(unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
				    unsigned long a5, unsigned long a6);

namespace ktest_user_mode {

constexpr unsigned long USER_CODE = 0x10000000;
constexpr unsigned long USER_DATA = 0x10010000;
constexpr unsigned long USER_STACK = 0x10020000;
constexpr unsigned long USER_STACK_TOP = USER_STACK + 4096;

/* The data page as the programs see it (ktest_user_mode_asm.S). */
struct Request {
	u64 nr;
	u64 arg[6];
	u64 flags32;      /* flags a 32-bit program loads before its call, 0 = none */
	u64 keep[6];      /* rbx, rbp, r12-r15 of a 64-bit SYSCALL (r12-r15 for INT 0x80) */
	u64 program32;    /* set by run(): far pointer of the 32-bit program */
	u64 stack32;      /* a stack pointer for the 32-bit fast calls, 0 = the real one */
};
struct Result {
	u64 ax, bx, cx, dx, si, di, bp;
	u64 r8, r9, r10, r11, r12, r13, r14, r15;
	u64 flags, sp;
};

/* syscall_loop: request.nr times SYSCALL with number request.arg[0]. */
/* ldt_stack_32: INT 0x80 with SS the LDT's 16-bit stack segment (install_ldt_stack) and sp request.stack32. */
/*
 * spin: sets spinning(), then spins in user mode until done() is set, with
 * rax, rcx and r11 = request.nr and the other registers as for syscall64.
 */
/*
 * fault_loop: request.nr times a load from request.arg[0]; each load must
 * come back past itself (fault_floor_entry in the page-fault gate).
 */
enum class Program { syscall64, int80_64, int80_32, sysenter_32, syscall_32, syscall_loop, ldt_stack_32, spin,
		     fault_loop };
/* The page-fault entry that sends fault_loop's faults straight back. */
extern "C" void ktest_fault_floor_entry(void);
/*
 * run()'s value when a fast 32-bit call came back elsewhere than the landing
 * pad. The fast programs call as __kernel_vsyscall does: they push a return
 * address (after_vsyscall()), ecx, edx and ebp, and the vDSO's landing pad
 * pops them and returns there.
 */
constexpr long MISSED_LANDING = 0xbad;

/* What the harness's argument-recording call saw last (ktest_syscall_*.tbl). */
struct ArgsSeen {
	u64 arg[6];
	u64 flags;   /* RFLAGS inside the handler */
	u32 status;  /* thread_info.status inside the handler */
	u64 thread_flags;  /* thread_info.flags on entry to the handler */
	u64 set_flags;     /* set by the suite: bits the handler raises on its way out */
	u64 write_cx;      /* set by the suite: non-zero values the handler writes into */
	u64 write_r11;     /* the user frame's cx and r11, as a tracer would */
	u64 frame_flags;   /* the user frame's flags inside the handler */
	bool clear_tf;     /* set by the suite: the handler clears the frame's trap flag */
	u64 calls;
};
extern ArgsSeen args_seen;
constexpr unsigned long NR_ARGS_64 = 511;
constexpr unsigned long NR_ARGS_32 = 223;

class [[nodiscard]] UserMode {
public:
	UserMode();
	~UserMode();
	UserMode(const UserMode &) = delete;
	UserMode &operator=(const UserMode &) = delete;

	bool ok() const { return ok_; }
	Request &request() { return *req_; }
	const Result &result() const { return *res_; }
	volatile u64 &spinning() { return *(volatile u64 *)((char *)req_ + 0x800); }
	volatile u64 &done() { return *(volatile u64 *)((char *)req_ + 0x808); }
	/* Runs the program for the current request; the leave call's value. */
	long run(Program p);
	/* The user address of a label of the program image. */
	static unsigned long user_address(const void *label);
	/* Where the landing pad returns to in the fast programs. */
	static unsigned long after_vsyscall();
	/*
	 * Maps a zeroed writable page at addr (page aligned) of the space that
	 * faults for the kernel's own accesses: words user code reads and the
	 * kernel cannot. Its kernel address, or null.
	 */
	void *map_user_only_page(unsigned long addr);
	struct mm_struct *mm() const { return mm_; }
	/*
	 * Loads an LDT on this CPU (the caller keeps the task on it) whose
	 * selector 7 is a 16-bit stack segment over the stack page; the
	 * destructor drops it.
	 */
	bool install_ldt_stack();

private:
	static constexpr int MAX_PAGES = 8;
	struct page **new_slot();

	bool ok_ = false;
	/* Code, data, stack, then map_user_only_page()'s: each a null-terminated list for its mapping. */
	struct page *pages_[MAX_PAGES][2] = {};
	struct vm_special_mapping user_only_[MAX_PAGES] = {};
	int nr_slots_ = 0;
	Request *req_ = nullptr;
	Result *res_ = nullptr;
	struct mm_struct *mm_ = nullptr;
	u64 *ldt_ = nullptr;
};

/* Whether the calling task is in a user run of the harness. */
bool in_user_run(void);

} // namespace ktest_user_mode
