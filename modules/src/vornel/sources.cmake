# SPDX-License-Identifier: MIT
# The filter core's sources, for the native build (modules/CMakeLists.txt) and the WebAssembly
# build (web/CMakeLists.txt): the portable ones every build compiles, then each instruction
# set's kernels.
set(vornel_core_dir ${CMAKE_CURRENT_LIST_DIR})
set(VORNEL_CORE_PORTABLE_SOURCES ${vornel_core_dir}/vornel.cpp ${vornel_core_dir}/vornel_dispatch.cpp
                                 ${vornel_core_dir}/vornel_kernel_integer.cpp ${vornel_core_dir}/vornel_kernel_pieces.cpp
                                 ${vornel_core_dir}/vornel_levels.cpp ${vornel_core_dir}/vornel_guard_kernel.cpp)
set(VORNEL_CORE_X86_SOURCES
    ${vornel_core_dir}/vornel_kernel_double_sse2.cpp ${vornel_core_dir}/vornel_kernel_double_avx2.cpp
    ${vornel_core_dir}/vornel_kernel_integer_sse2.cpp ${vornel_core_dir}/vornel_kernel_integer_avx2.cpp
    ${vornel_core_dir}/vornel_kernel_pieces_sse2.cpp ${vornel_core_dir}/vornel_kernel_pieces_avx2.cpp
    ${vornel_core_dir}/vornel_levels_sse2.cpp ${vornel_core_dir}/vornel_levels_avx2.cpp
    ${vornel_core_dir}/vornel_guard_sse2.cpp ${vornel_core_dir}/vornel_guard_avx2.cpp)
set(VORNEL_CORE_WASM_SOURCES ${vornel_core_dir}/vornel_kernel_integer_wasm.cpp ${vornel_core_dir}/vornel_kernel_pieces_wasm.cpp
                             ${vornel_core_dir}/vornel_levels_wasm.cpp
                             ${vornel_core_dir}/vornel_guard_wasm.cpp)
