#include <asm/tlbflush.h>

extern "C" {
DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate);
}
