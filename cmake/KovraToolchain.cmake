# Tools of the LLVM 19 toolchain used beside the compiler driver.
foreach(tool ld.lld llvm-objcopy llvm-readelf llvm-nm llvm-objdump)
  string(TOUPPER "${tool}" var)
  string(REPLACE "-" "_" var "${var}")
  string(REPLACE "." "_" var "${var}")
  find_program(KOVRA_${var} NAMES ${tool}-19 ${tool} REQUIRED)
endforeach()
find_program(KOVRA_QEMU qemu-system-aarch64)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(KOVRA_TARGET aarch64-unknown-none-elf)

# Flags shared by everything that runs on the AArch64 side without a C library.
set(KOVRA_FREESTANDING_FLAGS
  --target=${KOVRA_TARGET} -march=armv8-a -ffreestanding -nostdlib
  -mgeneral-regs-only -fno-stack-protector -fno-common -fno-strict-aliasing
  -fno-asynchronous-unwind-tables -fno-unwind-tables -mbranch-protection=none
  -fno-omit-frame-pointer -mno-omit-leaf-frame-pointer -fpie -fvisibility=hidden
  -fno-plt -include ${CMAKE_SOURCE_DIR}/include/kovra/visibility.h)

set(KOVRA_WARNINGS -Wall -Wextra -Werror -Wthread-safety -Wno-unused-parameter
  -Wno-missing-field-initializers)

# Every kernel function starts with two NOPs the function tracer can turn
# into a call (MOV x9, x30; BL trampoline); untraced, they cost two NOPs.
set(KOVRA_KERNEL_CXX_FLAGS ${KOVRA_FREESTANDING_FLAGS} ${KOVRA_WARNINGS}
  -std=c++23 -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-use-cxa-atexit -fsized-deallocation -O2 -g -fpatchable-function-entry=2)
set(KOVRA_KERNEL_C_FLAGS ${KOVRA_FREESTANDING_FLAGS} -std=gnu11 -O2 -g)
set(KOVRA_KERNEL_ASM_FLAGS --target=${KOVRA_TARGET} -march=armv8-a -D__ASSEMBLY__ -g)

# Host builds of kernel library code: sanitizers on, same warnings.
set(KOVRA_HOST_SAN -fsanitize=address,undefined -fno-sanitize-recover=all
  -fno-omit-frame-pointer)
set(KOVRA_HOST_CXX_FLAGS -std=c++23 ${KOVRA_WARNINGS} -g -O1 ${KOVRA_HOST_SAN}
  -DKOVRA_HOST=1)
