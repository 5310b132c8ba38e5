# Live patching from user space: ktmod_lp_target's "answer" parameter shows
# what its lp_target_answer returns (1); loading the patch module
# ktmod_lp_patch redirects it (2) until the patch is disabled through
# /sys/kernel/livepatch, and enabling it again takes effect at once. The
# patch module stays loaded (a registered patch pins it).
M=/lib/modules/$(uname -r)
A=/sys/module/ktmod_lp_target/parameters/answer
P=/sys/kernel/livepatch/ktmod_lp_patch
msgs() { dmesg | tail -n 20; }
check "/sys/kernel/livepatch exists" test -d /sys/kernel/livepatch
check "insmod ktmod_lp_target" insmod $M/ktmod_lp_target.ko
check_match "the original function" "^1$" cat $A
check "insmod ktmod_lp_patch" insmod $M/ktmod_lp_patch.ko
check_match "enabling: message" "livepatch: enabling patch 'ktmod_lp_patch'" msgs
check_match "callers see the new function" "^2$" cat $A
check_match "patch enabled" "^1$" cat $P/enabled
check "object and function directories" test -d $P/ktmod_lp_target/lp_target_answer,1
check "tainted as live-patched (bit 15)" sh -c "[ \$((\$(cat /proc/sys/kernel/tainted) & 32768)) -ne 0 ]"
check_fails "enabling it twice refused" sh -c "echo 1 > $P/enabled"
check_fails "a value other than 0 and 1 refused" sh -c "echo 2 > $P/enabled"
check "disable" sh -c "echo 0 > $P/enabled"
check_match "disabling: message" "livepatch: disabling patch 'ktmod_lp_patch'" msgs
check_match "the old function again" "^1$" cat $A
check_match "patch disabled" "^0$" cat $P/enabled
check "enable again" sh -c "echo 1 > $P/enabled"
check_match "the new function again" "^2$" cat $A
check_fails "the patch module stays" rmmod ktmod_lp_patch
check "the patched module goes" rmmod ktmod_lp_target
check_match "reverting: message" "livepatch: reverting patch 'ktmod_lp_patch' on unloading module 'ktmod_lp_target'" msgs
check "insmod ktmod_lp_target again" insmod $M/ktmod_lp_target.ko
check_match "applied while loading: message" "livepatch: applying patch 'ktmod_lp_patch' to loading module 'ktmod_lp_target'" msgs
check_match "patched from its first call" "^2$" cat $A
check "disable at the end" sh -c "echo 0 > $P/enabled"
check_match "unpatched at the end" "^1$" cat $A
check "rmmod ktmod_lp_target" rmmod ktmod_lp_target
checks_done livepatch
