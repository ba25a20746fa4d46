# Third-party code is never committed: tools/fetch-deps fetches the Debian
# source packages into the cache and unpacks them; here they are compiled with
# the kernel's own flags.
set(KOVRA_SRC ${KOVRA_CACHE}/src)
if(NOT EXISTS ${KOVRA_SRC}/.complete)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/tools/fetch-deps ${KOVRA_CACHE}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/fetch-deps failed (${rc})")
  endif()
endif()

# libfdt, from the trusted-firmware source package.
set(LIBFDT_DIR ${KOVRA_SRC}/libfdt)
set(LIBFDT_SOURCES fdt.c fdt_ro.c fdt_rw.c fdt_wip.c fdt_sw.c fdt_strerror.c
    fdt_addresses.c fdt_empty_tree.c fdt_overlay.c)
list(TRANSFORM LIBFDT_SOURCES PREPEND ${LIBFDT_DIR}/lib/)
add_library(kovra_libfdt OBJECT ${LIBFDT_SOURCES})
target_include_directories(kovra_libfdt BEFORE PRIVATE
  ${CMAKE_SOURCE_DIR}/lib/fdt/env ${LIBFDT_DIR}/include ${KOVRA_INCLUDES})
target_compile_options(kovra_libfdt PRIVATE ${KOVRA_KERNEL_C_FLAGS} -w)

set(KOVRA_DEP_OBJECTS $<TARGET_OBJECTS:kovra_libfdt>)
set(KOVRA_DEP_TARGETS kovra_libfdt)
set(KOVRA_LIBFDT_INCLUDE ${CMAKE_SOURCE_DIR}/lib/fdt/env ${LIBFDT_DIR}/include)
