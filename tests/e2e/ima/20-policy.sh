# Loading a policy through ima/policy: malformed lines are refused with
# EINVAL and the update fails at close (the file stays), the file opens for
# writing only and for one writer, a policy named by its path is read (and
# measured) and replaces the boot rules, after which the file is gone; its
# appraise rule refuses a file without a reference digest.
I=/sys/kernel/security/ima
P=$I/policy
A=$I/ascii_runtime_measurements
while read -r rule; do
	check_match "refused: '$rule'" "Invalid argument" sh -c "echo '$rule' > $P" 
done <<'RULES'
measure func=BOGUS
measure mask=MAY_NOTHING
pcr=11 measure
measure pcr=64
measure fsmagic=zz
measure uid=abc
measure measure
measure euid=0 uid=0
appraise appraise_type=modsig
audit fowner=1 fowner=2
bogus_action
RULES
check_match "a failed update says so" "IMA: policy update failed" dmesg
check "the file stays after failed updates" test -e $P
check_fails "no reading the policy file" cat $P
exec 3>$P
check_match "one writer at a time" "busy" sh -c "echo 'measure func=BPRM_CHECK' > $P"
exec 3>&-
printf 'measure func=BPRM_CHECK' > /ima-data/nonl.policy
check_match "a policy file whose last line has no newline" "Invalid argument" sh -c "echo /ima-data/nonl.policy > $P"
check "still no policy loaded" test -e $P
printf 'measure func=BPRM_CHECK\nmeasure func=FILE_CHECK mask=MAY_READ uid=0\nmeasure func=POLICY_CHECK\nappraise fsmagic=0x1021994 fowner=4321\n' > /ima-data/good.policy
check "a policy by its path" sh -c "echo /ima-data/good.policy > $P"
check_match "the update completed" "IMA: policy update completed" dmesg
check "the policy file is gone" test ! -e $P
h=$(sha256sum /ima-data/good.policy | cut -d' ' -f1)
check "the policy read was measured" grep -q "sha256:$h /ima-data/good.policy$" $A
echo after > /ima-data/three
cat /ima-data/three >/dev/null
check "the loaded rules measure" grep -q " /ima-data/three$" $A
# Appraisal under the loaded rule: a tmpfs file of owner 4321 without "security.ima" is refused.
echo appraised > /tmp/ap
check "before the owner changes the file opens" cat /tmp/ap
chown 4321 /tmp/ap
check_fails "without a reference digest it is refused" cat /tmp/ap
chown 0 /tmp/ap
check "out of the rule again it opens" cat /tmp/ap
check_match "the list still replays to PCR 10" "^ima_list: all ok$" /bin/ima_list $I/binary_runtime_measurements /tmp/dev/tpm0
checks_done policy
