/*
 * Interrupt masking in a Xen guest: events reach a vCPU only while the
 * event mask byte of its vcpu_info is clear, so the kernel's interrupt flag
 * is that byte. Unmasking clears it, then looks at the pending byte Xen
 * sets: an event that came while masked is delivered by any hypercall's
 * return, which is all xen_force_evtchn_callback is for.
 */
#include "xen-ops.h"

#include <varno/xen/xen.h>
#include <varno/xen/events.h>
#include <varno/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>
#include <asm/paravirt.h>
#include <asm/x86_init.h>

extern "C" void xen_force_evtchn_callback(void)
{
	(void)HYPERVISOR_xen_version(0, nullptr);
}

extern "C" unsigned long xen_save_fl(void)
{
	/*
	 * Pointer and mask read on the same CPU: a task moved in between would
	 * report the other CPU's mask as its own interrupt flag. Untraced and
	 * without the rescheduling check, which would ask for the flags again.
	 */
	preempt_disable_notrace();
	struct vcpu_info *vcpu = this_cpu_read(xen_vcpu);
	const unsigned long flags = READ_ONCE(vcpu->evtchn_upcall_mask) ? 0 : X86_EFLAGS_IF;
	preempt_enable_no_resched_notrace();
	return flags;
}

extern "C" void xen_restore_fl(unsigned long flags)
{
	preempt_disable();
	struct vcpu_info *vcpu = this_cpu_read(xen_vcpu);
	u8 mask = !(flags & X86_EFLAGS_IF);
	WRITE_ONCE(vcpu->evtchn_upcall_mask, mask);
	if (mask == 0) {
		/* Unmask first, then look: an event set in between is not missed. */
		barrier();
		if (unlikely(READ_ONCE(vcpu->evtchn_upcall_pending)))
			xen_force_evtchn_callback();
	}
	preempt_enable();
}

extern "C" void xen_irq_disable(void)
{
	preempt_disable();
	WRITE_ONCE(this_cpu_read(xen_vcpu)->evtchn_upcall_mask, 1);
	preempt_enable_no_resched();
}

extern "C" void xen_irq_enable(void)
{
	preempt_disable();
	struct vcpu_info *vcpu = this_cpu_read(xen_vcpu);
	WRITE_ONCE(vcpu->evtchn_upcall_mask, 0);
	barrier();
	if (unlikely(READ_ONCE(vcpu->evtchn_upcall_pending)))
		xen_force_evtchn_callback();
	preempt_enable();
}

extern "C" void xen_safe_halt(void)
{
	/* Blocks until an event arrives, unmasking atomically. */
	if (HYPERVISOR_sched_op(SCHEDOP_block, nullptr) != 0)
		BUG();
}

extern "C" void xen_halt(void)
{
	if (xen_save_fl() & X86_EFLAGS_IF) {
		xen_safe_halt();
		return;
	}
	/* Halting with events masked: nothing could wake it, the vCPU goes offline. */
	(void)HYPERVISOR_vcpu_op(VCPUOP_down, (int)xen_vcpu_nr(smp_processor_id()), nullptr);
}


asm(".pushsection .text,\"ax\"\n"
    PV_CALLEE_SAVE_THUNK_TEXT(xen_save_fl)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_restore_fl)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_irq_disable)
    PV_CALLEE_SAVE_THUNK_TEXT(xen_irq_enable)
    ".popsection\n");

extern "C" {
void __raw_callee_save_xen_save_fl(void);
void __raw_callee_save_xen_restore_fl(void);
void __raw_callee_save_xen_irq_disable(void);
void __raw_callee_save_xen_irq_enable(void);
}

extern "C" void __init xen_init_irq_ops(void)
{
	/* A PVH guest has a real interrupt flag and keeps the native operations. */
	if (!xen_feature(XENFEAT_hvm_callback_vector)) {
		pv_irq_ops.save_fl = { (void *)__raw_callee_save_xen_save_fl };
		pv_irq_ops.restore_fl = { (void *)__raw_callee_save_xen_restore_fl };
		pv_irq_ops.irq_disable = { (void *)__raw_callee_save_xen_irq_disable };
		pv_irq_ops.irq_enable = { (void *)__raw_callee_save_xen_irq_enable };
		pv_irq_ops.safe_halt = xen_safe_halt;
		pv_irq_ops.halt = xen_halt;
		pv_irq_ops.adjust_exception_frame = xen_adjust_exception_frame;
	}
	x86_init.irqs.intr_init = xen_init_IRQ;
}

/*
 * Call sites of the four interrupt-flag operations get the direct routines
 * copied in when each CPU's vcpu_info is registered (the routines address
 * it through GS) and the routine fits. A copied relative call still has to
 * reach check_events: its displacement moves by the distance copied over.
 */
extern "C" unsigned xen_patch(u8 type, u16 clobbers, void *insnbuf, unsigned long addr, unsigned len)
{
	const char *start = nullptr, *end = nullptr, *reloc = nullptr;

	switch (type) {
	case PARAVIRT_PATCH(pv_irq_ops.irq_enable):
		start = xen_irq_enable_direct;
		end = xen_irq_enable_direct_end;
		reloc = xen_irq_enable_direct_reloc;
		break;
	case PARAVIRT_PATCH(pv_irq_ops.irq_disable):
		start = xen_irq_disable_direct;
		end = xen_irq_disable_direct_end;
		reloc = xen_irq_disable_direct_reloc;
		break;
	case PARAVIRT_PATCH(pv_irq_ops.save_fl):
		start = xen_save_fl_direct;
		end = xen_save_fl_direct_end;
		reloc = xen_save_fl_direct_reloc;
		break;
	case PARAVIRT_PATCH(pv_irq_ops.restore_fl):
		start = xen_restore_fl_direct;
		end = xen_restore_fl_direct_end;
		reloc = xen_restore_fl_direct_reloc;
		break;
	}

	unsigned size = (unsigned)(end - start);
	if (!start || !have_vcpu_info_placement || size > len)
		return paravirt_patch_default(type, clobbers, insnbuf, addr, len);

	unsigned ret = paravirt_patch_insns(insnbuf, len, start, end);
	/* The label lies strictly inside: a displacement of four bytes there. */
	if (reloc > start && reloc + sizeof(s32) <= end) {
		char *relocp = static_cast<char *>(insnbuf) + (reloc - start);
		s32 disp;
		__builtin_memcpy(&disp, relocp, sizeof(disp));
		disp += (s32)((unsigned long)start - addr);
		__builtin_memcpy(relocp, &disp, sizeof(disp));
	}
	return ret;
}
