# The codec's extraction loop under Google Benchmark; the short form for CI is
#   bench_codec --benchmark_min_time=0.05
find_package(benchmark REQUIRED)
add_executable(bench_codec ${CMAKE_CURRENT_LIST_DIR}/bench_codec.cpp)
target_include_directories(bench_codec PRIVATE ${CMAKE_SOURCE_DIR}/control ${CMAKE_SOURCE_DIR}/common)
target_link_libraries(bench_codec PRIVATE serialcomm benchmark::benchmark)
