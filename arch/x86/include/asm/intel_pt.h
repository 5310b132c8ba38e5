#pragma once
/* Processor trace: what code outside the PMU driver calls. */

#ifdef __cplusplus
extern "C" {
#endif
/* The core PMU's interrupt found the trace-buffer bit set. */
void intel_pt_interrupt(void);
/* Around VMXON (on = 1) and VMXOFF (on = 0) on this processor. */
void intel_pt_handle_vmx(int on);
/* Crash shutdown: this processor's trace stopped and its data handed over. */
void cpu_emergency_stop_pt(void);
#ifdef __cplusplus
}
#endif
