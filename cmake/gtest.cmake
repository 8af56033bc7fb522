# GoogleTest: the installed one, or built here from TALLYHAWK_GTEST_SOURCE with the project's
# own compiler (the cross build has no installed GoogleTest for its target).
if(TALLYHAWK_GTEST_SOURCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(${TALLYHAWK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
else()
    find_package(GTest REQUIRED)
endif()
include(GoogleTest)
