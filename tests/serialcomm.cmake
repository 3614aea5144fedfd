# The packet codec, the serial port functions and the board emulator.
add_executable(codec_test ${CMAKE_CURRENT_LIST_DIR}/codec_test.cpp)
target_link_libraries(codec_test PRIVATE serialcomm GTest::gtest_main)
gtest_discover_tests(codec_test DISCOVERY_MODE PRE_TEST)

# Enters its private /dev in its own main, before any thread exists.
add_executable(serial_test ${CMAKE_CURRENT_LIST_DIR}/serial_test.cpp)
target_link_libraries(serial_test PRIVATE serialcomm fakedev GTest::gtest Threads::Threads)
gtest_discover_tests(serial_test DISCOVERY_MODE PRE_TEST)

add_executable(emulator_test ${CMAKE_CURRENT_LIST_DIR}/emulator_test.cpp)
target_link_libraries(emulator_test PRIVATE emulator_stream serialcomm GTest::gtest_main)
target_compile_definitions(emulator_test PRIVATE BOARD_EMULATOR="$<TARGET_FILE:board_emulator>")
add_dependencies(emulator_test board_emulator)
gtest_discover_tests(emulator_test DISCOVERY_MODE PRE_TEST)
