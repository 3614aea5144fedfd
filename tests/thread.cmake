# corvane-control's own module, its entry renamed so the tests can drive the acquisition thread.
add_library(control_module STATIC ${CMAKE_SOURCE_DIR}/control/main.cpp)
target_compile_definitions(control_module PRIVATE main=corvane_control_main)
target_include_directories(control_module PUBLIC ${CMAKE_SOURCE_DIR}/control)
target_link_libraries(control_module PUBLIC scene serialcomm rlimgui Threads::Threads)

add_executable(thread_test ${CMAKE_CURRENT_LIST_DIR}/thread_test.cpp)
target_include_directories(thread_test PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_link_libraries(thread_test PRIVATE control_module fakedev GTest::gtest)
gtest_discover_tests(thread_test DISCOVERY_MODE PRE_TEST)
