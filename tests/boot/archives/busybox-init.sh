#!/bin/busybox sh
echo "busybox: echo works"
/bin/busybox uname -a
echo "KOVRA-TEST-RESULT: busybox PASS"
/bin/busybox poweroff -f
