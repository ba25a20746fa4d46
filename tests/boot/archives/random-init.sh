#!/bin/busybox sh
a=$(/bin/busybox head -c 4096 /dev/urandom | /bin/busybox wc -c)
b=$(/bin/busybox head -c 100 /dev/random | /bin/busybox wc -c)
x=$(/bin/busybox od -An -tx1 -N16 /dev/urandom)
y=$(/bin/busybox od -An -tx1 -N16 /dev/urandom)
echo "seed words" > /dev/random && w=ok
if [ "$a" = 4096 ] && [ "$b" = 100 ] && [ "$x" != "$y" ] && [ "$w" = ok ]; then
    echo "KOVRA-TEST-RESULT: random PASS"
else
    echo "KOVRA-TEST-RESULT: random FAIL ($a $b $w)"
fi
/bin/busybox poweroff -f
