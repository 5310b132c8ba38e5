/*
 * The 32-bit (and x32) form of siginfo, and the ABI marks of handlers.
 *
 * Kernel records keep 64-bit pointers and clock counts; 32-bit and x32
 * tasks see a record whose union starts 4 bytes earlier and holds 32-bit
 * pointers. Only the fields of the record's class are written, so nothing
 * of kernel memory reaches user space through padding.
 */
#include <varno/signal.h>
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/errno.h>
#include <asm/signal.h>
#include <asm/ptrace.h>
#include <asm/thread_struct.h>
#include <asm/thread_info.h>

static_assert(SA_IA32_ABI == 0x02000000UL && SA_X32_ABI == 0x01000000UL);

namespace {

/* Batched user accesses: each fault is recorded and the batch goes on. */
class Batch {
public:
	explicit Batch(u8 *base) : base_(base) {}
	template <typename T> void put(unsigned int off, T value)
	{
		if (__put_user(value, reinterpret_cast<T *>(base_ + off)))
			failed_ = true;
	}
	template <typename T> T get(unsigned int off)
	{
		T value{};
		if (__get_user(value, reinterpret_cast<const T *>(base_ + off))) {
			failed_ = true;
			value = T{};
		}
		return value;
	}
	bool failed() const { return failed_; }

private:
	u8 *base_;
	bool failed_ = false;
};

inline bool current_is_x32_call(void)
{
	return (current_pt_regs()->orig_ax & __X32_SYSCALL_BIT) != 0;
}

} // namespace

extern "C" {

void sigaction_compat_abi(struct k_sigaction *act, struct k_sigaction *oact)
{
	constexpr unsigned long keep = 0x00000000FCFFFFFFUL;

	if (oact)
		oact->sa.sa_flags &= keep;
	if (!act)
		return;
	act->sa.sa_flags &= keep;
	if (current->thread_info.status & THREAD_STATUS_COMPAT)
		act->sa.sa_flags |= SA_IA32_ABI;
	if (current_is_x32_call())
		act->sa.sa_flags |= SA_X32_ABI;
}

int __copy_siginfo_to_user32(void *to, const siginfo_t *from, bool x32_abi)
{
	Batch b(static_cast<u8 *>(to));
	int code = from->si_code;

	if (!access_ok(VERIFY_WRITE, to, 128))
		return -EFAULT;

	b.put<s32>(0, from->si_signo);
	b.put<s32>(4, from->si_errno);
	b.put<s32>(8, (s32)(s16)code);

	if (code < 0) {
		b.put<s32>(12, from->si_pid);
		b.put<u32>(16, from->si_uid);
		b.put<u32>(20, (u32)(unsigned long)from->si_ptr);
		return b.failed() ? -EFAULT : 0;
	}

	/* The first word of the union: pid, timer id, or the low half of an address or band. */
	b.put<u32>(12, *reinterpret_cast<const u32 *>(&from->_sifields));

	switch (code >> 16) {
	case __SI_TIMER >> 16:
		b.put<s32>(16, from->si_overrun);
		b.put<u32>(20, (u32)(unsigned long)from->si_ptr);
		break;
	case __SI_POLL >> 16:
		b.put<s32>(16, from->si_fd);
		break;
	case __SI_FAULT >> 16:
		if (from->si_signo == SIGBUS && (code == BUS_MCEERR_AR || code == BUS_MCEERR_AO))
			b.put<s16>(16, from->si_addr_lsb);
		else if (from->si_signo == SIGSEGV && code == SEGV_BNDERR) {
			b.put<u32>(20, (u32)(unsigned long)from->si_lower);
			b.put<u32>(24, (u32)(unsigned long)from->si_upper);
		} else if (from->si_signo == SIGSEGV && code == SEGV_PKUERR) {
			b.put<u32>(20, from->si_pkey);
		}
		break;
	case __SI_CHLD >> 16:
		if (x32_abi) {
			b.put<s64>(24, from->si_utime);
			b.put<s64>(32, from->si_stime);
		} else {
			b.put<s32>(24, (s32)from->si_utime);
			b.put<s32>(28, (s32)from->si_stime);
		}
		b.put<s32>(20, from->si_status);
		b.put<u32>(16, from->si_uid);
		break;
	case __SI_RT >> 16:
	case __SI_MESGQ >> 16:
		b.put<u32>(16, from->si_uid);
		b.put<s32>(20, from->si_int);
		break;
	case __SI_SYS >> 16:
		b.put<s32>(16, from->si_syscall);
		b.put<u32>(20, from->si_arch);
		break;
	default:
		/* The kill class and any class this code does not know: a kill record. */
		b.put<u32>(16, from->si_uid);
		break;
	}
	return b.failed() ? -EFAULT : 0;
}

int copy_siginfo_to_user32(void *to, const siginfo_t *from)
{
	return __copy_siginfo_to_user32(to, from, current_is_x32_call());
}

int copy_siginfo_from_user32(siginfo_t *to, const void *from)
{
	Batch b(static_cast<u8 *>(const_cast<void *>(from)));

	if (!access_ok(VERIFY_READ, from, 128))
		return -EFAULT;

	to->si_signo = b.get<s32>(0);
	to->si_errno = b.get<s32>(4);
	to->si_code = b.get<s32>(8);
	to->si_pid = b.get<s32>(12);
	to->si_uid = b.get<u32>(16);
	to->si_ptr = reinterpret_cast<void *>((unsigned long)b.get<u32>(20));
	return b.failed() ? -EFAULT : 0;
}

} // extern "C"
