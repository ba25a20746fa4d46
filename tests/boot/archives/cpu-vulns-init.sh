#!/bin/busybox sh
/bin/busybox mount -t sysfs sysfs /sys
cd /sys/devices/system/cpu/vulnerabilities || exit 1
for f in *; do
    echo "vuln $f: $(/bin/busybox cat $f)"
done
for c in 0 1 2 3; do
    d=/sys/devices/system/cpu/cpu$c/regs/identification
    echo "cpu$c midr_el1 $(/bin/busybox cat $d/midr_el1) revidr_el1 $(/bin/busybox cat $d/revidr_el1)"
done
echo "cpus online $(/bin/busybox cat /sys/devices/system/cpu/online) offline [$(/bin/busybox cat /sys/devices/system/cpu/offline)]"
echo "KOVRA-TEST-RESULT: cpu-vulns DONE"
/bin/busybox poweroff -f
