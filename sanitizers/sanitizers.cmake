# The sanitizer build: AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer over the whole tree, configured with -DVANTER_SANITIZE=ON
# (scripts/test builds it in build-sanitize and runs every test not labelled
# vm there). All of it stands in this directory: the flags below, the
# run-time options every program carries (defaults.cpp) and the leak
# suppressions (lsan.supp).

# Any undefined behaviour ends the program, so a test cannot pass over it.
set(VANTER_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
add_compile_options(${VANTER_SANITIZE_FLAGS})
add_link_options(-fsanitize=address,undefined)
# Line tables are enough for the reports' stacks and cost far less than full
# debug information.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG" CACHE STRING "" FORCE)

# The options are compiled into every program, so that programs the tests
# start (the real binary, helpers) run with them too, whatever environment
# a test gives them. An object library: its object goes into every target
# itself, where an archive's member would lose to the run time's own weak
# defaults and never be taken.
add_library(vanter_sanitizer_defaults OBJECT ${CMAKE_CURRENT_LIST_DIR}/defaults.cpp)
target_compile_definitions(vanter_sanitizer_defaults PRIVATE
    VANTER_LSAN_SUPPRESSIONS="${CMAKE_CURRENT_LIST_DIR}/lsan.supp")
link_libraries(vanter_sanitizer_defaults)

# toml++ from its headers, compiled here with the checks, instead of
# Debian's prebuilt library, whose code no sanitizer sees.
set_target_properties(PkgConfig::TOMLPP PROPERTIES
    INTERFACE_COMPILE_OPTIONS ""
    INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1"
    INTERFACE_LINK_LIBRARIES ""
    INTERFACE_LINK_OPTIONS ""
    INTERFACE_LINK_DIRECTORIES "")

# Called at the end of the top-level list: the benchmarks and the real-kernel
# guest are not built here (their figures and their guest need the plain
# build); a test that needs one of their targets still gets it.
function(vanter_sanitize_finish)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/bench PROPERTY EXCLUDE_FROM_ALL ON)
    set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/tests/vm PROPERTY EXCLUDE_FROM_ALL ON)
endfunction()
