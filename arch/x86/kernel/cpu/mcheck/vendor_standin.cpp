/*
 * STAND-IN until the thermal interrupt and the AMD threshold banks exist:
 * their set-up does nothing and their vectors' handlers are empty.
 */
#include <asm/mce.h>

namespace {
void no_handler() {}
} // namespace

extern "C" {
void (*mce_threshold_vector)(void) = no_handler;
void (*deferred_error_int_vector)(void) = no_handler;
void (*threshold_cpu_callback)(unsigned long action, unsigned int cpu);
void mce_amd_feature_init(struct cpuinfo_x86 *c) {}
void intel_init_thermal(struct cpuinfo_x86 *c) {}
void mcheck_intel_therm_init(void) {}
}
