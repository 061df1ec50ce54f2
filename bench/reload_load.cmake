# reload_load: reloads the library under steady channel traffic from many
# clients (bench/reload_load.cpp); built with the tests, run on demand:
#   build/reload_load [--clients 500] [--reloads 5] [--swap]
add_executable(reload_load ${CMAKE_SOURCE_DIR}/bench/reload_load.cpp)
target_link_libraries(reload_load PRIVATE kelvox_harness)
add_dependencies(reload_load kelvox kelvox_alt kelvoxd)
set_target_properties(reload_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

# converge: the convergence soak on demand (bench/converge.cpp):
#   build/converge [--servers 4] [--clients 300] [--operations 20000]
#                  [--splits 8] [--rate 400] [--seed N]
add_executable(converge ${CMAKE_SOURCE_DIR}/bench/converge.cpp)
target_link_libraries(converge PRIVATE kelvox_harness)
add_dependencies(converge kelvox kelvoxd)
set_target_properties(converge PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
