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

# Decompressors: zlib (inflate), zstd (decompressor), lz4, xz's liblzma
# (decoder) and xxhash. Each becomes two static archives, one with the kernel's
# flags for the image (linked only where referenced, through
# KOVRA_DEP_LIBRARIES) and one built natively for the host tests.
set(KOVRA_DEP_ENV ${CMAKE_SOURCE_DIR}/lib/decompress/env)
set(KOVRA_DEP_LIBRARIES)
set(KOVRA_HOST_DEP_LIBRARIES)
set(KOVRA_BENCH_DEP_LIBRARIES)

#   kovra_dep_library(NAME SOURCES f... INCLUDES d... DEFINES D...)
#     builds kovra_dep_NAME (image) and kovra_host_dep_NAME (host).
function(kovra_dep_library name)
  cmake_parse_arguments(D "" "" "SOURCES;INCLUDES;DEFINES" ${ARGN})
  add_library(kovra_dep_${name} STATIC ${D_SOURCES})
  target_include_directories(kovra_dep_${name} BEFORE PRIVATE
    ${KOVRA_DEP_ENV}/libc ${D_INCLUDES} ${KOVRA_INCLUDES})
  target_compile_options(kovra_dep_${name} PRIVATE ${KOVRA_KERNEL_C_FLAGS} -w)
  target_compile_definitions(kovra_dep_${name} PRIVATE ${D_DEFINES})
  set(KOVRA_DEP_LIBRARIES ${KOVRA_DEP_LIBRARIES} $<TARGET_FILE:kovra_dep_${name}> PARENT_SCOPE)
  set(KOVRA_DEP_TARGETS ${KOVRA_DEP_TARGETS} kovra_dep_${name} PARENT_SCOPE)
  if(KOVRA_HOST_TESTS)
    add_library(kovra_host_dep_${name} STATIC EXCLUDE_FROM_ALL ${D_SOURCES})
    target_include_directories(kovra_host_dep_${name} BEFORE PRIVATE ${D_INCLUDES})
    # Instrumented, so that a front-end handing a library a wrong capacity
    # shows up as an overflow in the host tests.
    target_compile_options(kovra_host_dep_${name} PRIVATE -O2 -g -w
      -fsanitize=address -fno-omit-frame-pointer)
    target_compile_definitions(kovra_host_dep_${name} PRIVATE ${D_DEFINES})
    set(KOVRA_HOST_DEP_LIBRARIES ${KOVRA_HOST_DEP_LIBRARIES} kovra_host_dep_${name} PARENT_SCOPE)
    # And plain, for the benchmarks.
    add_library(kovra_bench_dep_${name} STATIC EXCLUDE_FROM_ALL ${D_SOURCES})
    target_include_directories(kovra_bench_dep_${name} BEFORE PRIVATE ${D_INCLUDES})
    target_compile_options(kovra_bench_dep_${name} PRIVATE -O2 -g -w)
    target_compile_definitions(kovra_bench_dep_${name} PRIVATE ${D_DEFINES})
    set(KOVRA_BENCH_DEP_LIBRARIES ${KOVRA_BENCH_DEP_LIBRARIES} kovra_bench_dep_${name} PARENT_SCOPE)
  endif()
endfunction()

set(ZLIB_DIR ${KOVRA_SRC}/zlib)
set(ZSTD_DIR ${KOVRA_SRC}/libzstd/lib)
set(LZ4_DIR ${KOVRA_SRC}/lz4/lib)
set(XZ_DIR ${KOVRA_SRC}/xz-utils/src)
set(XXHASH_DIR ${KOVRA_SRC}/xxhash)

set(KOVRA_ZLIB_DEFINES Z_SOLO)
kovra_dep_library(zlib
  SOURCES ${ZLIB_DIR}/inflate.c ${ZLIB_DIR}/inftrees.c ${ZLIB_DIR}/inffast.c
          ${ZLIB_DIR}/adler32.c ${ZLIB_DIR}/crc32.c ${ZLIB_DIR}/zutil.c
  INCLUDES ${ZLIB_DIR}
  DEFINES ${KOVRA_ZLIB_DEFINES})

set(KOVRA_ZSTD_DEFINES ZSTD_DISABLE_ASM ZSTD_NO_INTRINSICS ZSTD_LEGACY_SUPPORT=0
  ZSTD_NO_TRACE XXH_NAMESPACE=ZSTD_ ZSTD_STATIC_LINKING_ONLY)
kovra_dep_library(zstd
  SOURCES ${ZSTD_DIR}/common/entropy_common.c ${ZSTD_DIR}/common/error_private.c
          ${ZSTD_DIR}/common/fse_decompress.c ${ZSTD_DIR}/common/zstd_common.c
          ${ZSTD_DIR}/common/xxhash.c ${ZSTD_DIR}/decompress/huf_decompress.c
          ${ZSTD_DIR}/decompress/zstd_ddict.c ${ZSTD_DIR}/decompress/zstd_decompress.c
          ${ZSTD_DIR}/decompress/zstd_decompress_block.c
  INCLUDES ${ZSTD_DIR} ${ZSTD_DIR}/common
  DEFINES ${KOVRA_ZSTD_DEFINES})

set(KOVRA_LZ4_DEFINES LZ4_FREESTANDING=1 LZ4_memcpy=__builtin_memcpy
  LZ4_memset=__builtin_memset LZ4_memmove=__builtin_memmove)
kovra_dep_library(lz4
  SOURCES ${LZ4_DIR}/lz4.c
  INCLUDES ${LZ4_DIR}
  DEFINES ${KOVRA_LZ4_DEFINES})

set(XZ_LZMA ${XZ_DIR}/liblzma)
set(KOVRA_XZ_SOURCES
  common/common.c common/stream_decoder.c common/block_decoder.c
  common/block_header_decoder.c common/block_util.c common/filter_common.c
  common/filter_decoder.c common/filter_flags_decoder.c common/index_hash.c
  common/stream_flags_common.c common/stream_flags_decoder.c
  common/vli_decoder.c common/vli_size.c
  check/check.c check/crc32_fast.c check/crc32_table.c check/crc64_fast.c
  check/crc64_table.c check/sha256.c
  lz/lz_decoder.c lzma/lzma_decoder.c lzma/lzma2_decoder.c
  delta/delta_common.c delta/delta_decoder.c
  simple/simple_coder.c simple/simple_decoder.c simple/x86.c simple/arm.c
  simple/armthumb.c simple/arm64.c simple/powerpc.c simple/ia64.c simple/sparc.c)
list(TRANSFORM KOVRA_XZ_SOURCES PREPEND ${XZ_LZMA}/)
kovra_dep_library(xz
  SOURCES ${KOVRA_XZ_SOURCES}
  INCLUDES ${KOVRA_DEP_ENV}/xz ${XZ_LZMA}/api ${XZ_LZMA}/common ${XZ_LZMA}/check
           ${XZ_LZMA}/lz ${XZ_LZMA}/rangecoder ${XZ_LZMA}/lzma ${XZ_LZMA}/delta
           ${XZ_LZMA}/simple ${XZ_DIR}/common
  DEFINES HAVE_CONFIG_H LZMA_API_STATIC)

set(KOVRA_XXHASH_DEFINES XXH_NO_STDLIB XXH_VECTOR=0)
kovra_dep_library(xxhash
  SOURCES ${XXHASH_DIR}/xxhash.c
  INCLUDES ${XXHASH_DIR}
  DEFINES ${KOVRA_XXHASH_DEFINES})

# What code calling these libraries needs to see of them.
set(KOVRA_DECOMPRESS_INCLUDES ${ZLIB_DIR} ${ZSTD_DIR} ${LZ4_DIR} ${XZ_LZMA}/api
  ${XXHASH_DIR})
set(KOVRA_DECOMPRESS_DEFINES ${KOVRA_ZLIB_DEFINES} ZSTD_STATIC_LINKING_ONLY
  LZMA_API_STATIC LZMA_MANUAL_HEADERS)
