# Both programs under Xvfb, started as a user would.
add_library(session STATIC ${CMAKE_CURRENT_LIST_DIR}/session.cpp ${CMAKE_CURRENT_LIST_DIR}/scene_geometry.cpp)
target_include_directories(session PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_SOURCE_DIR}/common ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(session PUBLIC PICTURE_SOURCE="${CMAKE_SOURCE_DIR}/assets/zozuvivuzura.png")
target_link_libraries(session PUBLIC xharness raylib)

add_executable(programs_test ${CMAKE_CURRENT_LIST_DIR}/programs_test.cpp)
target_compile_definitions(programs_test PRIVATE
  CORVANE_CONTROL="$<TARGET_FILE:corvane-control>" CORVANE_SPIN="$<TARGET_FILE:corvane-spin>")
target_include_directories(programs_test PRIVATE ${CMAKE_SOURCE_DIR}/control)
target_link_libraries(programs_test PRIVATE session fakedev GTest::gtest)
add_dependencies(programs_test corvane-control corvane-spin)
gtest_discover_tests(programs_test DISCOVERY_MODE PRE_TEST)

# The README's screenshots: make screenshots
add_executable(make_screenshots ${CMAKE_CURRENT_LIST_DIR}/make_screenshots.cpp)
target_compile_definitions(make_screenshots PRIVATE
  CORVANE_CONTROL="$<TARGET_FILE:corvane-control>" CORVANE_SPIN="$<TARGET_FILE:corvane-spin>")
target_link_libraries(make_screenshots PRIVATE session fakedev emulator_stream)
add_dependencies(make_screenshots corvane-control corvane-spin)
