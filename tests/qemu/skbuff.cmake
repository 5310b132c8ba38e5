# Socket buffers: allocation, fragments, fast clones, the any-context free;
# at four processors the per-processor fragment caches under cross-processor frees.
varno_qemu_test(NAME ktest.net.skbuff APPEND "ktest=skbuff" KTEST)
varno_qemu_test(NAME ktest.net.skbuff_smp4 SMP 4 APPEND "ktest=skbuff" KTEST)
# The socket lock: owner, backlog and waiting tasks.
varno_qemu_test(NAME ktest.net.sock_lock APPEND "ktest=sock_lock" KTEST)
varno_qemu_test(NAME ktest.net.sock_callbacks APPEND "ktest=sock_callbacks" KTEST)
# Network namespaces: registration order and failure, batched clean-up, private blocks, peer ids.
varno_qemu_test(NAME ktest.net.netns APPEND "ktest=netns" KTEST)
