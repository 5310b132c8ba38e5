/* The guest side of KVM's paravirtual clock. */
#pragma once
#include <varno/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void kvmclock_init(void);
int kvm_setup_vsyscall_timeinfo(void);
bool kvm_check_and_clear_guest_paused(void);
#ifdef __cplusplus
}
#endif
