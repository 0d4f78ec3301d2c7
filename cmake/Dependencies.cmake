# Third-party pieces. On Linux they come from Debian's -dev packages; the
# Windows cross build reuses the header-only ones (copied into the build tree
# so that no other Linux header leaks into the MinGW include path) and builds
# GoogleTest from Debian's googletest source package.
set(MARLIX_THIRD_PARTY_INCLUDE "${CMAKE_BINARY_DIR}/third_party_include")
file(MAKE_DIRECTORY "${MARLIX_THIRD_PARTY_INCLUDE}")

add_library(marlix_headers INTERFACE)
if(WIN32)
  foreach(item nlohmann asio asio.hpp)
    if(NOT EXISTS "${MARLIX_THIRD_PARTY_INCLUDE}/${item}")
      file(COPY "/usr/include/${item}" DESTINATION "${MARLIX_THIRD_PARTY_INCLUDE}")
    endif()
  endforeach()
  target_include_directories(marlix_headers SYSTEM INTERFACE "${MARLIX_THIRD_PARTY_INCLUDE}")
  target_compile_definitions(marlix_headers INTERFACE
    ASIO_STANDALONE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  # One self-contained .exe per program: no MinGW runtime DLLs beside it.
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  find_package(nlohmann_json 3 REQUIRED)
  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(Threads REQUIRED)
  target_link_libraries(marlix_headers INTERFACE nlohmann_json::nlohmann_json Threads::Threads)
  target_compile_definitions(marlix_headers INTERFACE ASIO_STANDALONE)
endif()

if(MARLIX_TESTS)
  if(WIN32 OR NOT EXISTS /usr/lib/x86_64-linux-gnu/libgtest.a)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
