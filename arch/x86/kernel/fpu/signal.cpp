/*
 * The FPU area of signal frames.
 *
 * The area holds the task's state in the processor's standard XSAVE layout
 * (FXSAVE without XSAVE); 32-bit frames put the legacy x87 header in front.
 * Two marks (magic1 in the software bytes, magic2 right after the XSAVE
 * area) tell sigreturn that the area is extended; without them only the
 * FP/SSE state is taken and every other component is reset.
 *
 * Both directions go through the task's image: saving flushes the live
 * registers to the image and copies it out; restoring drops the registers,
 * fills the image from the frame, sanitises it and loads it, so a
 * preemption in the middle never mixes old and new state and a header the
 * processor would refuse never reaches XRSTOR.
 */
#include <varno/sched.h>
#include <varno/uaccess.h>
#include <varno/string.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/signal.h>
#include <asm/cpufeature.h>

struct _fpx_sw_bytes fx_sw_reserved;
struct _fpx_sw_bytes fx_sw_reserved_ia32;

namespace {

inline struct fpu *cur_fpu(void)
{
	return &current->thread.fpu;
}

/* [buf, buf + size) lies below the address limit. */
inline bool area_ok(const void *buf, unsigned long size)
{
	return access_ok(VERIFY_WRITE, buf, size);
}

int save_fsave_header(struct task_struct *tsk, u8 *buf)
{
	struct user_i387_ia32_struct env;
	u16 status = tsk->thread.fpu.state.fxsave.swd, magic = 0;

	convert_from_fxsr(&env, tsk);
	if (copy_to_user(buf, &env, sizeof(env)) || __put_user(status, reinterpret_cast<u16 *>(buf + 108)) ||
	    __put_user(magic, reinterpret_cast<u16 *>(buf + 110)))
		return -1;
	return 0;
}

/* The marks and the software bytes after the copied area. */
int save_xstate_epilog(u8 *buf_fx, bool ia32_frame)
{
	const struct _fpx_sw_bytes *sw = ia32_frame ? &fx_sw_reserved_ia32 : &fx_sw_reserved;
	u32 xfeatures;

	if (copy_to_user(buf_fx + FP_SW_BYTES_OFFSET, sw, sizeof(*sw)))
		return -1;
	if (!use_xsave())
		return 0;
	if (__put_user(FP_XSTATE_MAGIC2, reinterpret_cast<u32 *>(buf_fx + fpu_user_xstate_size)))
		return -1;
	/* Legacy state is always marked present, even when it was in its initial state. */
	if (__get_user(xfeatures, reinterpret_cast<u32 *>(buf_fx + 512)))
		return -1;
	xfeatures |= 0x3;
	if (__put_user(xfeatures, reinterpret_cast<u32 *>(buf_fx + 512)))
		return -1;
	return 0;
}

/*
 * Is the area at buf_fx an extended one? Fills the state size and the
 * components it claims; a failed check leaves a legacy-only area.
 */
void check_xstate_in_sigframe(const u8 *buf_fx, unsigned int *state_size, u64 *requested, bool *legacy_only)
{
	struct _fpx_sw_bytes sw;
	u32 magic2;

	*legacy_only = false;
	*requested = 0;
	*state_size = fpu_kernel_xstate_size;
	if (!use_xsave()) {
		*state_size = sizeof(struct fxregs_state);
		return;
	}
	if (copy_from_user(&sw, buf_fx + FP_SW_BYTES_OFFSET, sizeof(sw)) || sw.magic1 != FP_XSTATE_MAGIC1 ||
	    sw.xstate_size < 576 || sw.xstate_size > fpu_user_xstate_size || sw.xstate_size > sw.extended_size ||
	    __get_user(magic2, reinterpret_cast<const u32 *>(buf_fx + sw.xstate_size)) ||
	    magic2 != FP_XSTATE_MAGIC2) {
		*legacy_only = true;
		*state_size = sizeof(struct fxregs_state);
		return;
	}
	*state_size = sw.xstate_size;
	*requested = sw.xfeatures;
}

void sanitize_restored_xstate(struct fpu *fpu, bool legacy_only, u64 requested)
{
	struct xregs_state *xsave = &fpu->state.xsave;

	if (use_xsave()) {
		memset(xsave->header.reserved, 0, sizeof(xsave->header.reserved));
		if (legacy_only)
			xsave->header.xfeatures = 0x3;
		else
			xsave->header.xfeatures &= xfeatures_mask & requested;
	}
	xsave->i387.mxcsr &= mxcsr_feature_mask;
}

} // namespace

extern "C" {

void fpu__init_prepare_fx_sw_frame(void)
{
	unsigned int size = fpu_user_xstate_size + FP_XSTATE_MAGIC2_SIZE;

	fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
	fx_sw_reserved.extended_size = size;
	fx_sw_reserved.xfeatures = xfeatures_mask;
	fx_sw_reserved.xstate_size = fpu_user_xstate_size;

	fx_sw_reserved_ia32 = fx_sw_reserved;
	fx_sw_reserved_ia32.extended_size = size + FSAVE_HEADER_SIZE;
}

unsigned int fpu__sigframe_state_size(void)
{
	if (use_xsave())
		return fpu_user_xstate_size + FP_XSTATE_MAGIC2_SIZE;
	return sizeof(struct fxregs_state);
}

unsigned long fpu__alloc_mathframe(unsigned long sp, int ia32_frame, unsigned long *buf_fx, unsigned long *size)
{
	unsigned long frame_size = fpu__sigframe_state_size();

	*buf_fx = sp = (sp - frame_size) & ~63UL;
	if (ia32_frame) {
		frame_size += FSAVE_HEADER_SIZE;
		sp -= FSAVE_HEADER_SIZE;
	}
	*size = frame_size;
	return sp;
}

int copy_fpstate_to_sigframe(void *buf, void *buf_fx, int size)
{
	struct task_struct *tsk = current;
	struct fpu *fpu = cur_fpu();
	bool ia32_frame = buf != buf_fx;

	if (!area_ok(buf, (unsigned long)size))
		return -EACCES;

	if (boot_cpu_has(X86_FEATURE_XSAVES)) {
		WARN_ONCE(1, "x86/fpu: saving compacted-format xsave area to a signal frame!\n");
		return -1;
	}

	/* The image becomes current and self-contained, then goes out whole. */
	fpu__activate_fpstate_read(fpu);
	fpstate_sanitize_xstate(fpu);
	if (copy_to_user(buf_fx, &fpu->state, use_xsave() ? fpu_user_xstate_size : sizeof(struct fxregs_state))) {
		return -1;
	}

	if (ia32_frame && save_fsave_header(tsk, static_cast<u8 *>(buf)))
		return -1;
	if (save_xstate_epilog(static_cast<u8 *>(buf_fx), ia32_frame))
		return -1;
	return 0;
}

int __fpu__restore_sig(void *buf, void *buf_fx, int size)
{
	struct task_struct *tsk = current;
	struct fpu *fpu = cur_fpu();
	bool ia32_frame = buf != buf_fx;
	struct user_i387_ia32_struct env;
	unsigned int state_size;
	u64 requested;
	bool legacy_only;
	int err = 0;

	if (!buf) {
		fpu__clear(fpu);
		return 0;
	}
	if (!area_ok(buf, (unsigned long)size))
		return -EACCES;

	fpu__activate_curr(fpu);
	check_xstate_in_sigframe(static_cast<const u8 *>(buf_fx), &state_size, &requested, &legacy_only);
	if (legacy_only)
		trace_x86_fpu_xstate_check_failed(fpu);
	/*
	 * The extended layout needs the 64-byte alignment XRSTOR needs: a 64-bit
	 * area off that boundary gives only its FP/SSE state, whatever its marks.
	 */
	if (!ia32_frame && use_xsave() && ((unsigned long)buf_fx & 63)) {
		legacy_only = true;
		state_size = sizeof(struct fxregs_state);
		requested = 0;
	}

	/* Nothing half-written is saved or loaded by a context switch from here on. */
	fpu__drop(fpu);

	if (copy_from_user(&fpu->state, buf_fx, state_size))
		err = -1;
	else if (state_size > sizeof(struct fxregs_state) && fpu->state.xsave.header.xcomp_bv)
		err = -1;
	if (!err && ia32_frame && copy_from_user(&env, buf, sizeof(env)))
		err = -1;
	if (err) {
		/*
		 * A 64-bit task goes on from the clean state a reset gives, the
		 * initial protection-key rights included; a 32-bit one from an
		 * initialised image.
		 */
		if (!ia32_frame) {
			fpu__clear(fpu);
			return -1;
		}
		fpstate_init(&fpu->state);
		trace_x86_fpu_init_state(fpu);
		/*
		 * Active state and loaded registers go together: a switch in between
		 * would load the registers itself and the restore would load them twice.
		 */
		preempt_disable();
		fpu->fpstate_active = 1;
		fpu__restore(fpu);
		preempt_enable();
		return -1;
	}

	sanitize_restored_xstate(fpu, legacy_only, requested);
	if (ia32_frame)
		convert_to_fxsr(tsk, &env);

	preempt_disable();
	fpu->fpstate_active = 1;
	if (use_eager_fpu())
		fpu__restore(fpu);
	preempt_enable();
	return 0;
}

int fpu__restore_sig(void *buf, int ia32_frame)
{
	u8 *buf_fx = static_cast<u8 *>(buf);
	int size = (int)fpu__sigframe_state_size();

	if (ia32_frame && buf) {
		buf_fx = static_cast<u8 *>(buf) + FSAVE_HEADER_SIZE;
		size += FSAVE_HEADER_SIZE;
	}
	return __fpu__restore_sig(buf, buf_fx, size);
}

} // extern "C"
