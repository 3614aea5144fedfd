# The private /dev with a pseudo-terminal at /dev/ttyACM1, and the board emulator built on it.
add_library(fakedev STATIC ${CMAKE_CURRENT_LIST_DIR}/fakedev.cpp)
target_include_directories(fakedev PUBLIC ${CMAKE_CURRENT_LIST_DIR})

add_library(emulator_stream STATIC ${CMAKE_CURRENT_LIST_DIR}/emulator.cpp)
target_include_directories(emulator_stream PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(emulator_stream PUBLIC serialcomm)

add_executable(board_emulator ${CMAKE_CURRENT_LIST_DIR}/board_emulator.cpp)
target_link_libraries(board_emulator PRIVATE emulator_stream fakedev)
