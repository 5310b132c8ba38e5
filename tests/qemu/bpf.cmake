# The bytecode machine: maps, socket filters attached by descriptor, the
# verifier's refusals, malformed bpf calls and the unprivileged rules through
# tests/user/bpf_sock.c, also at four processors (per-CPU map values).
varno_qemu_test(NAME ktest.bpf APPEND "ktest=bpf" KTEST)
varno_qemu_test(NAME ktest.bpf_smp4 SMP 4 APPEND "ktest=bpf" KTEST)
