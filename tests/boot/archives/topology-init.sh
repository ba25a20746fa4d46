#!/bin/busybox sh
/bin/busybox mount -t sysfs sysfs /sys
for c in 0 1 2 3; do
    t=/sys/devices/system/cpu/cpu$c/topology
    echo "cpu$c package $(/bin/busybox cat $t/physical_package_id) cluster $(/bin/busybox cat $t/cluster_id)" \
         "core $(/bin/busybox cat $t/core_id) threads $(/bin/busybox cat $t/thread_siblings_list)" \
         "cluster_cpus $(/bin/busybox cat $t/cluster_cpus_list) package_cpus $(/bin/busybox cat $t/package_cpus_list)" \
         "mask $(/bin/busybox cat $t/core_siblings)"
done
cd /sys/devices/system/cpu/cpu3/cache || exit 1
for i in index*; do
    line="cpu3 $i"
    for f in type level size ways_of_associativity coherency_line_size number_of_sets shared_cpu_list shared_cpu_map; do
        [ -e $i/$f ] && line="$line $f=$(/bin/busybox cat $i/$f)"
    done
    echo "$line"
done
echo "KOVRA-TEST-RESULT: topology DONE"
/bin/busybox poweroff -f
