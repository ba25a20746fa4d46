#!/bin/busybox sh
echo "busybox: echo works"
if uname -a; then
    echo "KOVRA-TEST-RESULT: busybox PASS"
else
    echo "KOVRA-TEST-RESULT: busybox FAIL"
fi
poweroff -f
