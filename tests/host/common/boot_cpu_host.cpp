/*
 * The boot processor's identification record for host tests whose kernel
 * sources only test capability bits: none is set, so code that would use an
 * optional instruction (RDSEED, RDRAND ...) takes its plain path. Weak, so a
 * test with its own record wins.
 */
#include <asm/processor.h>

extern "C" {
[[gnu::weak]] struct cpuinfo_x86 boot_cpu_data;
}
