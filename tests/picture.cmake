# The cube's texture and the tool that draws it.
add_executable(picture_test ${CMAKE_CURRENT_LIST_DIR}/picture_test.cpp)
target_include_directories(picture_test PRIVATE ${CMAKE_SOURCE_DIR}/tools)
target_compile_definitions(picture_test PRIVATE
  SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  MAKE_PICTURE="$<TARGET_FILE:make_picture>")
target_link_libraries(picture_test PRIVATE raylib GTest::gtest_main)
add_dependencies(picture_test make_picture)
gtest_discover_tests(picture_test DISCOVERY_MODE PRE_TEST)
