# Boot tests: each one starts QEMU on an image, watches the serial console and
# passes only when the expected lines arrive in order and the guest ends the
# run itself (PSCI SYSTEM_OFF makes QEMU exit 0).
#
#   kovra_boot_test(NAME
#     IMAGE <name given to kovra_add_image, or an absolute path>
#     [MACHINE virt,gic-version=3] [CPU max] [MEMORY 1G] [SMP 1]
#     [APPEND "kernel command line"]          default: earlycon
#     [EXPECT [REGEX] re | LINE text ...]     in console order
#     [FORBID re ...]                         on top of the runner's defaults
#     [NO_DEFAULT_FORBID]                     for tests that expect a panic
#     [TIMEOUT seconds]                       default: 60
#     [EXIT code|none]                        default: 0; none = stop QEMU once
#                                             everything expected was seen
#     [QEMU_ARGS arg ...] [LABELS label ...])
#
# EXPECT items are regular expressions (Python syntax) searched in each console
# line with its printk timestamp removed; an item after the word LINE must
# equal such a line exactly. CMake lists split on ';', so no pattern may hold one.

set(KOVRA_BOOT_RUNNER ${CMAKE_CURRENT_LIST_DIR}/../tests/boot/runner.py)
get_filename_component(KOVRA_BOOT_RUNNER ${KOVRA_BOOT_RUNNER} ABSOLUTE)

function(kovra_boot_test name)
  cmake_parse_arguments(B "NO_DEFAULT_FORBID"
    "IMAGE;MACHINE;CPU;MEMORY;SMP;APPEND;TIMEOUT;EXIT"
    "EXPECT;FORBID;QEMU_ARGS;LABELS" ${ARGN})
  if(B_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kovra_boot_test(${name}): unknown arguments ${B_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT B_IMAGE)
    message(FATAL_ERROR "kovra_boot_test(${name}): IMAGE is required")
  endif()
  if(IS_ABSOLUTE "${B_IMAGE}")
    set(image ${B_IMAGE})
  elseif(TARGET ${B_IMAGE}_image)
    set(image ${CMAKE_BINARY_DIR}/${B_IMAGE})
  else()
    message(FATAL_ERROR "kovra_boot_test(${name}): IMAGE ${B_IMAGE} is neither "
                        "an image from kovra_add_image nor an absolute path")
  endif()

  set(def_MACHINE virt,gic-version=3)
  set(def_CPU max)
  set(def_MEMORY 1G)
  set(def_SMP 1)
  set(def_APPEND earlycon)
  set(def_TIMEOUT 60)
  set(def_EXIT 0)
  foreach(opt MACHINE CPU MEMORY SMP APPEND TIMEOUT EXIT)
    if(NOT DEFINED B_${opt})
      set(B_${opt} ${def_${opt}})
    endif()
  endforeach()

  set(qemu ${KOVRA_QEMU})
  if(NOT qemu)
    set(qemu qemu-system-aarch64)     # the runner reports it missing
  endif()

  set(args --name ${name} --qemu ${qemu} --kernel ${image}
    --machine ${B_MACHINE} --cpu ${B_CPU} --memory ${B_MEMORY} --smp ${B_SMP}
    --timeout ${B_TIMEOUT} --expect-exit ${B_EXIT}
    --log ${CMAKE_BINARY_DIR}/boot-logs/${name}.log)

  set(kind --expect)
  foreach(item IN LISTS B_EXPECT)
    if(item STREQUAL "REGEX")
      set(kind --expect)
    elseif(item STREQUAL "LINE")
      set(kind --expect-line)
    else()
      list(APPEND args ${kind}=${item})
      set(kind --expect)
    endif()
  endforeach()
  foreach(re IN LISTS B_FORBID)
    list(APPEND args --forbid=${re})
  endforeach()
  if(B_NO_DEFAULT_FORBID)
    list(APPEND args --no-default-forbid)
  endif()
  foreach(a IN LISTS B_QEMU_ARGS)
    list(APPEND args --qemu-arg=${a})
  endforeach()
  list(APPEND args --append=${B_APPEND})

  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${KOVRA_BOOT_RUNNER} ${args})
  # The runner's own timeout fires first and prints the console log; this one
  # only catches a runner that hangs.
  math(EXPR ctest_timeout "${B_TIMEOUT} + 30")
  set_tests_properties(${name} PROPERTIES
    LABELS "boot;${B_LABELS}" TIMEOUT ${ctest_timeout})
endfunction()
