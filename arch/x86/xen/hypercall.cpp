/*
 * Calls into the hypercall page. The 64-bit convention takes up to five
 * arguments in rdi, rsi, rdx, r10 and r8 and returns a signed long in rax;
 * the stub clobbers rcx and r11 (it uses syscall) and may touch any memory
 * the arguments point at.
 */
#include <varno/xen/hypercall.h>
#include <varno/xen/mca.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <asm/indirect_thunk.h>

#define XEN_SLOT(nr) "hypercall_page+" #nr "*32"

#define _hypercall2(nr, a1, a2)                                            \
({                                                                         \
	register unsigned long __a1 asm("rdi") = (unsigned long)(a1);      \
	register unsigned long __a2 asm("rsi") = (unsigned long)(a2);      \
	long __res;                                                        \
	asm volatile("call " XEN_SLOT(nr)                                  \
		     : "=a"(__res), "+r"(__a1), "+r"(__a2)                  \
		     : : "rcx", "r11", "rdx", "r10", "r8", "memory");     \
	__res;                                                             \
})

#define _hypercall3(nr, a1, a2, a3)                                        \
({                                                                         \
	register unsigned long __a1 asm("rdi") = (unsigned long)(a1);      \
	register unsigned long __a2 asm("rsi") = (unsigned long)(a2);      \
	register unsigned long __a3 asm("rdx") = (unsigned long)(a3);      \
	long __res;                                                        \
	asm volatile("call " XEN_SLOT(nr)                                  \
		     : "=a"(__res), "+r"(__a1), "+r"(__a2), "+r"(__a3)      \
		     : : "rcx", "r11", "r10", "r8", "memory");             \
	__res;                                                             \
})

#define _hypercall1(nr, a1) _hypercall2(nr, a1, 0)

#define _hypercall4(nr, a1, a2, a3, a4)                                    \
({                                                                         \
	register unsigned long __a1 asm("rdi") = (unsigned long)(a1);      \
	register unsigned long __a2 asm("rsi") = (unsigned long)(a2);      \
	register unsigned long __a3 asm("rdx") = (unsigned long)(a3);      \
	register unsigned long __a4 asm("r10") = (unsigned long)(a4);      \
	long __res;                                                        \
	asm volatile("call " XEN_SLOT(nr)                                  \
		     : "=a"(__res), "+r"(__a1), "+r"(__a2), "+r"(__a3),     \
		       "+r"(__a4)                                           \
		     : : "rcx", "r11", "r8", "memory");                    \
	__res;                                                             \
})

extern "C" {

long HYPERVISOR_xen_version(int cmd, void *arg)
{
	return _hypercall2(17, cmd, arg);
}

long HYPERVISOR_event_channel_op(int cmd, void *arg)
{
	return _hypercall2(32, cmd, arg);
}

long HYPERVISOR_event_channel_op_compat(struct evtchn_op *op)
{
	return _hypercall1(16, op);
}

long HYPERVISOR_grant_table_op(unsigned int cmd, void *uop, unsigned int count)
{
	return _hypercall3(20, cmd, uop, count);
}

long HYPERVISOR_hvm_op(int op, void *arg)
{
	return _hypercall2(34, op, arg);
}

long HYPERVISOR_xenpmu_op(unsigned int op, void *arg)
{
	return _hypercall2(40, op, arg);
}

long HYPERVISOR_console_io(int cmd, int count, const char *str)
{
	return _hypercall3(18, cmd, count, str);
}

long HYPERVISOR_memory_op(unsigned int cmd, void *arg)
{
	return _hypercall2(12, cmd, arg);
}

long HYPERVISOR_sched_op(int cmd, void *arg)
{
	return _hypercall2(29, cmd, arg);
}

/* Xen's third argument: the guest frame of the start-info page it rewrites for the new domain. */
long HYPERVISOR_suspend(unsigned long start_info_mfn)
{
	struct sched_shutdown r = { .reason = SHUTDOWN_suspend };
	return _hypercall3(29, SCHEDOP_shutdown, &r, start_info_mfn);
}

long HYPERVISOR_vcpu_op(int cmd, int vcpu, void *arg)
{
	return _hypercall3(24, cmd, vcpu, arg);
}

long HYPERVISOR_set_timer_op(u64 timeout)
{
	return _hypercall1(15, timeout);
}

long HYPERVISOR_vm_assist(unsigned int cmd, unsigned int type)
{
	return _hypercall2(21, cmd, type);
}

long HYPERVISOR_callback_op(int cmd, void *arg)
{
	return _hypercall2(30, cmd, arg);
}

long HYPERVISOR_platform_op(struct xen_platform_op *op)
{
	op->interface_version = XENPF_INTERFACE_VERSION;
	return _hypercall1(7, op);
}

long HYPERVISOR_mca(struct xen_mc *mc_op)
{
	mc_op->interface_version = XEN_MCA_INTERFACE_VERSION;
	return _hypercall1(48, mc_op);
}

long HYPERVISOR_update_va_mapping(unsigned long va, u64 new_val, unsigned long flags)
{
	return _hypercall3(14, va, new_val, flags);
}

long HYPERVISOR_multicall(struct multicall_entry *calls, unsigned int nr_calls)
{
	return _hypercall2(13, calls, nr_calls);
}

long HYPERVISOR_physdev_op(int cmd, void *arg)
{
	return _hypercall2(33, cmd, arg);
}

long HYPERVISOR_physdev_op_compat(struct physdev_op *op)
{
	return _hypercall1(19, op);
}

long HYPERVISOR_mmu_update(struct mmu_update *req, unsigned int count, unsigned int *done,
			   domid_t domid)
{
	return _hypercall4(1, req, count, done, domid);
}

long HYPERVISOR_mmuext_op(struct mmuext_op *op, unsigned int count, unsigned int *done,
			  domid_t domid)
{
	return _hypercall4(26, op, count, done, domid);
}

long xen_single_call(unsigned int op, unsigned long a1, unsigned long a2, unsigned long a3,
		     unsigned long a4, unsigned long a5)
{
	/* A slot number beyond the page would jump into whatever follows it. */
	BUG_ON(op >= sizeof(hypercall_page) / 32);
	register unsigned long r1 asm("rdi") = a1;
	register unsigned long r2 asm("rsi") = a2;
	register unsigned long r3 asm("rdx") = a3;
	register unsigned long r4 asm("r10") = a4;
	register unsigned long r5 asm("r8") = a5;
	unsigned long target = (unsigned long)hypercall_page + op * 32UL;
	long res;
	asm volatile(CALL_NOSPEC
		     : "=a"(res), "+r"(r1), "+r"(r2), "+r"(r3), "+r"(r4), "+r"(r5)
		     : THUNK_TARGET(target)
		     : "rcx", "r11", "memory");
	return res;
}

} // extern "C"

static_assert(__HYPERVISOR_xen_version == 17 && __HYPERVISOR_event_channel_op == 32 &&
	      __HYPERVISOR_event_channel_op_compat == 16 && __HYPERVISOR_grant_table_op == 20 &&
	      __HYPERVISOR_hvm_op == 34 && __HYPERVISOR_memory_op == 12 && __HYPERVISOR_console_io == 18 && __HYPERVISOR_sched_op == 29 &&
	      __HYPERVISOR_vcpu_op == 24 && __HYPERVISOR_multicall == 13 && __HYPERVISOR_update_va_mapping == 14 && __HYPERVISOR_physdev_op == 33 &&
	      __HYPERVISOR_physdev_op_compat == 19 && __HYPERVISOR_mmu_update == 1 &&
	      __HYPERVISOR_mmuext_op == 26, "slot numbers written out above");

EXPORT_SYMBOL_GPL(hypercall_page);
