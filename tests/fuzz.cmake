# libFuzzer targets for the packet codec (tools/fuzz.sh runs them). clang only: libFuzzer is
# part of clang's runtime.
option(FUZZ "build the libFuzzer targets (clang only)" OFF)
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(WARNING "FUZZ=ON needs clang, the fuzz targets are left out")
  else()
    set(fuzz_flags -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                   -fno-omit-frame-pointer -g)
    # The codec built again with coverage feedback: the serialcomm library has none.
    add_library(serialcomm_fuzz STATIC ${CMAKE_SOURCE_DIR}/control/serialcomm.cpp)
    target_include_directories(serialcomm_fuzz PUBLIC ${CMAKE_SOURCE_DIR}/control ${CMAKE_SOURCE_DIR}/common)
    target_include_directories(serialcomm_fuzz SYSTEM PUBLIC $<TARGET_PROPERTY:raylib,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(serialcomm_fuzz PUBLIC ${fuzz_flags})
    target_link_libraries(serialcomm_fuzz PUBLIC PkgConfig::RE2)

    foreach(fuzzer fuzz_stream fuzz_text)
      add_executable(${fuzzer} ${CMAKE_CURRENT_LIST_DIR}/${fuzzer}.cpp)
      target_link_libraries(${fuzzer} PRIVATE serialcomm_fuzz)
      target_link_options(${fuzzer} PRIVATE -fsanitize=fuzzer,address,undefined)
    endforeach()
  endif()
endif()
