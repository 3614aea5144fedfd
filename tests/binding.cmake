# X test harness, shared by every test that drives a real window under Xvfb.
add_library(xharness STATIC ${CMAKE_CURRENT_LIST_DIR}/xharness.cpp)
target_include_directories(xharness PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(xharness PUBLIC X11::X11 X11::Xtst raylib)

# The Dear ImGui binding in a real raylib window: each case starts its own Xvfb.
add_executable(binding_test ${CMAKE_CURRENT_LIST_DIR}/binding_test.cpp)
target_link_libraries(binding_test PRIVATE rlimgui xharness GTest::gtest_main)

# Mesa's software GL driver leaks at exit from a module it has unloaded, which no suppression can name
set(binding_test_env "")
if(SANITIZE MATCHES address)
  set(binding_test_env "ASAN_OPTIONS=detect_leaks=0")
endif()
gtest_discover_tests(binding_test DISCOVERY_MODE PRE_TEST PROPERTIES TIMEOUT 120 ENVIRONMENT "${binding_test_env}")
