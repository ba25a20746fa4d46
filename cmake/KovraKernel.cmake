# The kernel image is one OBJECT library linked by ld.lld with our own script
# into a static position-independent ELF, then stripped to a raw image.
#
#   kovra_sources(KERNEL f...)  sources built only into the image
#   kovra_sources(BOTH f...)    sources built into the image and the host library
#   kovra_sources(LIBRARY f...) library code: in the host library, and in the
#                               image's archive, linked only where referenced
#   kovra_sources(ARCHIVE f...) image-only code linked where referenced
#   kovra_add_image(NAME [INITRAMFS archive])  one bootable image variant

set(KOVRA_LDS ${CMAKE_SOURCE_DIR}/arch/arm64/kernel/vmkovra.lds)
set(KOVRA_INCLUDES ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/arch/arm64/include)

function(kovra_kernel_begin)
  add_library(kovra_kernel OBJECT)
  target_include_directories(kovra_kernel PRIVATE ${KOVRA_INCLUDES})
  target_compile_options(kovra_kernel PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${KOVRA_KERNEL_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${KOVRA_KERNEL_ASM_FLAGS}>)
  target_compile_definitions(kovra_kernel PRIVATE KOVRA_KERNEL=1)
  add_library(kovra_lib STATIC)
  target_include_directories(kovra_lib PRIVATE ${KOVRA_INCLUDES})
  target_compile_options(kovra_lib PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KOVRA_KERNEL_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${KOVRA_KERNEL_C_FLAGS}>
    $<$<COMPILE_LANGUAGE:ASM>:${KOVRA_KERNEL_ASM_FLAGS}>)
  target_compile_definitions(kovra_lib PRIVATE KOVRA_KERNEL=1)
  if(KOVRA_HOST_TESTS)
    add_library(kovra_host STATIC)
    target_include_directories(kovra_host PUBLIC ${KOVRA_INCLUDES})
    target_compile_options(kovra_host PUBLIC ${KOVRA_HOST_CXX_FLAGS})
    target_link_options(kovra_host PUBLIC ${KOVRA_HOST_SAN})
  endif()
endfunction()

function(kovra_sources)
  cmake_parse_arguments(S "" "" "KERNEL;BOTH;LIBRARY;ARCHIVE" ${ARGN})
  foreach(f IN LISTS S_KERNEL S_BOTH)
    target_sources(kovra_kernel PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  foreach(f IN LISTS S_LIBRARY S_ARCHIVE)
    target_sources(kovra_lib PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  if(KOVRA_HOST_TESTS)
    foreach(f IN LISTS S_BOTH S_LIBRARY)
      target_sources(kovra_host PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  endif()
endfunction()

# Links one image. The built-in initial RAM file system, when given, is wrapped
# into its own object so every variant shares the same kernel objects.
function(kovra_add_image name)
  cmake_parse_arguments(I "" "INITRAMFS" "" ${ARGN})
  set(elf ${CMAKE_BINARY_DIR}/${name}.elf)
  set(img ${CMAKE_BINARY_DIR}/${name})
  set(extra_objs)
  set(extra_deps)
  if(I_INITRAMFS)
    set(blob ${CMAKE_BINARY_DIR}/${name}-initramfs.o)
    add_custom_command(OUTPUT ${blob}
      COMMAND ${CMAKE_C_COMPILER} --target=${KOVRA_TARGET} -c -D__ASSEMBLY__
              -DINITRAMFS_FILE="${I_INITRAMFS}" -o ${blob}
              ${CMAKE_SOURCE_DIR}/init/initramfs_data.S
      DEPENDS ${I_INITRAMFS} ${CMAKE_SOURCE_DIR}/init/initramfs_data.S
      VERBATIM)
    list(APPEND extra_objs ${blob})
    list(APPEND extra_deps ${blob})
  endif()
  add_custom_command(OUTPUT ${elf} ${img}
    COMMAND ${KOVRA_LD_LLD} -T ${KOVRA_LDS} -pie --no-dynamic-linker -z norelro
            -z noexecstack --pack-dyn-relocs=none -Bsymbolic --no-undefined
            --build-id=sha1 -Map=${elf}.map -o ${elf}
            $<TARGET_OBJECTS:kovra_kernel> ${KOVRA_DEP_OBJECTS} ${extra_objs}
            $<TARGET_FILE:kovra_lib> ${KOVRA_DEP_LIBRARIES}
    COMMAND ${KOVRA_LLVM_OBJCOPY} -O binary ${elf} ${img}
    DEPENDS kovra_kernel kovra_lib $<TARGET_OBJECTS:kovra_kernel> ${KOVRA_LDS} ${extra_deps}
            ${KOVRA_DEP_TARGETS}
    COMMAND_EXPAND_LISTS
    COMMENT "Linking ${name}")
  add_custom_target(${name}_image ALL DEPENDS ${img})
endfunction()

function(kovra_kernel_end)
  kovra_add_image(vmkovra)
endfunction()
