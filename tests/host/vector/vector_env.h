/*
 * Fakes for the vector-domain and 8259 tests: 16 CPUs with their own vector
 * tables, a local APIC driver that records IPIs, descriptors 0..63 whose
 * outermost level is the vector domain's, and the ports of the two 8259s.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "host_prefix.h"
#include <varno/types.h>
#include <varno/cpumask.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqdomain.h>
#include <varno/irqnr.h>
#include <varno/numa.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/io_apic.h>
#include <asm/irqdomain.h>
#include <asm/ptrace.h>
#include "host_unprefix.h"

extern "C" vector_irq_t host_vector_irq[];

namespace vec_env {
constexpr unsigned int CPUS = 16;
constexpr int TEST_NR_IRQS = 64;

extern struct irq_desc descs[TEST_NR_IRQS];
/* IPIs sent: (first CPU of the mask, or -1 for "self"; vector). */
extern std::vector<std::pair<int, int>> ipis;
extern int eois;
/* The local APIC's request register words, per CPU (IRR at 0x200 + 0x10 * i). */
extern u32 irr[CPUS][8];
/* CPUs that share a vector: 1 (physical destination) or a cluster of 4. */
extern unsigned int cluster_size;
extern int irq_move_calls;

/* Fresh state: CPUs 0..online-1 online, empty tables, no reserved vectors. */
void reset(unsigned int online = 1);
void set_online(unsigned int cpu, bool online);
struct cpumask mask_of(std::initializer_list<unsigned int> cpus);
}

/* The port-level model of the two 8259s and the ELCR. */
namespace pic_env {
struct Pic {
	u8 imr = 0;
	u8 isr = 0;
	u8 irr = 0;
	bool read_isr = false;	/* last OCW3 selected the ISR */
};
extern Pic master, slave;
extern u8 elcr[2];
/* When false, the master's mask register reads back 0xff (no 8259). */
extern bool present;
/* Every write, in order, except the delay port. */
extern std::vector<std::pair<u16, u8>> writes;
void reset();
}
