#include "common/ud2_trap_host.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ucontext.h>

namespace {

std::atomic<int> traps{0};

void ud2_handler(int, siginfo_t *, void *ctx)
{
	ucontext_t *uc = (ucontext_t *)ctx;
	unsigned char *ip = (unsigned char *)uc->uc_mcontext.gregs[REG_RIP];
	/* Any other illegal instruction is a real fault: stop. */
	if (ip[0] != 0x0f || ip[1] != 0x0b)
		abort();
	traps++;
	uc->uc_mcontext.gregs[REG_RIP] += 2;
}

struct TrapInstaller {
	TrapInstaller()
	{
		struct sigaction sa = {};
		sa.sa_sigaction = ud2_handler;
		sa.sa_flags = SA_SIGINFO;
		sigaction(SIGILL, &sa, nullptr);
	}
} trap_installer;

} // namespace

int ud2_traps() { return traps.load(); }
void ud2_traps_reset() { traps = 0; }
