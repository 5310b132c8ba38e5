# The bytecode machine: maps, socket filters attached by descriptor, the
# verifier's refusals, malformed bpf calls and the unprivileged rules through
# tests/user/bpf_sock.c, also at four processors (per-CPU map values).
varno_qemu_test(NAME ktest.bpf APPEND "ktest=bpf" KTEST)
varno_qemu_test(NAME ktest.bpf_smp4 SMP 4 APPEND "ktest=bpf" KTEST)
# The x86-64 compiler against the interpreter (a table, random programs from
# fixed seeds, blinded copies), its image and refusals, and bpf_sock.c again
# with every program compiled, then also blinded; at one and four processors.
varno_qemu_test(NAME ktest.bpf_jit APPEND "ktest=bpf_jit" KTEST)
varno_qemu_test(NAME ktest.bpf_jit_smp4 SMP 4 APPEND "ktest=bpf_jit" KTEST)
