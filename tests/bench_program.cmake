# End-to-end measurements of corvane-control under Xvfb against the emulated board; run by
# tools/bench.sh (make bench, make bench-short, make soak).
add_executable(bench_program ${CMAKE_CURRENT_LIST_DIR}/bench_program.cpp)
target_compile_definitions(bench_program PRIVATE
  CORVANE_CONTROL="$<TARGET_FILE:corvane-control>" CORVANE_SPIN="$<TARGET_FILE:corvane-spin>")
target_link_libraries(bench_program PRIVATE control_module session fakedev emulator_stream X11::X11)
add_dependencies(bench_program corvane-control corvane-spin)
