# The emulated loader as a library, shared by the loader tests and the lvs-loader program; included
# from both places, so it must be defined once only.
if(NOT TARGET lvs_emulated_loader)
  add_library(lvs_emulated_loader STATIC
    ${CMAKE_CURRENT_LIST_DIR}/WireChecker.cpp
    ${CMAKE_CURRENT_LIST_DIR}/EmulatedLoader.cpp
    ${CMAKE_CURRENT_LIST_DIR}/BackgroundLoader.cpp)
  target_include_directories(lvs_emulated_loader PUBLIC ${CMAKE_CURRENT_LIST_DIR})
  find_package(Threads REQUIRED)
  target_link_libraries(lvs_emulated_loader PUBLIC Qt6::Network Threads::Threads)
  target_compile_features(lvs_emulated_loader PUBLIC cxx_std_20)
  lvs_warnings(lvs_emulated_loader)
endif()
