# Libraries, all from Debian's packages. Boost is used header-only (Asio, Beast, JSON),
# so the same headers serve the mingw-w64 build through a folder that holds only a
# link named "boost" (never -I/usr/include, which would pull in Linux headers).

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_boost_only "${CMAKE_BINARY_DIR}/boost-include")
  file(MAKE_DIRECTORY "${_boost_only}")
  file(CREATE_LINK /usr/include/boost "${_boost_only}/boost" SYMBOLIC)
  add_library(mossgate_boost INTERFACE)
  target_include_directories(mossgate_boost SYSTEM INTERFACE "${_boost_only}")
else()
  find_package(Boost 1.81 REQUIRED)
  add_library(mossgate_boost INTERFACE)
  target_link_libraries(mossgate_boost INTERFACE Boost::headers)
endif()
target_compile_definitions(mossgate_boost INTERFACE BOOST_ALL_NO_LIB BOOST_JSON_NO_LIB
                           BOOST_CONTAINER_NO_LIB)

if(NOT MOSSGATE_CORE_ONLY AND NOT WIN32)
  find_package(OpenSSL 3 REQUIRED)
  find_package(Threads REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
endif()

# toml++ (the stand-in frpc's TOML reader): Debian's library on Linux, header-only through
# a folder with just a "toml++" link for mingw-w64, as with Boost.
add_library(mossgate_tomlplusplus INTERFACE)
if(CMAKE_CROSSCOMPILING AND WIN32)
  set(_toml_only "${CMAKE_BINARY_DIR}/tomlplusplus-include")
  file(MAKE_DIRECTORY "${_toml_only}")
  file(CREATE_LINK /usr/include/toml++ "${_toml_only}/toml++" SYMBOLIC)
  target_include_directories(mossgate_tomlplusplus SYSTEM INTERFACE "${_toml_only}")
  target_compile_definitions(mossgate_tomlplusplus INTERFACE TOML_HEADER_ONLY=1)
elseif(TARGET PkgConfig::TOMLPLUSPLUS)
  target_link_libraries(mossgate_tomlplusplus INTERFACE PkgConfig::TOMLPLUSPLUS)
endif()

if(MOSSGATE_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # No cross-built GoogleTest is packaged: build Debian's sources with the cross compiler.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
    # GoogleTest 1.12's own build already names its targets GTest::*.
    if(NOT TARGET GTest::gtest_main)
      add_library(GTest::gtest_main ALIAS gtest_main)
    endif()
    if(NOT TARGET GTest::gmock)
      add_library(GTest::gmock ALIAS gmock)
    endif()
  else()
    find_package(GTest REQUIRED)
  endif()
endif()
