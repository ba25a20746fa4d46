#!/bin/busybox sh
export PATH=/bin
echo "tty-jobs: starting the session"
setsid sh -c 'PS1="jobs> " exec sh -i <>/dev/ttyAMA0 >&0 2>&1'
echo "KOVRA-TEST-RESULT: tty-jobs session ended"
poweroff -f
