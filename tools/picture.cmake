# Regenerates assets/zozuvivuzura.png: make picture
add_executable(make_picture ${CMAKE_CURRENT_LIST_DIR}/make_picture.cpp)
target_link_libraries(make_picture PRIVATE raylib)
